// Symbols outside the 16-bit range of the GUI toolkit's characters.
//
// The toolkit stores characters in 16 bits, so the few pictographs the
// interface shows (📂 🔄 🌐) live in the font atlas as custom glyphs on
// private-use code points. Text that contains them goes through `symbols`
// before it is drawn:
//
//   ImGui::Button(gui::symbols("📂").c_str());
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::gui {

// One pictograph drawn as a custom glyph.
struct Symbol {
  char32_t character;   // the character as written in texts
  char16_t glyph;       // the private-use code point it is drawn as
};

inline constexpr std::array<Symbol, 3> kSymbols{{
    {U'\U0001F4C2', u'\uE000'},  // 📂 open file folder
    {U'\U0001F504', u'\uE001'},  // 🔄 anticlockwise arrows
    {U'\U0001F310', u'\uE002'},  // 🌐 globe with meridians
}};

// `text` (UTF-8) with every pictograph of `kSymbols` replaced by its glyph's
// code point and every other character above U+FFFF by U+FFFD. Everything
// else, malformed bytes included, is copied unchanged.
std::string symbols(std::string_view text);

// The character of a well-formed four-byte UTF-8 sequence at `i` (U+10000 to
// U+10FFFF), or none.
std::optional<char32_t> four_byte_character(std::string_view text, std::size_t i);

// `c`, a character of the 16-bit range, appended to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace launcher::gui

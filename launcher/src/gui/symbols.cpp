/*
 * Replaces four-byte UTF-8 characters with ones that fit in 16 bits. symbols walks the text,
 * four_byte_character decodes and validates at each position, and append_utf8 writes the
 * replacement.
 */
#include "gui/symbols.hpp"

namespace launcher::gui {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<char32_t> four_byte_character(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The length is tested before the continuation bytes are read, so a sequence cut off at the end
  // of the text is refused without reading past it.
  if (lead < 0xF0 || lead > 0xF4 || i + 4 > text.size() || !continuation(static_cast<unsigned char>(text[i + 1])) ||
      !continuation(static_cast<unsigned char>(text[i + 2])) || !continuation(static_cast<unsigned char>(text[i + 3]))) {
    return std::nullopt;
  }
  // F0 9F 93 82 gives 0x1F000 + 0x4C0 + 0x02 = 0x1F4C2.
  const char32_t c = (char32_t{lead & 0x07u} << 18) | (char32_t{static_cast<unsigned char>(text[i + 1]) & 0x3Fu} << 12) |
                     (char32_t{static_cast<unsigned char>(text[i + 2]) & 0x3Fu} << 6) |
                     char32_t{static_cast<unsigned char>(text[i + 3]) & 0x3Fu};
  // Refuses overlong forms such as F0 80 80 80, and F4 90 80 80, which would be 0x110000.
  if (c < 0x10000 || c > 0x10FFFF) return std::nullopt;
  return c;
}

std::string symbols(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Only well-formed four-byte sequences (U+10000 to U+10FFFF) are replaced.
    if (auto c = four_byte_character(text, i)) {
      char32_t replacement = U'\uFFFD';
      for (const Symbol& s : kSymbols) {
        if (s.character == *c) replacement = s.glyph;
      }
      append_utf8(out, replacement);
      i += 4;
      continue;
    }
    // Shorter and malformed sequences go through byte by byte, and decoding is tried again at the
    // next byte.
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace launcher::gui

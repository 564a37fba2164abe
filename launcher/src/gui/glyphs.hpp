// Glyphs for every character a window shows.
//
// The font atlas starts with what the interface's own texts need (Latin,
// Cyrillic, punctuation and the pictographs). Texts that come from outside
// (instance and account names, paths, links) may hold any character: the
// widgets that draw them pass them through `drawable`, which notes every
// character the atlas lacks. Between frames the window runner calls
// `TextGlyphs::update`, which adds those characters and builds the atlas
// again: from the bundled fonts when they have them, else from a font the
// system has for them, else as a box showing the character's code, so that
// two different names are never drawn alike. Only the characters shown are
// loaded, never whole scripts.
//
//   ImGui::TextUnformatted(gui::drawable(path).c_str());
//   ...
//   if (glyphs.update()) upload_font_texture();   // after the frame
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"

typedef struct _FcConfig FcConfig;

namespace launcher::gui {

// The fonts installed on the system, found through fontconfig.
class SystemFonts {
 public:
  // The system's own fonts and configuration, read at the first question.
  static std::shared_ptr<SystemFonts> installed();
  // Only the fonts in `folder` and below it.
  static std::shared_ptr<SystemFonts> in_folder(std::filesystem::path folder);
  ~SystemFonts();
  SystemFonts(const SystemFonts&) = delete;
  SystemFonts& operator=(const SystemFonts&) = delete;

  struct Face {
    std::filesystem::path file;
    int index = 0;  // of the face in a collection
  };
  // The scalable fonts that say they have `c`, best first.
  std::vector<Face> faces_for(char32_t c);

 private:
  SystemFonts() = default;
  FcConfig* config();

  std::optional<std::filesystem::path> folder_;  // none: the system's configuration
  bool loaded_ = false;
  FcConfig* config_ = nullptr;
};

// The glyphs of one GUI context's font atlas. Its functions are called on
// the GUI thread only.
class TextGlyphs {
 public:
  // Where a character's glyph comes from.
  enum class Source { Bundled, System, Code };

  // Adds the interface's fonts (DejaVu Sans and its oblique, the pictographs
  // from Symbola) to `atlas`, which must be empty, at `size_px` pixels, and
  // builds it. `system` finds fonts for characters the bundled ones lack;
  // none: such characters are drawn as their code.
  static shared::Result<std::shared_ptr<TextGlyphs>> create(ImFontAtlas& atlas, float size_px,
                                                            std::shared_ptr<SystemFonts> system);
  ~TextGlyphs();
  TextGlyphs(const TextGlyphs&) = delete;
  TextGlyphs& operator=(const TextGlyphs&) = delete;

  ImFont* regular() const { return regular_; }
  ImFont* italic() const { return italic_; }

  // `text` (UTF-8) as the toolkit can draw it: the pictographs and every
  // other character above U+FFFF on private-use code points of their own,
  // and so the characters drawn as their code (those a font draws as
  // nothing, and the private-use ones); notes the characters the atlas
  // lacks.
  std::string drawable(std::string_view text);
  // Notes the characters of `text` that the atlas lacks (a text field's
  // content, which the toolkit draws itself).
  void note(std::string_view text);

  // Between frames: adds the characters noted since the last call and
  // builds the atlas again. True when it did (the renderer then uploads the
  // font texture again, and the next frame draws them).
  bool update();
  // Counts the builds of the atlas.
  std::uint64_t generation() const { return generation_; }

  // What a glyph of the atlas stands for: the character drawn on a
  // private-use code point, else `glyph` itself.
  char32_t character_of(ImWchar glyph) const;
  // Where the atlas's glyph of `c` came from; none while it has none.
  std::optional<Source> source_of(char32_t c) const;

 private:
  struct Bitmap;
  struct Custom;
  struct Merged;
  struct FontFile;

  TextGlyphs() = default;
  shared::Result<void> build();
  void resolve(ImWchar glyph);
  // A font that has an outline for `c`, bundled first; none when none has.
  FontFile* face_with(char32_t c);
  void merge(FontFile& face, ImFont* into, ImWchar c);
  void add_custom(ImFont* font, ImWchar glyph, Bitmap bitmap);
  // `c` drawn from `file`'s outline on the text's baseline, or as a box
  // around its code.
  Bitmap outline_bitmap(const FontFile& file, char32_t c) const;
  Bitmap code_bitmap(char32_t c) const;

  ImFontAtlas* atlas_ = nullptr;
  float size_px_ = 0;
  std::shared_ptr<SystemFonts> system_;
  ImFont* regular_ = nullptr;
  ImFont* italic_ = nullptr;
  std::vector<std::unique_ptr<FontFile>> files_;  // bundled first, then the system's as used
  std::vector<std::unique_ptr<Merged>> merged_;   // a font file merged into one of the two fonts
  std::vector<std::unique_ptr<Custom>> custom_;   // glyphs drawn here
  std::set<ImWchar> extra_regular_;               // DejaVu Sans's own, beyond the starting ranges
  std::set<ImWchar> extra_italic_;
  std::vector<ImWchar> ranges_regular_;
  std::vector<ImWchar> ranges_italic_;
  std::set<ImWchar> wanted_;
  std::unordered_map<char32_t, ImWchar> private_of_;   // characters above U+FFFF or drawn as their code
  std::unordered_map<ImWchar, char32_t> character_of_;
  std::map<char32_t, Source> sources_;
  ImWchar next_private_ = 0;
  std::uint64_t generation_ = 0;
};

// `text` as the current GUI context's atlas can draw it (TextGlyphs::drawable);
// in a context without TextGlyphs, with the pictographs mapped (`symbols`).
std::string drawable(std::string_view text);
// TextGlyphs::note in the current GUI context.
void note_shown(std::string_view text);
// A line of outside text (`drawable`), as ImGui::TextUnformatted draws it.
void text(std::string_view text);

}  // namespace launcher::gui

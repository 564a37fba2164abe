/*
 * Runs ImGui frames without a window and recovers the text on screen from the draw data.
 * HeadlessGui feeds mouse and keyboard state into ImGui's IO, draws a frame and then has
 * DrawnTexts read the result. The reader recognises glyph quads by their texture coordinates,
 * joins neighbours into runs, and keeps both the runs, for searching, and readable strings. Input
 * helpers draw the frames they need themselves, and click_text() relies on the texts of the latest
 * frame.
 */
#include "support/headless_gui.hpp"

#include <cfloat>
#include <cstdio>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "gui/frame.hpp"
#include "gui/symbols.hpp"

namespace test_support {

namespace {

// Toolkit time advances by this much per frame, however long the frame really takes.
constexpr float kDeltaTime = 1.0f / 60.0f;

struct GlyphInfo {
  char32_t character;  // what the glyph stands for (a pictograph, a character above U+FFFF)
  bool italic;
  bool code;  // drawn as a box around its code
};

std::uint64_t uv_key(float u, float v) {
  // The bit patterns of both floats, u in the upper half, make the match exact: a quad is
  // recognised only if its first vertex has precisely the glyph's U0 and V0.
  return (std::uint64_t{std::bit_cast<std::uint32_t>(u)} << 32) | std::bit_cast<std::uint32_t>(v);
}

// The atlas places every glyph of every font at its own spot, so the texture
// coordinates of a quad tell which glyph it draws.
std::unordered_map<std::uint64_t, GlyphInfo> glyph_table(const launcher::gui::Fonts& fonts) {
  using Source = launcher::gui::TextGlyphs::Source;
  std::unordered_map<std::uint64_t, GlyphInfo> table;
  for (ImFont* font : {fonts.regular, fonts.italic}) {
    for (const ImFontGlyph& g : font->Glyphs) {
      // Blank glyphs draw no quad, so read() has to infer spaces from the gaps between glyphs.
      if (!g.Visible) continue;
      const auto glyph = static_cast<ImWchar>(g.Codepoint);
      const char32_t c = fonts.glyphs ? fonts.glyphs->character_of(glyph) : glyph;
      const bool code = fonts.glyphs && fonts.glyphs->source_of(c) == Source::Code;
      table[uv_key(g.U0, g.V0)] = {c, font == fonts.italic, code};
    }
  }
  return table;
}

void append_utf8(std::string& out, char32_t c) {
  // Zero-filled and one byte longer than the longest sequence, so it always ends in a null. For
  // example, U+00E9 takes the second branch and becomes C3 A9.
  char buffer[5] = {};
  if (c < 0x80) {
    buffer[0] = static_cast<char>(c);
  } else if (c < 0x800) {
    buffer[0] = static_cast<char>(0xC0 | (c >> 6));
    buffer[1] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    buffer[0] = static_cast<char>(0xE0 | (c >> 12));
    buffer[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    buffer[0] = static_cast<char>(0xF0 | (c >> 18));
    buffer[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buffer[3] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out += buffer;
}

// A glyph as the reader sees it: the character, or its code for a glyph
// drawn as one ("U+65E5").
void append_shown(std::string& out, char32_t c, bool code) {
  if (!code) return append_utf8(out, c);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  out += buffer;
}

// The characters of `text` (UTF-8, any plane; pictographs as such or as
// their glyphs), blanks left out.
std::u32string visible_characters(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: C3 means two bytes, E2 three. The input is expected to be
    // valid UTF-8, as continuation bytes are not checked.
    const int n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text is dropped rather than read past the end.
    if (i + static_cast<std::size_t>(n) > text.size()) break;
    char32_t c = n == 1 ? lead : n == 2 ? lead & 0x1Fu : n == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3Fu);
    i += static_cast<std::size_t>(n);
    // A pictograph's glyph is turned into the character it stands for, the form in which
    // glyph_table() records drawn glyphs.
    for (const auto& s : launcher::gui::kSymbols) {
      if (s.glyph == c) c = s.character;
    }
    if (c != ' ' && c != '\t' && c != '\n') out += c;
  }
  return out;
}

struct PlacedGlyph {
  char32_t codepoint;
  ImVec2 min;
  ImVec2 max;
  bool italic;
  float alpha;
  bool code;
};

}  // namespace

struct DrawnTexts::Glyphs {
  launcher::gui::Fonts fonts;
  std::uint64_t generation = 0;  // of the atlas the table was read from
  std::unordered_map<std::uint64_t, GlyphInfo> table;
  std::vector<std::vector<PlacedGlyph>> runs;  // of the last frame
};

DrawnTexts::DrawnTexts(const launcher::gui::Fonts& fonts)
    : glyphs_(std::make_unique<Glyphs>()),
      font_size_(fonts.regular ? fonts.regular->FontSize : launcher::gui::kFontSize) {
  glyphs_->fonts = fonts;
  // Without both fonts the table stays empty and no text is recognised, so a failed GUI setup
  // still leaves a usable object.
  if (fonts.regular && fonts.italic) {
    glyphs_->table = glyph_table(fonts);
    if (fonts.glyphs) glyphs_->generation = fonts.glyphs->generation();
  }
}

DrawnTexts::~DrawnTexts() = default;

DrawnTexts::DrawnTexts(const DrawnTexts& other)
    : glyphs_(std::make_unique<Glyphs>(*other.glyphs_)), font_size_(other.font_size_), texts_(other.texts_) {}

DrawnTexts& DrawnTexts::operator=(const DrawnTexts& other) {
  if (this != &other) {
    *glyphs_ = *other.glyphs_;
    font_size_ = other.font_size_;
    texts_ = other.texts_;
  }
  return *this;
}

HeadlessGui::HeadlessGui(ImVec2 size, std::shared_ptr<launcher::gui::SystemFonts> system_fonts) : size_(size) {
  imgui_ = ImGui::CreateContext();
  // The new context has to be current before the setup and the IO access below, which work on the
  // current one.
  ImGui::SetCurrentContext(imgui_);
  auto fonts = launcher::gui::setup_context(1.0f, std::move(system_fonts));
  if (!fonts) {
    ADD_FAILURE() << "GUI context setup failed: " << fonts.error().joined();
  } else {
    fonts_ = *fonts;
  }
  drawn_ = std::make_unique<DrawnTexts>(fonts_);
  ImGuiIO& io = ImGui::GetIO();
  // Maps each ImGui key to itself, which lets press_key() index KeysDown directly with an
  // ImGuiKey.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  context_.attach([] {}, this, fonts_);
}

HeadlessGui::~HeadlessGui() {
  context_.detach();
  ImGui::DestroyContext(imgui_);
}

void HeadlessGui::set_handler(launcher::gui::FrameHandler& handler) {
  // The handler is held by reference and must outlive the frames drawn with it.
  draw_ = [&handler] { handler.frame(); };
}

void HeadlessGui::set_draw(std::function<void()> draw) { draw_ = std::move(draw); }

void HeadlessGui::frame() {
  ImGui::SetCurrentContext(imgui_);
  // Characters the last frame showed for the first time, as a window runner adds them.
  if (fonts_.glyphs) fonts_.glyphs->update();
  // Posted work runs before drawing, so its effects show in this very frame.
  context_.run_posted();
  context_.take_repaint_request();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = size_;
  io.DeltaTime = kDeltaTime;
  io.MousePos = mouse_;
  launcher::gui::begin_frame();
  if (draw_) draw_();
  launcher::gui::end_frame();
  ++frames_;
  // Read at once, because ImGui's draw data is valid only until the next frame begins.
  drawn_->read();
}

void HeadlessGui::move_mouse(ImVec2 pos) {
  mouse_ = pos;
  frame();
}

namespace {

void hold_modifiers(ImGuiIO& io, ImGuiKeyModFlags modifiers) {
  io.KeyCtrl = (modifiers & ImGuiKeyModFlags_Ctrl) != 0;
  io.KeyShift = (modifiers & ImGuiKeyModFlags_Shift) != 0;
  io.KeyAlt = (modifiers & ImGuiKeyModFlags_Alt) != 0;
}

}  // namespace

void HeadlessGui::click(ImVec2 pos, ImGuiKeyModFlags modifiers) {
  mouse_ = pos;
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  // Two clicks with no frame between them make a double-click; a click after
  // other frames is one of its own, as a player's would be (frames here are
  // much closer together in the toolkit's time than a player's clicks).
  if (ImGui::GetTime() - io.MouseClickedTime[0] > 1.5 * kDeltaTime) io.MouseClickedTime[0] = -DBL_MAX;
  hold_modifiers(io, modifiers);
  // ImGui sees a click as a change of MouseDown between frames, so press and release get a frame
  // each. After the release frame, 1/60 s has passed since the press, under the limit of 1.5
  // frames, so an immediate second click can make a double-click; one more frame in between makes
  // it 2/60 s and a separate click.
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  hold_modifiers(io, ImGuiKeyModFlags_None);
}

bool HeadlessGui::click_text(std::string_view text) {
  const auto found = find_text(text);
  if (found.empty()) {
    ADD_FAILURE() << "no text \"" << text << "\" on screen; drawn: " << describe();
    return false;
  }
  // The last match was drawn latest, so where windows overlap, a text in the upper one is
  // preferred.
  click(found.back().center());
  return true;
}

void HeadlessGui::type(std::string_view text) {
  ImGui::SetCurrentContext(imgui_);
  // The copy supplies the terminating null that a string_view does not guarantee.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
  frame();
}

void HeadlessGui::press_key(ImGuiKey key, ImGuiKeyModFlags modifiers) {
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  hold_modifiers(io, modifiers);
  io.KeysDown[key] = true;
  frame();
  io.KeysDown[key] = false;
  frame();
  hold_modifiers(io, ImGuiKeyModFlags_None);
}

void DrawnTexts::read() {
  auto& runs = glyphs_->runs;
  runs.clear();
  texts_.clear();
  // The atlas was built again for characters shown since: its glyphs moved.
  if (const auto& fonts = glyphs_->fonts; fonts.glyphs && fonts.glyphs->generation() != glyphs_->generation) {
    glyphs_->table = glyph_table(fonts);
    glyphs_->generation = fonts.glyphs->generation();
  }
  const auto& table = glyphs_->table;
  const ImDrawData* data = ImGui::GetDrawData();
  const float font_size = font_size_;
  // Before any frame has been rendered the draw data is null, and the texts simply stay empty.
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    const ImDrawList& list = *data->CmdLists[l];
    const auto& idx = list.IdxBuffer;
    const auto& vtx = list.VtxBuffer;
    std::vector<PlacedGlyph> run;
    int last_end = -1;  // index position just after the previous glyph quad
    auto flush = [&] {
      if (!run.empty()) runs.push_back(std::move(run));
      run.clear();
    };
    // A glyph is a quad of four vertices and six indices a, a+1, a+2, a, a+2, a+3.
    for (int i = 0; i + 6 <= idx.Size;) {
      const unsigned a = idx[i];
      // With a = 8 the indices must be 8, 9, 10, 8, 10, 11. Vertices a and a+2 are then opposite
      // corners, used below as the glyph's min and max.
      const bool quad = idx[i + 1] == a + 1 && idx[i + 2] == a + 2 && idx[i + 3] == a && idx[i + 4] == a + 2 &&
                        idx[i + 5] == a + 3 && static_cast<int>(a) + 3 < vtx.Size;
      auto it = quad ? table.find(uv_key(vtx[a].uv.x, vtx[a].uv.y)) : table.end();
      if (it == table.end()) {
        // Other shapes use other numbers of indices, so the scan moves by one until it meets the
        // next glyph quad.
        ++i;
        continue;
      }
      const PlacedGlyph g{it->second.character, vtx[a].pos, vtx[a + 2].pos, it->second.italic,
                          static_cast<float>((vtx[a].col >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f, it->second.code};
      // A run goes on only if the quad directly follows the previous one in the index buffer, does
      // not start further left (as a wrapped line does), leaves a gap under two font sizes and has
      // the same slant.
      const bool continues = !run.empty() && last_end == i && g.min.x >= run.back().min.x &&
                             g.min.x - run.back().max.x < 2 * font_size && g.italic == run.back().italic;
      if (!continues) flush();
      run.push_back(g);
      i += 6;
      last_end = i;
    }
    // Runs do not extend across draw lists.
    flush();
  }
  for (const auto& r : runs) {
    // Slant and alpha come from the first glyph; the box grows below to cover the rest.
    DrawnText t{{}, r.front().min, r.front().max, r.front().italic, r.front().alpha};
    for (std::size_t k = 0; k < r.size(); ++k) {
      // At a font size of 16 the threshold is 4.48 pixels: a gap of 5 becomes a space, a gap of 4
      // does not.
      if (k > 0 && r[k].min.x - r[k - 1].max.x > 0.28f * font_size) t.text += ' ';
      append_shown(t.text, r[k].codepoint, r[k].code);
      t.min = ImVec2(std::min(t.min.x, r[k].min.x), std::min(t.min.y, r[k].min.y));
      t.max = ImVec2(std::max(t.max.x, r[k].max.x), std::max(t.max.y, r[k].max.y));
    }
    texts_.push_back(std::move(t));
  }
}

std::vector<DrawnText> DrawnTexts::find(std::string_view text) const {
  const std::u32string wanted = visible_characters(text);
  std::vector<DrawnText> found;
  // An empty or all-blank text finds nothing; otherwise it would match at every position.
  if (wanted.empty()) return found;
  for (const auto& run : glyphs_->runs) {
    // Blanks are absent on both sides, so "Sign in" is compared as "Signin". A match must lie
    // within one run, and matches may overlap: "aa" is found twice in "aaa".
    for (std::size_t start = 0; start + wanted.size() <= run.size(); ++start) {
      bool match = true;
      for (std::size_t k = 0; k < wanted.size() && match; ++k) match = run[start + k].codepoint == wanted[k];
      if (!match) continue;
      DrawnText t{{}, run[start].min, run[start].max, run[start].italic, run[start].alpha};
      for (std::size_t k = start; k < start + wanted.size(); ++k) {
        append_shown(t.text, run[k].codepoint, run[k].code);
        t.min = ImVec2(std::min(t.min.x, run[k].min.x), std::min(t.min.y, run[k].min.y));
        t.max = ImVec2(std::max(t.max.x, run[k].max.x), std::max(t.max.y, run[k].max.y));
      }
      found.push_back(std::move(t));
    }
  }
  return found;
}

std::string DrawnTexts::describe() const {
  std::string out;
  for (const auto& t : texts_) {
    if (!out.empty()) out += " | ";
    out += t.text;
  }
  return out.empty() ? "(nothing)" : out;
}

}  // namespace test_support

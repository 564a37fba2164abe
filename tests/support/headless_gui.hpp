// Frames of the GUI toolkit without a window or a renderer, for tests of
// window state and drawing.
//
// The GUI context is set up exactly as in a real window (same fonts, glyphs
// and style), so layout and text match. Input is simulated through the
// toolkit's input state; after each frame the text drawn in it can be looked
// up, so a test clicks a control by its label:
//
//   test_support::HeadlessGui gui;                 // 670 x 450 points
//   auto app = make_state(gui.context());          // what run_window's factory would get
//   gui.set_handler(*app);                         // or gui.set_draw([&] { ... })
//   gui.frame();                                   // lays everything out
//   gui.click_text(gui::symbols("📂"));            // press and release: two frames
//   EXPECT_EQ(gui.context().repaint().request_count(), 1u);
#pragma once

#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/style.hpp"
#include "gui/window.hpp"
#include "gui/window_context.hpp"

namespace test_support {

// Where a text was drawn.
struct DrawnText {
  // UTF-8; pictograph glyphs read back as the pictographs, a character drawn
  // as its code as that code ("U+65E5"), gaps as single spaces
  std::string text{};
  ImVec2 min;
  ImVec2 max;
  bool italic = false;  // drawn with the italic font
  float alpha = 1.0f;   // of its first glyph's colour: a disabled control's text is fainter
  ImVec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

// The texts of a frame's draw data, read back from the glyphs drawn (in a GUI
// context set up with `gui::setup_context`, headless or in a real window).
class DrawnTexts {
 public:
  explicit DrawnTexts(const launcher::gui::Fonts& fonts);
  ~DrawnTexts();
  DrawnTexts(const DrawnTexts&);
  DrawnTexts& operator=(const DrawnTexts&);

  // Reads the current draw data (after ImGui::Render, before the next frame).
  void read();
  // Every run of text, in drawing order.
  const std::vector<DrawnText>& texts() const { return texts_; }
  // The places where `text` (one line; pictographs may be given as such or as
  // glyphs) was drawn, in drawing order. Blanks are ignored in the comparison.
  std::vector<DrawnText> find(std::string_view text) const;
  // All drawn texts joined by " | " (for failure messages).
  std::string describe() const;

 private:
  struct Glyphs;  // the atlas's glyphs by texture position, and the last frame's glyph runs
  std::unique_ptr<Glyphs> glyphs_;
  float font_size_;
  std::vector<DrawnText> texts_;
};

class HeadlessGui final : public launcher::gui::WindowControl {
 public:
  // `system_fonts`: where characters the bundled fonts lack come from (none:
  // drawn as their codes), as for a real window (gui::WindowOptions).
  explicit HeadlessGui(ImVec2 size = {670, 450}, std::shared_ptr<launcher::gui::SystemFonts> system_fonts = nullptr);
  ~HeadlessGui() override;
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;

  // The context a window runner hands to the window's state: repaint requests
  // are counted, posted actions run before the next frame, visibility and
  // closing are recorded here.
  launcher::gui::WindowContext context() const { return context_; }
  const launcher::gui::Fonts& fonts() const { return fonts_; }

  // What each frame draws: a handler (it must outlive its use) or a function.
  void set_handler(launcher::gui::FrameHandler& handler);
  void set_draw(std::function<void()> draw);

  // One frame: the glyphs the last frame asked for, posted actions, then
  // NewFrame, the drawing, Render. Frames are drawn whether or not the window
  // counts as visible.
  void frame();
  // Frames drawn so far.
  int frame_count() const { return frames_; }

  // ---- input; each takes effect in the frames it draws ----
  // Moves the pointer and draws one frame.
  void move_mouse(ImVec2 pos);
  // A click with the primary button at `pos`: a frame with the button down,
  // then one with it released; the modifier keys are held meanwhile.
  void click(ImVec2 pos, ImGuiKeyModFlags modifiers = ImGuiKeyModFlags_None);
  // Clicks the centre of the text `text` as drawn in the last frame (the
  // top-most place if it is drawn more than once). Records a test failure and
  // returns false when the text is not on screen.
  bool click_text(std::string_view text);
  // Types UTF-8 text into the focused field (one frame).
  void type(std::string_view text);
  // Presses and releases a key (two frames), with the modifiers held.
  void press_key(ImGuiKey key, ImGuiKeyModFlags modifiers = ImGuiKeyModFlags_None);

  // ---- what the last frame drew (see DrawnTexts) ----
  const std::vector<DrawnText>& drawn_texts() const { return drawn_->texts(); }
  std::vector<DrawnText> find_text(std::string_view text) const { return drawn_->find(text); }
  std::string describe() const { return drawn_->describe(); }

  // WindowControl
  void set_visible(bool visible) override { visible_ = visible; }
  bool visible() const override { return visible_ && !closed_; }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  ImVec2 size_;
  ImGuiContext* imgui_ = nullptr;
  launcher::gui::Fonts fonts_;
  launcher::gui::WindowContext context_;
  std::function<void()> draw_;
  int frames_ = 0;
  ImVec2 mouse_{-1, -1};
  bool visible_ = true;
  bool closed_ = false;
  std::unique_ptr<DrawnTexts> drawn_;
};

}  // namespace test_support

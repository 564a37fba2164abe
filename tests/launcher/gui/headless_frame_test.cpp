#include <gtest/gtest.h>
#include <imgui.h>

#include <imgui_stdlib.h>

#include <string>
#include <vector>

#include "gui/symbols.hpp"
#include "support/headless_gui.hpp"

namespace {

using launcher::gui::symbols;
using test_support::HeadlessGui;

// How many pixels of the glyph's place in the atlas have any coverage.
int covered_pixels(const ImFontGlyph& g) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  int covered = 0;
  for (int y = static_cast<int>(g.V0 * height); y < static_cast<int>(g.V1 * height); ++y) {
    for (int x = static_cast<int>(g.U0 * width); x < static_cast<int>(g.U1 * width); ++x) {
      covered += pixels[(y * width + x) * 4 + 3] > 0;
    }
  }
  return covered;
}

TEST(HeadlessGui, FontsHoldTheInterfaceCharactersAndDrawnPictographs) {
  HeadlessGui gui;
  const auto& fonts = gui.fonts();
  ASSERT_NE(fonts.regular, nullptr);
  ASSERT_NE(fonts.italic, nullptr);
  EXPECT_NE(fonts.regular, fonts.italic);
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], fonts.regular);  // the default font

  for (ImFont* font : {fonts.regular, fonts.italic}) {
    for (ImWchar c : {ImWchar{'A'}, ImWchar{u'Ж'}, ImWchar{u'ё'}, ImWchar{u'⚙'}, ImWchar{u'—'}, ImWchar{u'…'},
                      ImWchar{0xFFFD}}) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << "U+" << std::hex << c;
      EXPECT_GT(covered_pixels(*g), 0) << "U+" << std::hex << c;
    }
    EXPECT_EQ(font->FallbackChar, 0xFFFD);
    for (const auto& s : launcher::gui::kSymbols) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(s.glyph);
      ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(s.glyph);
      // Roughly the size of a capital letter, and actually drawn.
      EXPECT_GE(g->Y1 - g->Y0, 0.6f * font->FontSize);
      EXPECT_LE(g->Y1 - g->Y0, 1.2f * font->FontSize);
      EXPECT_GT(covered_pixels(*g), (g->X1 - g->X0) * (g->Y1 - g->Y0) / 8);
    }
  }
}

// The folder pictograph is a solid folder (a body with a tab on its upper
// left), not a thin outline, so that it reads as one at the bar's size.
TEST(HeadlessGui, FolderPictographIsASolidFolderWithATab) {
  HeadlessGui gui;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  const ImFontGlyph* g = gui.fonts().regular->FindGlyphNoFallback(launcher::gui::kSymbols[0].glyph);
  ASSERT_NE(g, nullptr);
  const int x0 = static_cast<int>(g->U0 * width), x1 = static_cast<int>(g->U1 * width);
  const int y0 = static_cast<int>(g->V0 * height), y1 = static_cast<int>(g->V1 * height);
  const int w = x1 - x0, h = y1 - y0;
  auto alpha = [&](int x, int y) { return pixels[((y0 + y) * width + x0 + x) * 4 + 3]; };
  int solid = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) solid += alpha(x, y) >= 128;
  }
  EXPECT_GE(w, h) << w << "x" << h;
  EXPECT_LE(w, 2 * h) << w << "x" << h;
  EXPECT_GE(h, 0.7f * gui.fonts().regular->FontSize) << h;
  EXPECT_GE(solid, w * h / 2) << "solid pixels " << solid << " of " << w * h;
  // The tab: the top row is covered at the left and open at the right.
  EXPECT_GE(alpha(w / 5, 0) + alpha(w / 5, 1), 128);
  EXPECT_LT(alpha(w - 2, 0), 64);
}

TEST(HeadlessGui, ClicksAControlFoundByItsLabel) {
  HeadlessGui gui;
  int opened = 0;
  int refreshed = 0;
  gui.set_draw([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({670, 450});
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Выберите версию:");
    if (ImGui::Button(symbols("📂 Open").c_str())) ++opened;
    ImGui::SameLine();
    if (ImGui::Button(symbols("🔄").c_str())) ++refreshed;
    ImGui::PushFont(gui.fonts().italic);
    ImGui::TextUnformatted("server only");
    ImGui::PopFont();
    ImGui::End();
  });
  gui.frame();

  const auto label = gui.find_text("Выберите версию:");
  ASSERT_EQ(label.size(), 1u) << gui.describe();
  EXPECT_EQ(label[0].text, "Выберитеверсию:");  // blanks are not drawn
  EXPECT_FALSE(label[0].italic);
  const auto italic = gui.find_text("server only");
  ASSERT_EQ(italic.size(), 1u) << gui.describe();
  EXPECT_TRUE(italic[0].italic);
  EXPECT_NE(gui.describe().find("📂 Open"), std::string::npos) << gui.describe();

  ASSERT_TRUE(gui.click_text("📂 Open"));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(refreshed, 0);
  ASSERT_TRUE(gui.click_text(symbols("🔄")));  // glyph form works as well
  EXPECT_EQ(refreshed, 1);
  gui.click(label[0].center());  // plain text is not a control
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(gui.frame_count(), 7);
}

// Every control is reached with Tab (Shift+Tab goes back) and pressed with
// Enter or Space, also in a second window and in one whose items are a text
// field and a checkbox.
TEST(HeadlessGui, TabMovesTheFocusAndEnterOrSpacePressesTheFocusedControl) {
  HeadlessGui gui;
  std::vector<int> pressed(3);
  bool ticked = false;
  std::string text;
  gui.set_draw([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({300, 200});
    ImGui::Begin("first", nullptr, ImGuiWindowFlags_NoDecoration);
    for (int i = 0; i < 3; ++i) {
      if (ImGui::Button(("Button " + std::to_string(i)).c_str())) ++pressed[i];
    }
    ImGui::End();
  });
  gui.frame();
  gui.press_key(ImGuiKey_Tab);  // the first control
  gui.press_key(ImGuiKey_Tab);  // the second
  gui.press_key(ImGuiKey_Enter);
  EXPECT_EQ(pressed, (std::vector<int>{0, 1, 0}));
  gui.press_key(ImGuiKey_Tab);
  gui.press_key(ImGuiKey_Space);
  EXPECT_EQ(pressed, (std::vector<int>{0, 1, 1}));
  gui.press_key(ImGuiKey_Tab, ImGuiKeyModFlags_Shift);  // back to the second
  gui.press_key(ImGuiKey_Enter);
  EXPECT_EQ(pressed, (std::vector<int>{0, 2, 1}));

  gui.set_draw([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({300, 200});
    ImGui::Begin("second", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::InputText("##field", &text);
    ImGui::Checkbox("Tick", &ticked);
    ImGui::End();
  });
  gui.frame();
  gui.press_key(ImGuiKey_Tab);  // the field takes the typing
  gui.type("ab");
  gui.press_key(ImGuiKey_Tab);  // the checkbox: Tab leaves the field
  EXPECT_EQ(text, "ab");
  EXPECT_FALSE(ticked);
  gui.press_key(ImGuiKey_Enter);
  EXPECT_TRUE(ticked);
  EXPECT_EQ(text, "ab");
}

TEST(HeadlessGui, ContextRunsPostedWorkBeforeTheNextFrameAndRecordsWindowRequests) {
  HeadlessGui gui;
  auto context = gui.context();
  std::vector<std::string> events;
  gui.set_draw([&] { events.push_back("frame"); });

  auto repaint = context.repaint();
  repaint.request();
  context.post([&] { events.push_back("posted"); });
  EXPECT_EQ(repaint.request_count(), 2u);  // posting also asks for frames
  EXPECT_TRUE(events.empty());
  gui.frame();
  EXPECT_EQ(events, (std::vector<std::string>{"posted", "frame"}));

  EXPECT_TRUE(context.visible());
  context.set_visible(false);
  EXPECT_TRUE(context.visible());  // takes effect before the next frame
  gui.frame();
  EXPECT_FALSE(context.visible());
  context.set_visible(true);
  context.close();
  gui.frame();
  EXPECT_TRUE(gui.closed());
  EXPECT_FALSE(context.visible());
}

TEST(WindowContext, HandlesOutliveTheirWindow) {
  launcher::gui::Repaint repaint;
  launcher::gui::WindowContext context;
  {
    HeadlessGui gui;
    context = gui.context();
    repaint = context.repaint();
  }
  int ran = 0;
  repaint.request();
  context.post([&] { ++ran; });
  context.set_visible(false);
  context.run_posted();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(context.visible());
  EXPECT_EQ(context.fonts().regular, nullptr);

  launcher::gui::Repaint detached;  // belongs to no window: only counted
  detached.request();
  EXPECT_EQ(detached.request_count(), 1u);
}

}  // namespace

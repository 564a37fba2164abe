#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "support/headless_gui.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using launcher::app::InstanceSettingsTarget;
using launcher::app::SettingsState;
using launcher::config::Config;
using test_support::HeadlessGui;
using test_support::TempDir;

namespace {

constexpr launcher::utils::TotalMemory GIB16 = std::uint64_t{16} << 20;

struct ScriptedDialog final : shared::platform::FileDialog {
  std::optional<fs::path> answer;
  int calls = 0;
  std::optional<fs::path> pick_file(const std::string&) override {
    ++calls;
    return answer;
  }
};

struct Fixture {
  TempDir dir;
  Config config;
  SettingsState settings{GIB16};
  ScriptedDialog dialog;
  std::vector<std::pair<fs::path, std::string>> checks;
  bool java_ok = true;
  launcher::app::CheckJavaPath check = [this](const fs::path& p, const std::string& required) {
    checks.emplace_back(p, required);
    return java_ok;
  };
  std::optional<InstanceSettingsTarget> target = InstanceSettingsTarget{"Pack", "17"};
  HeadlessGui gui;

  Fixture() {
    config.data_directory = dir.path();
    gui.set_draw([this] {
      ImGui::Begin("row");
      settings.render_instance_settings_window(config, target, dialog, check);
      settings.render_settings_button(config.lang);
      ImGui::End();
      settings.render_settings_window(config);
    });
  }
  std::string file() const { return test_support::read_file(dir / "config.json"); }
  // A window that appears is laid out in its first frame and drawn from the second.
  void settle() {
    gui.frame();
    gui.frame();
  }
};

TEST(SettingsWindow, CheckboxSavesAtOnce) {
  Fixture f;
  f.settle();
  auto gears = f.gui.find_text("⚙");
  ASSERT_EQ(gears.size(), 2u) << f.gui.describe();
  f.gui.click(gears[1].center());  // the second gear is the Settings one
  EXPECT_TRUE(f.settings.settings_open);
  EXPECT_FALSE(f.settings.instance_settings_open);
  f.settle();
  ASSERT_TRUE(f.gui.click_text("Hide launcher after launch"));
  EXPECT_FALSE(f.config.hide_launcher_after_launch);
  EXPECT_NE(f.file().find("\"hide_launcher_after_launch\": false"), std::string::npos);
}

TEST(InstanceSettings, GearDisabledWithoutMetadataAndWindowClosesWhenItGoes) {
  Fixture f;
  f.target.reset();
  f.settle();
  f.gui.click(f.gui.find_text("⚙").at(0).center());
  EXPECT_FALSE(f.settings.instance_settings_open);
  f.target = InstanceSettingsTarget{"Pack", "17"};
  f.gui.frame();  // a click of its own, not the second of a double-click
  f.gui.click(f.gui.find_text("⚙").at(0).center());
  EXPECT_TRUE(f.settings.instance_settings_open);
  f.settle();
  EXPECT_FALSE(f.gui.find_text("Instance settings").empty()) << f.gui.describe();
  f.target.reset();
  f.gui.frame();
  EXPECT_FALSE(f.settings.instance_settings_open);
}

TEST(InstanceSettings, OpeningLoadsTheBufferAndClampsOnTheFirstFrame) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> saved;  // what config.json then holds for the instance
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},        // 4096 MB shown, nothing stored
      {"3000M", std::nullopt},             // shown as 3072M, kept until the slider moves
      {"256M", "512M"},                    // clamped to 0: stored and saved
      {"65536M", "16384M"},                // clamped to 1
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.stored) f.config.xmx["Pack"] = *c.stored;
    f.settings.open_instance_settings(f.config, *f.target);
    f.gui.frame();
    if (c.saved) {
      EXPECT_EQ(f.config.xmx.at("Pack"), *c.saved);
      EXPECT_NE(f.file().find("\"Pack\": \"" + *c.saved + "\""), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(f.dir / "config.json")) << c.stored.value_or("none");
      EXPECT_EQ(f.config.xmx.count("Pack"), c.stored ? 1u : 0u);
    }
  }
  Fixture f;
  f.settings.open_instance_settings(f.config, *f.target);
  f.settle();
  EXPECT_FALSE(f.gui.find_text("4096M").empty()) << f.gui.describe();
}

TEST(InstanceSettings, JavaPathPickedCheckedAndSaved) {
  Fixture f;
  f.settings.open_instance_settings(f.config, *f.target);
  f.settle();
  EXPECT_FALSE(f.gui.find_text("No Java path").empty()) << f.gui.describe();

  f.dialog.answer.reset();  // cancelled: nothing happens
  ASSERT_TRUE(f.gui.click_text("Select Java path"));
  EXPECT_EQ(f.dialog.calls, 1);
  EXPECT_TRUE(f.checks.empty());

  f.dialog.answer = "/opt/jdk/bin/java";
  f.java_ok = false;
  f.gui.frame();  // a click of its own, not the second of a double-click
  ASSERT_TRUE(f.gui.click_text("Select Java path"));
  ASSERT_EQ(f.checks.size(), 1u);
  EXPECT_EQ(f.checks[0].second, "17");
  EXPECT_EQ(f.settings.selected_java_path, "Invalid Java Installation");
  EXPECT_EQ(f.config.java_paths.count("Pack"), 0u);
  EXPECT_FALSE(fs::exists(f.dir / "config.json"));

  f.java_ok = true;
  f.gui.frame();  // the button moved down under the new label
  EXPECT_FALSE(f.gui.find_text("Invalid Java Installation").empty()) << f.gui.describe();
  ASSERT_TRUE(f.gui.click_text("Select Java path"));
  EXPECT_EQ(f.config.java_paths.at("Pack"), "/opt/jdk/bin/java");
  EXPECT_NE(f.file().find("/opt/jdk/bin/java"), std::string::npos);
  f.gui.frame();
  EXPECT_FALSE(f.gui.find_text("/opt/jdk/bin/java").empty());
}

TEST(InstanceSettings, TypedSizeMovesTheSliderAndSaves) {
  Fixture f;
  f.settings.open_instance_settings(f.config, *f.target);
  f.settle();
  auto slider = f.gui.find_text("4096M");
  ASSERT_FALSE(slider.empty());
  // A double click turns the slider into a field.
  f.gui.click(slider[0].center());
  f.gui.click(slider[0].center());
  f.gui.frame();
  f.gui.press_key(ImGuiKey_Backspace);
  f.gui.type("12G");
  f.gui.press_key(ImGuiKey_Enter);
  f.gui.frame();
  EXPECT_DOUBLE_EQ(f.settings.memory_slider_value, (12288.0 - 512.0) / 15872.0);
  EXPECT_EQ(f.config.xmx.at("Pack"), "12288M");
}

// Opening the typing field, by a Ctrl+click or a double click anywhere on
// the slider, leaves the heap size as it was: nothing is stored or saved.
TEST(InstanceSettings, OpeningTheTypingFieldChangesAndSavesNothing) {
  for (bool double_click : {false, true}) {
    SCOPED_TRACE(double_click ? "double click" : "Ctrl+click");
    Fixture f;
    f.config.xmx["Pack"] = "4096M";
    f.settings.open_instance_settings(f.config, *f.target);
    f.settle();
    const double before = f.settings.memory_slider_value;
    auto slider = f.gui.find_text("4096M");
    ASSERT_FALSE(slider.empty()) << f.gui.describe();
    const ImVec2 far_right(slider[0].center().x + 100, slider[0].center().y);  // about 12 GiB
    if (double_click) {
      f.gui.click(far_right);
      f.gui.click(far_right);
    } else {
      f.gui.click(far_right, ImGuiKeyModFlags_Ctrl);
    }
    f.gui.frame();
    EXPECT_DOUBLE_EQ(f.settings.memory_slider_value, before);
    EXPECT_EQ(f.config.xmx.at("Pack"), "4096M");
    if (fs::exists(f.dir / "config.json")) {
      EXPECT_NE(f.file().find("\"Pack\": \"4096M\""), std::string::npos) << f.file();
    }
    if (!double_click) {
      EXPECT_FALSE(fs::exists(f.dir / "config.json"));
    }
    // The field shows the size as it was, ready to be replaced.
    EXPECT_FALSE(f.gui.find_text("4096M").empty()) << f.gui.describe();
    f.gui.press_key(ImGuiKey_Backspace);
    f.gui.type("6G");
    f.gui.press_key(ImGuiKey_Enter);
    f.gui.frame();
    EXPECT_EQ(f.config.xmx.at("Pack"), "6144M");
    EXPECT_NE(f.file().find("\"Pack\": \"6144M\""), std::string::npos);
  }
}

// A stored size the slider cannot show exactly stays as it is when the
// typing field is opened and left without Enter (Escape, a click elsewhere),
// or left with Enter on the text it opened with.
TEST(InstanceSettings, LeavingTheTypingFieldWithoutEnterKeepsTheStoredSize) {
  enum class Leave { Escape, ClickElsewhere, EnterUnchanged };
  for (const char* stored : {"3000M", "6G"}) {
    for (Leave leave : {Leave::Escape, Leave::ClickElsewhere, Leave::EnterUnchanged}) {
      SCOPED_TRACE(std::string(stored) + ", leave " + std::to_string(static_cast<int>(leave)));
      Fixture f;
      f.config.xmx["Pack"] = stored;
      f.config.save();
      const std::string file_before = f.file();
      f.settings.open_instance_settings(f.config, *f.target);
      f.settle();
      auto heading = f.gui.find_text("Allocated memory");
      ASSERT_FALSE(heading.empty()) << f.gui.describe();
      const ImVec2 slider(heading[0].min.x + 100, heading[0].max.y + 12);
      f.gui.click(slider, ImGuiKeyModFlags_Ctrl);
      f.gui.frame();
      ASSERT_TRUE(ImGui::GetActiveID() != 0) << "the field is not being edited: " << f.gui.describe();
      switch (leave) {
        case Leave::Escape:
          f.gui.press_key(ImGuiKey_Escape);
          break;
        case Leave::ClickElsewhere:
          f.gui.click(ImVec2(heading[0].min.x, heading[0].min.y - 40));
          break;
        case Leave::EnterUnchanged:
          f.gui.press_key(ImGuiKey_Enter);
          break;
      }
      f.settle();
      EXPECT_EQ(f.config.xmx.at("Pack"), stored);
      EXPECT_EQ(f.file(), file_before);
      EXPECT_EQ(ImGui::GetActiveID(), 0u) << "the field was left";
    }
  }
}

// The Settings and the instance settings windows, open together, do not cover each other.
TEST(InstanceSettings, OpensBesideTheSettingsWindow) {
  Fixture f;
  f.settings.settings_open = true;
  f.settings.open_instance_settings(f.config, *f.target);
  f.settle();
  f.gui.frame();
  ImGuiWindow* settings = ImGui::FindWindowByName("Settings###settings_window");
  ImGuiWindow* instance = ImGui::FindWindowByName("Instance settings###instance_settings_window");
  ASSERT_NE(settings, nullptr);
  ASSERT_NE(instance, nullptr);
  const ImRect a = settings->Rect();
  const ImRect b = instance->Rect();
  EXPECT_FALSE(a.Overlaps(b)) << "Settings at " << a.Min.x << "," << a.Min.y << " to " << a.Max.x << "," << a.Max.y
                              << "; instance settings at " << b.Min.x << "," << b.Min.y << " to " << b.Max.x << ","
                              << b.Max.y;
  // Both whole inside the main window.
  for (const ImRect& r : {a, b}) {
    EXPECT_GE(r.Min.x, 0);
    EXPECT_GE(r.Min.y, 0);
    EXPECT_LE(r.Max.x, 670);
    EXPECT_LE(r.Max.y, 450);
  }
}

// On a machine with 512 MiB the slider spans nothing: it shows 512M, keeps
// its value a number and stores nothing until it is used.
TEST(InstanceSettings, SliderOnAMachineOf512MiB) {
  Fixture f;
  f.settings = SettingsState(std::uint64_t{512} << 10);
  f.settings.open_instance_settings(f.config, *f.target);
  f.settle();
  EXPECT_EQ(f.settings.memory_slider_value, 0.0);
  EXPECT_FALSE(f.gui.find_text("512M").empty()) << f.gui.describe();
  EXPECT_FALSE(fs::exists(f.dir / "config.json"));
  EXPECT_EQ(f.config.xmx.count("Pack"), 0u);
}

}  // namespace

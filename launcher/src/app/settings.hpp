// The Settings window (one global switch) and the instance settings window
// (Java path and heap size of the selected instance).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/runtime_config.hpp"
#include "platform/desktop.hpp"
#include "utils/memory.hpp"

namespace launcher::app {

// What the instance settings window acts on: the selected instance's loaded
// metadata, by its name and required Java major version. None while no
// instance is selected or its metadata is not loaded.
struct InstanceSettingsTarget {
  std::string name;
  std::string required_java;
};

// How the instance settings window checks a picked Java executable (blocking
// the GUI thread until the check is done).
using CheckJavaPath = std::function<bool(const std::filesystem::path& java, const std::string& required)>;

class SettingsState {
 public:
  std::optional<std::string> selected_java_path;
  double memory_slider_value = 0;
  bool settings_open = false;
  bool instance_settings_open = false;

  explicit SettingsState(utils::TotalMemory total = utils::total_memory()) : total_(total) {}

  // ---- state changes ----
  // Loads the editing buffer from the configuration and opens the window.
  void open_instance_settings(const config::Config& config, const InstanceSettingsTarget& target);
  // A file picked in the dialog: stored (and saved) when it is a Java of the
  // required version, else the window shows the invalid-installation text.
  void java_path_picked(config::Config& config, const InstanceSettingsTarget& target,
                        const std::filesystem::path& picked, const CheckJavaPath& check_java, lang::Lang lang);
  // The slider's value after it was drawn: clamped, and when it changed the
  // heap size is stored and saved.
  void memory_slider_moved(config::Config& config, const InstanceSettingsTarget& target, double value);

  // ---- drawing (GUI thread, every frame) ----
  // The bottom bar's gear button and, while open, the Settings window.
  void render_settings_button(lang::Lang lang);
  void render_settings_window(config::Config& config);
  // The instance row's gear button and, while open, the instance settings window.
  void render_instance_settings_window(config::Config& config, const std::optional<InstanceSettingsTarget>& target,
                                       shared::platform::FileDialog& dialog, const CheckJavaPath& check_java);

  utils::TotalMemory total_memory() const { return total_; }

 private:
  void render_memory_slider(config::Config& config, const InstanceSettingsTarget& target);
  static std::optional<std::string> stored_xmx(const config::Config& config, const InstanceSettingsTarget& target);
  // Puts the heap-size entry back as it was, saving when that changes it.
  static void restore_xmx(config::Config& config, const InstanceSettingsTarget& target,
                          const std::optional<std::string>& xmx);

  // The slider and its entry as the last press on the slider found them.
  struct SliderPress {
    double value;
    std::optional<std::string> xmx;
  };

  utils::TotalMemory total_;
  bool slider_typing_ = false;
  std::string slider_text_;
  std::string slider_opened_text_;  // what the field showed when it opened
  std::optional<SliderPress> press_start_;
};

}  // namespace launcher::app

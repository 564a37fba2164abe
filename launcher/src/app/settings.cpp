#include "app/settings.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "app/window_places.hpp"
#include "gui/widgets.hpp"
#include "lang.hpp"
#include "utils/utf8.hpp"

namespace launcher::app {

using lang::LangMessage;

namespace {

// The memory slider's width, which the Java path's line keeps to: the
// window then stands beside the new-instance window in either language.
constexpr float kSliderWidth = 230.0f;

}  // namespace

void SettingsState::open_instance_settings(const config::Config& config, const InstanceSettingsTarget& target) {
  instance_settings_open = true;
  auto java = config.java_paths.find(target.name);
  selected_java_path = java == config.java_paths.end() ? std::nullopt : std::optional<std::string>(java->second);
  auto xmx = config.xmx.find(target.name);
  std::optional<std::string_view> stored;
  if (xmx != config.xmx.end()) stored = xmx->second;
  memory_slider_value = utils::memory_slider_position_of(stored, total_);
  slider_typing_ = false;
  press_start_.reset();
}

void SettingsState::java_path_picked(config::Config& config, const InstanceSettingsTarget& target,
                                     const std::filesystem::path& picked, const CheckJavaPath& check_java,
                                     lang::Lang lang) {
  if (check_java(picked, target.required_java)) {
    auto text = shared::utils::utf8_lossy(picked.native());
    selected_java_path = text;
    config.java_paths[target.name] = text;
    config.save();
  } else {
    selected_java_path = LangMessage::InvalidJavaInstallation{}.to_string(lang);
  }
}

void SettingsState::memory_slider_moved(config::Config& config, const InstanceSettingsTarget& target, double value) {
  double before = memory_slider_value;
  memory_slider_value = std::clamp(value, 0.0, 1.0);
  if (memory_slider_value != before) {
    config.xmx[target.name] = utils::memory_slider_formatter(memory_slider_value, total_);
    config.save();
  }
}

std::optional<std::string> SettingsState::stored_xmx(const config::Config& config,
                                                     const InstanceSettingsTarget& target) {
  auto it = config.xmx.find(target.name);
  if (it == config.xmx.end()) return std::nullopt;
  return it->second;
}

void SettingsState::restore_xmx(config::Config& config, const InstanceSettingsTarget& target,
                                const std::optional<std::string>& xmx) {
  if (stored_xmx(config, target) == xmx) return;
  if (xmx) {
    config.xmx[target.name] = *xmx;
  } else {
    config.xmx.erase(target.name);
  }
  config.save();
}

void SettingsState::render_settings_button(lang::Lang) {
  ImGui::BeginDisabled(settings_open);
  if (ImGui::Button("\xE2\x9A\x99##settings")) settings_open = true;  // ⚙
  ImGui::EndDisabled();
}

void SettingsState::render_settings_window(config::Config& config) {
  if (!settings_open) return;
  auto title = LangMessage::Settings{}.to_string(config.lang) + window_id(Overlay::Settings);
  place_overlay(Overlay::Settings);
  if (ImGui::Begin(title.c_str(), &settings_open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
    bool hide = config.hide_launcher_after_launch;
    auto label = LangMessage::HideLauncherAfterLaunch{}.to_string(config.lang) + "##hide_after_launch";
    if (ImGui::Checkbox(label.c_str(), &hide) && hide != config.hide_launcher_after_launch) {
      config.hide_launcher_after_launch = hide;
      config.save();
    }
  }
  ImGui::End();
}

void SettingsState::render_instance_settings_window(config::Config& config,
                                                     const std::optional<InstanceSettingsTarget>& target,
                                                     shared::platform::FileDialog& dialog,
                                                     const CheckJavaPath& check_java) {
  ImGui::BeginDisabled(!target || instance_settings_open);
  bool clicked = ImGui::Button("\xE2\x9A\x99##instance_settings");
  ImGui::EndDisabled();
  if (clicked && target) open_instance_settings(config, *target);
  if (!target) {
    instance_settings_open = false;
    return;
  }
  if (!instance_settings_open) return;

  auto lang = config.lang;
  auto title = LangMessage::InstanceSettings{}.to_string(lang) + window_id(Overlay::InstanceSettings);
  place_overlay(Overlay::InstanceSettings);
  if (ImGui::Begin(title.c_str(), &instance_settings_open,
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
    if (!selected_java_path) {
      ImGui::TextUnformatted(LangMessage::NoJavaPath{}.to_string(lang).c_str());
    } else {
      ImGui::TextUnformatted(LangMessage::SelectedJavaPath{}.to_string(lang).c_str());
      // A path deep in the home folder would widen the window past the others
      // opened beside it: it is shortened at its start to the slider's width.
      ImGui::TextUnformatted(gui::fit_keeping_end(*selected_java_path, kSliderWidth).c_str());
    }
    auto select = LangMessage::SelectJavaPath{}.to_string(lang) + "##select_java";
    if (ImGui::Button(select.c_str())) {
      if (auto picked = dialog.pick_file("")) java_path_picked(config, *target, *picked, check_java, lang);
    }
    ImGui::TextUnformatted(LangMessage::AllocatedMemory{}.to_string(lang).c_str());
    render_memory_slider(config, *target);
  }
  ImGui::End();
}

void SettingsState::render_memory_slider(config::Config& config, const InstanceSettingsTarget& target) {
  // The slider shows the heap size as text; a Ctrl+click or a double click
  // turns it into a field for a typed size ("12G"), read when Enter is
  // pressed on a changed text. Leaving the field otherwise (Escape, a click
  // elsewhere) changes nothing: the stored size may be one the slider cannot
  // show ("3000M" shows as 3072M).
  double value = memory_slider_value;
  ImGui::SetNextItemWidth(kSliderWidth);
  if (slider_typing_) {
    ImGui::SetKeyboardFocusHere();
    bool entered = ImGui::InputText("##memory_typed", &slider_text_, ImGuiInputTextFlags_EnterReturnsTrue |
                                                                         ImGuiInputTextFlags_AutoSelectAll);
    if (entered) {
      slider_typing_ = false;
      if (slider_text_ != slider_opened_text_) value = utils::memory_slider_parser(slider_text_, total_);
    } else if (ImGui::IsItemDeactivated() && !ImGui::IsItemActive()) {
      slider_typing_ = false;
    }
  } else {
    // The format text is shown as it is: it holds no '%'.
    auto shown = utils::memory_slider_formatter(std::clamp(value, 0.0, 1.0), total_);
    const double min = 0.0, max = 1.0;
    ImGui::SliderScalar("##memory", ImGuiDataType_Double, &value, &min, &max, shown.c_str(),
                        ImGuiSliderFlags_NoInput);
    const bool ctrl_click = ImGui::IsItemClicked() && ImGui::GetIO().KeyCtrl;
    const bool double_click = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    if (ImGui::IsItemActivated() && !double_click) {
      // A press that may turn out to be the first of a double click.
      press_start_ = SliderPress{memory_slider_value, stored_xmx(config, target)};
    }
    if (ctrl_click || double_click) {
      // The press moved the slider to the pointer; opening the field undoes
      // that (and what the first click of a double click stored).
      value = memory_slider_value;
      if (double_click && press_start_) {
        value = memory_slider_value = press_start_->value;
        restore_xmx(config, target, press_start_->xmx);
      }
      ImGui::ClearActiveID();
      slider_typing_ = true;
      slider_text_ = slider_opened_text_ = utils::memory_slider_formatter(std::clamp(value, 0.0, 1.0), total_);
    }
  }
  memory_slider_moved(config, target, value);
}

}  // namespace launcher::app

#include "app/already_running.hpp"

#include <imgui.h>

#include "config/build_config.hpp"
#include "gui/widgets.hpp"
#include "lang.hpp"
#include "utils/icon.hpp"

namespace launcher::app {

std::string already_running_text() {
  std::string text;
  for (auto lang : {lang::Lang::English, lang::Lang::Russian}) {
    if (!text.empty()) text += "\n";
    text += lang::LangMessage::LauncherAlreadyRunning{}.to_string(lang);
  }
  return text;
}

void AlreadyRunningWindow::frame() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  ImGui::Begin("##already_running", nullptr, flags);
  const std::string text = already_running_text();
  std::size_t start = 0;
  int lines = 1;
  for (char c : text) lines += c == '\n';
  const float height = ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(lines) + ImGui::GetFrameHeight();
  const float available = ImGui::GetContentRegionAvail().y;
  if (height < available) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (available - height) / 2);
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    gui::centred_text(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (gui::centred_button("OK")) closed_ = true;
  ImGui::End();
}

shared::Result<void> show_already_running() {
  gui::WindowOptions options{.title = std::string(build_config::display_name), .width = 360, .height = 110,
                             .resizable = false};
  options = utils::add_icon(std::move(options));
  return gui::run_window(options, [](gui::WindowContext) -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
    return std::unique_ptr<gui::FrameHandler>(std::make_unique<AlreadyRunningWindow>());
  });
}

}  // namespace launcher::app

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

std::string file_unusable_text(const lang::LangMessage& message, const std::filesystem::path& file,
                               std::string_view reason) {
  std::string text;
  for (auto lang : {lang::Lang::English, lang::Lang::Russian}) {
    text += message.to_string(lang);
    text += "\n";
  }
  text += file.string();
  text += "\n";
  text += reason;
  return text;
}

void MessageWindow::frame() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  ImGui::Begin("##message", nullptr, flags);
  const std::string& text = text_;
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

shared::Result<void> show_message(std::string text, int width) {
  int lines = 1;
  for (char c : text) lines += c == '\n';
  gui::WindowOptions options{.title = std::string(build_config::display_name), .width = width,
                             .height = 70 + 20 * lines, .resizable = false};
  options = utils::add_icon(std::move(options));
  return gui::run_window(options, [&text](gui::WindowContext) -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
    return std::unique_ptr<gui::FrameHandler>(std::make_unique<MessageWindow>(std::move(text)));
  });
}

shared::Result<void> show_already_running() { return show_message(already_running_text(), 360); }

}  // namespace launcher::app

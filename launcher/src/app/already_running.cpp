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

std::string launcher_starting_text() {
  std::string text;
  for (auto lang : {lang::Lang::English, lang::Lang::Russian}) {
    if (!text.empty()) text += "\n";
    text += lang::LangMessage::LauncherStarting{}.to_string(lang);
  }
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
  const float height =
      ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(lines) + (button_ ? ImGui::GetFrameHeight() : 0.0f);
  const float available = ImGui::GetContentRegionAvail().y;
  if (height < available) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (available - height) / 2);
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    gui::centred_text(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (button_ && gui::centred_button("OK")) closed_ = true;
  ImGui::End();
}

namespace {

// The options of a message window `width` points wide and as tall as its lines need.
gui::WindowOptions message_options(const std::string& text, int width, bool button) {
  int lines = 1;
  for (char c : text) lines += c == '\n';
  gui::WindowOptions options{.title = std::string(build_config::display_name), .width = width,
                             .height = (button ? 70 : 40) + 20 * lines, .resizable = false};
  return utils::add_icon(std::move(options));
}

}  // namespace

shared::Result<void> show_message(std::string text, int width) {
  return gui::run_window(message_options(text, width, true),
                         [&text](gui::WindowContext) -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
                           return std::unique_ptr<gui::FrameHandler>(std::make_unique<MessageWindow>(std::move(text)));
                         });
}

shared::Result<void> MessageWhile::show(std::string text, int width) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return {};
  }
  auto shown = gui::run_window(message_options(text, width, false),
                               [&](gui::WindowContext context) -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
                                 std::lock_guard lock(mutex_);
                                 // Ended while the window was being made: it closes before its first frame.
                                 if (ended_) context.close();
                                 window_ = context;
                                 return std::unique_ptr<gui::FrameHandler>(
                                     std::make_unique<MessageWindow>(std::move(text), false));
                               });
  std::lock_guard lock(mutex_);
  window_.reset();
  return shown;
}

void MessageWhile::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (window_) window_->close();
}

shared::Result<void> show_already_running() { return show_message(already_running_text(), 360); }

}  // namespace launcher::app

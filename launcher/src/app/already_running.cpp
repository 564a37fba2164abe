/*
 * Builds the texts of the launcher's short messages and shows them in small windows of their own.
 * A stop takes the longest path: its text is wrapped by `stop_text`, handed to a second process of
 * the same program through an environment variable, and drawn there by `show_stop_message`, while
 * the stopping process waits. Both kinds of window draw through `MessageWindow`, which centres the
 * lines and reports its button through `closed_`. `MessageWhile` shares its window between the
 * thread that draws it and the one that ends it, so its state is touched only under its mutex.
 */
#include "app/already_running.hpp"

#include <imgui.h>

#include <cstdio>

#include "config/build_config.hpp"
#include "gui/widgets.hpp"
#include "lang.hpp"
#include "logs.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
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

namespace {

constexpr shared::logs::Target STOP_LOG{"launcher::app::already_running"};

// The widest line a stop's message window holds, in characters.
constexpr std::size_t kStopLineLength = 72;
constexpr int kStopWidth = 620;
// More than a message needs, far less than the system takes in one variable.
constexpr std::size_t kStopTextLimit = 16 * 1024;

// Counts the bytes that do not continue a UTF-8 character (continuation bytes have the form
// 10xxxxxx), so a Cyrillic letter of two bytes counts once.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `line` in pieces of at most kStopLineLength characters, each ending at a
// "/" or before a blank where the piece has one, never inside a character.
void append_broken(std::string& out, std::string_view line) {
  while (characters(line) > kStopLineLength) {
    // `cut` and `last_break` are byte offsets while `count` is in characters. `cut` follows the
    // end of the last character counted and serves when the piece has no break.
    std::size_t cut = 0, count = 0, last_break = 0;
    for (std::size_t i = 0; i < line.size() && count < kStopLineLength; ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
      // The cut falls after a "/" but before a blank. `i > 0` keeps a blank in first place from
      // giving a cut of 0, with which the outer loop would make no progress.
      if (line[i] == '/' && i > 0) last_break = i + 1;
      if (line[i] == ' ' && i > 0) last_break = i;
      ++count;
      cut = i + 1;
      while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
    }
    // With 80 ASCII characters whose last break within reach is a blank at index 60, the piece is
    // the first 60; the blank is then dropped and 19 characters remain for the next line.
    if (last_break > 0) cut = last_break;
    out.append(line.substr(0, cut));
    out.push_back('\n');
    line.remove_prefix(cut);
    while (line.starts_with(' ')) line.remove_prefix(1);
  }
  out.append(line);
}

}  // namespace

std::string stop_text(const utils::Stop& stop) {
  std::string text;
  auto add = [&](std::string_view line) {
    if (!text.empty()) text.push_back('\n');
    append_broken(text, line);
  };
  for (auto lang : {lang::Lang::English, lang::Lang::Russian}) add(stop.told.to_string(lang));
  if (stop.file) add(stop.file->string());
  std::string_view reason(stop.reason);
  // The reason is wrapped line by line, so its own line breaks are kept, empty lines in the middle
  // included. A newline at its very end adds no empty line, because nothing is left of the view
  // after it.
  while (!reason.empty()) {
    const auto end = reason.find('\n');
    add(reason.substr(0, end));
    if (end == std::string_view::npos) break;
    reason.remove_prefix(end + 1);
  }
  return text;
}

void tell_stop_in_a_window(const utils::Stop& stop) {
  gui::hide_this_threads_window();
  std::string text = stop_text(stop);
  if (text.size() > kStopTextLimit) text.resize(kStopTextLimit);
  auto program = shared::platform::current_executable();
  if (!program) {
    STOP_LOG.error("Failed to show that the launcher stops:\n{}", program.error().detailed());
    return;
  }
  auto shown = shared::platform::spawn(
      {.program = program->string(), .env = {{std::string(STOP_MESSAGE_VARIABLE), std::move(text)}}});
  if (shown) {
    // A process that could not be started and one whose wait gave no good end both fall through to
    // the log record, which is then the remaining trace of the stop's message.
    if (auto ended = shown->wait(); ended) return;
  }
  STOP_LOG.error("Failed to show that the launcher stops:\n{}", shown ? "its message ended abnormally"
                                                                      : shown.error().detailed());
}

int show_stop_message(std::string text) {
  // The message lasts while the launcher that stops waits for it.
  shared::platform::end_with_parent();
  // No log file: this process writes nothing; its records go to standard error.
  shared::platform::ProcessEnvironment env;
  shared::logs::set_filter(shared::logs::Filter::parse(env.get("SPDLOG_LEVEL").value_or("")));
  auto echo = shared::logs::add_listener([](const shared::logs::Record& r) {
    std::fprintf(stderr, "%s - %s\n", std::string(shared::logs::level_name(r.level)).c_str(), r.message.c_str());
  });
  if (auto shown = show_message(std::move(text), kStopWidth); !shown) {
    STOP_LOG.error("Failed to show that the launcher stops:\n{}", shown.error().detailed());
    return 1;
  }
  return 0;
}

void MessageWindow::frame() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  ImGui::Begin("##message", nullptr, flags);
  const std::string& text = text_;
  // `start` walks over the text line by line in the loop below; the count of lines comes first
  // because the block's height must be known before the first line is placed.
  std::size_t start = 0;
  int lines = 1;
  for (char c : text) lines += c == '\n';
  const float height =
      ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(lines) + (button_ ? ImGui::GetFrameHeight() : 0.0f);
  const float available = ImGui::GetContentRegionAvail().y;
  // A block taller than the window starts at the top instead of being moved up out of sight.
  if (height < available) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (available - height) / 2);
  // `<=` lets a text that ends in a newline draw its last, empty line too, which agrees with the
  // count of lines above.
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
  // Two lines with a button give 70 + 20 * 2 = 110 points of height, without a button 80.
  gui::WindowOptions options{.title = std::string(build_config::display_name), .width = width,
                             .height = (button ? 70 : 40) + 20 * lines, .resizable = false};
  return utils::add_icon(std::move(options));
}

}  // namespace

shared::Result<void> show_message(std::string text, int width) {
  // The options are worked out from `text` before the window's factory moves it away. The factory
  // may hold `text` by reference because it runs inside `run_window`, and it can serve one call
  // only.
  return gui::run_window(message_options(text, width, true),
                         [&text](gui::WindowContext) -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
                           return std::unique_ptr<gui::FrameHandler>(std::make_unique<MessageWindow>(std::move(text)));
                         });
}

shared::Result<void> MessageWhile::show(std::string text, int width) {
  {
    // This lock has its own scope because the factory below takes the same mutex during
    // `run_window`: held on, it would deadlock, and `end` could not get in while the window is
    // open.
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
  // Forgotten under the lock, so that an `end` that comes after the window has closed does not
  // reach for it.
  window_.reset();
  return shown;
}

void MessageWhile::end() {
  // Flag and window change under one lock, so `end` cannot slip between them: either the window is
  // known here and is closed, or the factory finds `ended_` set. The flag is not taken back, so an
  // object serves one wait.
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (window_) window_->close();
}

shared::Result<void> show_already_running() { return show_message(already_running_text(), 360); }

}  // namespace launcher::app

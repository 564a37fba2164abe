// The short messages of a launcher that does not go on to its windows:
// another one runs on its folder and does not answer, or it has to stop (its
// lock file, its log or its configuration cannot be opened, read or
// written, a folder it needs cannot be made); and the one shown while a
// start waits for the launcher that holds its folder to reach its window.
// The text in every language (the configuration may not be read, so no
// language is chosen), and a button that ends the window.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "gui/window.hpp"
#include "lang.hpp"
#include "utils/fatal.hpp"

namespace launcher::app {

// The message's lines, one per interface language, English first.
std::string already_running_text();
// The lines of the message about a file the start cannot open (its lock
// file, its log): `message` once per interface language, then the file and
// the reason it cannot be opened.
std::string file_unusable_text(const lang::LangMessage& message, const std::filesystem::path& file,
                               std::string_view reason);

// The lines of the message shown while a start waits: one per interface language.
std::string launcher_starting_text();

// The lines of a stop's message: what happened once per interface language,
// the file or folder, the reason; a line too long for the window is broken
// (at a "/" or a blank where it has one).
std::string stop_text(const utils::Stop& stop);

// A stop is told by a process of this program that shows its message: this
// one may be anywhere (a worker thread, the middle of a frame), the message
// is a window of its own. The process it starts has the text in this
// variable and shows it (`show_stop_message`) instead of starting.
inline constexpr std::string_view STOP_MESSAGE_VARIABLE = "BRELVIX_STOP_MESSAGE";
// The teller of `utils::tell_stops_by`: hides this thread's window, if any,
// and waits until the message has been closed.
void tell_stop_in_a_window(const utils::Stop& stop);
// What the process started for a stop does: shows `text` (its log records
// go to standard error only) and returns its exit status.
int show_stop_message(std::string text);

// The state of a message window: it draws the text's lines, each centred,
// and the button (when it has one), and wants to close once the button was
// pressed.
class MessageWindow final : public gui::FrameHandler {
 public:
  explicit MessageWindow(std::string text, bool button = true) : text_(std::move(text)), button_(button) {}
  void frame() override;
  bool wants_close() override { return closed_; }

 private:
  std::string text_;
  bool button_;
  bool closed_ = false;
};

// A message without a button that lasts while something else happens:
// `show` (GUI thread) draws it until `end` is called from any thread (an
// `end` before `show` makes `show` return at once), or until the window's
// controls close it.
class MessageWhile {
 public:
  shared::Result<void> show(std::string text, int width);
  void end();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::optional<gui::WindowContext> window_;
};

// Opens a message window ("Brelvix Launcher", `width` points wide and as
// tall as the text's lines need) and returns when it closes.
shared::Result<void> show_message(std::string text, int width);
// The already-running message (360 x 110).
shared::Result<void> show_already_running();

}  // namespace launcher::app

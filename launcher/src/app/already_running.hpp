// The short messages of a launcher that does not go on to its windows:
// another one runs on its folder and does not answer, or its lock file or its
// log cannot be opened. The text in every language (the configuration may not be read,
// so no language is chosen), and a button that ends the window.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "gui/window.hpp"
#include "lang.hpp"

namespace launcher::app {

// The message's lines, one per interface language, English first.
std::string already_running_text();
// The lines of the message about a file the start cannot open (its lock
// file, its log): `message` once per interface language, then the file and
// the reason it cannot be opened.
std::string file_unusable_text(const lang::LangMessage& message, const std::filesystem::path& file,
                               std::string_view reason);

// The state of a message window: it draws the text's lines, each centred,
// and the button, and wants to close once the button was pressed.
class MessageWindow final : public gui::FrameHandler {
 public:
  explicit MessageWindow(std::string text) : text_(std::move(text)) {}
  void frame() override;
  bool wants_close() override { return closed_; }

 private:
  std::string text_;
  bool closed_ = false;
};

// Opens a message window ("Brelvix Launcher", `width` points wide and as
// tall as the text's lines need) and returns when it closes.
shared::Result<void> show_message(std::string text, int width);
// The already-running message (360 x 110).
shared::Result<void> show_already_running();

}  // namespace launcher::app

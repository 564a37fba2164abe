// The short message of a launcher that finds another one running on its data
// folder which does not answer: the text in every language (the
// configuration is not read, so no language is chosen), and a button that
// ends the window.
#pragma once

#include <string>

#include "error.hpp"
#include "gui/window.hpp"

namespace launcher::app {

// The message's lines, one per interface language, English first.
std::string already_running_text();

// The state of the message window: it draws the text and the button, and
// wants to close once the button was pressed.
class AlreadyRunningWindow final : public gui::FrameHandler {
 public:
  void frame() override;
  bool wants_close() override { return closed_; }

 private:
  bool closed_ = false;
};

// Opens the message window ("Brelvix Launcher", 360 x 110) and returns when
// it closes.
shared::Result<void> show_already_running();

}  // namespace launcher::app

// A hyperlink: the text in the link colour, underlined while hovered, with a
// hand cursor; a click hands the link to the opener.
#pragma once

#include <string>

#include "platform/desktop.hpp"

namespace launcher::gui {

// Draws `url` as a link; returns whether it was clicked in this frame. A click
// opens the link through `opener` (when given) only when `may_open` holds.
bool hyperlink(const std::string& url, shared::platform::Opener* opener, bool may_open = true);

}  // namespace launcher::gui

// A hyperlink: the text in the link colour, underlined while hovered, with a
// hand cursor; a click hands the link to the opener.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace launcher::gui {

// Draws `url` as a link, whole: broken into lines no wider than
// `wrap_width` points when it is wider (a width of 0 or less: one line); a
// link longer than `max_lines` such lines (when above 0) shows its first ones,
// the last ending in "…". Returns whether it was clicked in this frame. A
// click opens the link through `opener` (when given) only when `may_open` holds.
bool hyperlink(const std::string& url, shared::platform::Opener* opener, bool may_open = true, float wrap_width = 0,
               std::size_t max_lines = 0);

// Where `text` breaks to fit lines of `width` points in the current font:
// the lines, each as full as it can be, broken after a "/", "?", "&" or "="
// in its second half when there is one there, else after any character.
std::vector<std::string_view> link_lines(std::string_view text, float width);

}  // namespace launcher::gui

// One line of widgets placed from its right end towards its left (the
// toolkit has no right-to-left layout).
#pragma once

#include <string_view>

namespace launcher::gui {

// Places widgets on one line from its right end towards its left, the way
// the account row is laid out (the toolkit has no right-to-left layout).
class RightToLeftRow {
 public:
  // Starts at the cursor, over the whole available width.
  RightToLeftRow();
  // Puts the cursor where the next widget of `width` ends at the left edge of
  // the widgets placed so far (less the item spacing).
  void place(float width);
  // Like `place`, without moving the cursor: the left edge of the slot, for
  // `place_at` once the widgets left of it have been drawn. Drawing the row
  // from its left end keeps the keyboard's Tab order the reading order.
  float reserve(float width);
  // Puts the cursor at a slot's left edge (from `reserve`).
  void place_at(float x);
  // Puts the cursor at the row's left edge, for a widget that takes `remaining()`.
  void place_rest();
  // The width left of the widgets placed so far (less the item spacing).
  float remaining() const;
  // Width of a button with this label.
  static float button_width(std::string_view label);

 private:
  float left_;
  float right_;
  float y_;
  bool placed_ = false;
};

}  // namespace launcher::gui

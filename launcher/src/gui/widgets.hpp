// Widgets built on the toolkit's: texts that come from outside the program
// drawn whole, and items centred on their line.
//
// Every text these widgets show goes through `drawable` (glyphs.hpp), so
// that any character of it is drawn.
//
// The toolkit reads "##" in a label as the start of an identifier and hides
// the rest ("Pack ##beta" would show as "Pack "). Instance names, account
// names, versions from catalogs and paths therefore never go into a label:
// these widgets take the shown text apart from the identity, which is the
// caller's ID stack plus a fixed identifier.
//
//   ImGui::PushID(name.c_str());
//   if (gui::selectable(name, name == chosen)) chosen = name;
//   ImGui::PopID();
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace launcher::gui {

// A selectable entry showing `text` whole; true when clicked.
bool selectable(std::string_view text, bool selected);

// A combo box whose closed face shows `face` whole, in `color` (the style's
// text colour when none), `width` wide (the next item's width when none). True
// while it is open: the caller then adds the entries and calls ImGui::EndCombo.
bool combo(const char* id, std::string_view face, std::optional<ImU32> color = std::nullopt,
           std::optional<float> width = std::nullopt);

// The width a combo box `width` wide leaves its face's text (left of the arrow).
float combo_face_width(float width);
// `text` followed by `suffix`, the end of `text` replaced by an ellipsis as
// far as needed for the whole to fit in `width`; the suffix is always whole.
// The result is `drawable` already.
std::string fit_with_suffix(std::string_view text, std::string_view suffix, float width);
// `text` as it fits in `width`: whole, or its start replaced by an ellipsis
// as far as needed, so that its end (a path's file and folders) stays.
std::string fit_keeping_end(std::string_view text, float width);

// A single-line text field editing `text`. Enter never takes the keyboard
// from it (the toolkit's own fields let go of it on Enter, so the keys typed
// next would be lost): true when Enter was pressed in it in this frame, for
// the caller to do what the window's button does when that button is
// enabled; otherwise Enter does nothing and the next keys still edit it.
bool text_field(const char* id, std::string& text);

// Gives the next text field the keyboard focus when its window appears, so
// that typing goes there whether the window was opened by a click or a key.
void focus_when_appearing();

// Moves the cursor so that an item `width` wide is centred in the rest of the line.
void centre_next(float width);
// A line of text, shown whole and centred, in the current text colour.
void centred_text(std::string_view text);
// A button centred on its line; true when clicked.
bool centred_button(const std::string& label);

}  // namespace launcher::gui

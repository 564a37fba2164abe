// Where the windows that open over the main window appear: one table for all
// of them. Each window has a few places, none of which covers the row or
// bar whose controls the window belongs to; it opens at the first of them
// that no other of these windows open at that moment covers (or, when every
// one is covered, where the least of it is), so that windows open together
// stand apart in either language.
//
//   auto title = LangMessage::Settings{}.to_string(lang) + window_id(Overlay::Settings);
//   place_overlay(Overlay::Settings);
//   if (ImGui::Begin(title.c_str(), &open, flags)) { ... }
#pragma once

namespace launcher::app {

enum class Overlay {
  Settings,          // the bottom bar's gear
  InstanceSettings,  // the instance row's gear
  NewInstance,       // the instance row's "+"
  DeleteInstance,    // the instance row's "-"
  SyncOptions,       // the bottom bar's sync button, when the instance is in sync
  SyncProgress,      // a running sync
  JavaDownload,      // a running Java download (the launch panel)
  AddAccount,        // the account row's "+"
  SignIn,            // a sign-in's page link and QR code (the account row)
  Nickname,          // an offline account's nickname (the account row)
};

// The window's identity, appended to its title ("###settings_window"), so
// that it stays one window whatever the language.
const char* window_id(Overlay window);

// Sets the next window's position (call right before its ImGui::Begin).
// While the window appears and measures itself its place follows the table;
// once shown it stays where it is (the user may move it).
void place_overlay(Overlay window);

}  // namespace launcher::app

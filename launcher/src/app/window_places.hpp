// Where the windows that open over the main window appear: one table for all
// of them. Each window has a few places; each place keeps a row or bar of
// the main window clear (the one it stands above, below or beside), and none
// covers the row or bar whose controls the window belongs to. A window opens
// at the first of its places that no other of these windows open at that
// moment covers (or, when every one is covered, where the least of it is),
// so that windows open together stand apart in either language. One that
// grows after it was placed, and then reaches out of the main window or
// covers another of them or the controls its place keeps clear, is placed
// again.
//
//   auto title = LangMessage::Settings{}.to_string(lang) + window_id(Overlay::Settings);
//   place_overlay(Overlay::Settings);
//   if (ImGui::Begin(title.c_str(), &open, flags)) { ... }
#pragma once

#include <imgui.h>

namespace launcher::app {

// The main window's rows and bars that the windows over it keep clear.
enum class Controls { InstanceRow, AccountRow, LaunchPanel, BottomBar };

// Tells the table where `controls` were drawn in this frame (called in the
// window that holds them, after drawing them); the windows placed afterwards
// keep to that. Until then the table's own figures stand in.
void note_controls(Controls controls, ImVec2 min, ImVec2 max);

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

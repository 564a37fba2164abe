// The content of the add-account window: a back-end type, that back-end's
// settings, and "Add and authenticate".
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/auth_state.hpp"

namespace launcher::app {

using lang::LangMessage;

namespace {

// A label and a single-line text field on one row.
void field_row(const char* label, const char* id, std::string& value, ImGuiInputTextFlags flags = 0) {
  // Moves the text down by the frame padding, so the label lines up with the taller input box
  // beside it.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::SameLine();
  ImGui::InputText(id, &value, flags);
}

}  // namespace

// Draws only the rows of the list, so it has to run between BeginCombo and EndCombo.
void AuthState::type_combo(lang::Lang lang) {
  for (std::uint8_t type : {kTypeMicrosoft, kTypeElyBy, kTypeTelegram, kTypeOffline}) {
    const bool selected = add_account_type == type;
    // Selectable also reports a click on the current row, which changes nothing here.
    if (ImGui::Selectable(get_type_display_name(lang, type).c_str(), selected) && !selected) add_account_type = type;
  }
}

void AuthState::add_account_window(lang::Lang lang, config::Config& config, shared::runtime::Runtime& runtime,
                                   const gui::WindowContext& context) {
  ImGui::TextUnformatted(LangMessage::SelectAccount{}.to_string(lang).c_str());
  // The preview is drawn before the list can change the type: a new choice shows here one frame
  // later, while the switch below follows it at once.
  if (ImGui::BeginCombo("##account_type", get_type_display_name(lang, add_account_type).c_str())) {
    type_combo(lang);
    // ImGui allows EndCombo only after a BeginCombo that returned true.
    ImGui::EndCombo();
  }
  switch (add_account_type) {
    case kTypeElyBy:
      field_row("Client ID:", "##elyby_client_id", elyby_client_id);
      field_row("Client Secret:", "##elyby_client_secret", elyby_client_secret, ImGuiInputTextFlags_Password);
      break;
    case kTypeTelegram: field_row("Auth Base URL:", "##telegram_auth_base_url", telegram_auth_base_url); break;
    default: break;
  }
  // True only in the frame of the click, after the fields above have taken that frame's edits.
  if (ImGui::Button(LangMessage::AddAndAuthenticate{}.to_string(lang).c_str())) {
    press_add_and_authenticate(config, runtime, context);
  }
}

}  // namespace launcher::app

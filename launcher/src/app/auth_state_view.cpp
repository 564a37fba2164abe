// The account row and the authorisation and offline-nickname windows.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "app/auth_state.hpp"
#include "app/window_places.hpp"
#include "auth/base.hpp"
#include "auth/oauth.hpp"
#include "gui/glyphs.hpp"
#include "gui/hyperlink.hpp"
#include "gui/style.hpp"
#include "gui/widgets.hpp"
#include "runtime/runtime.hpp"

namespace launcher::app {

using lang::LangMessage;

namespace {

constexpr float kAuthorizeTextSize = 20.0f;
constexpr float kAuthorizeButtonHeight = 50.0f;
constexpr float kNicknameFieldWidth = 160.0f;


// Both the authorisation and the nickname window are titled
// "Authorization": their identities come apart from the title.
std::string window_title(const LangMessage& title, lang::Lang lang, Overlay window) {
  return title.to_string(lang) + window_id(window);
}


}  // namespace

// ---- the row ----

AuthState::RowButtons AuthState::reserve_buttons(RightToLeftRow& row) {
  RowButtons slots;
  slots.remove_x = row.reserve(RightToLeftRow::button_width("-"));
  slots.add_x = row.reserve(RightToLeftRow::button_width("+"));
  return slots;
}

void AuthState::render_buttons(RightToLeftRow& row, const RowButtons& slots, config::Config& config,
                               shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                               const std::optional<AuthBackend>& required) {
  // Drawn after the drop-down left of them, so that Tab goes in reading order.
  row.place_at(slots.add_x);
  if (ImGui::Button("+")) press_add(config, runtime, context, required);
  row.place_at(slots.remove_x);
  ImGui::BeginDisabled(!effective_profile(config, required));
  if (ImGui::Button("-")) press_remove(config, runtime, context, required);
  ImGui::EndDisabled();
}

void AuthState::render_authorize_button(bool enabled, const AuthBackend& backend, lang::Lang lang,
                                        config::Config& config, const gui::WindowContext& context,
                                        shared::runtime::Runtime& runtime) {
  const std::string text = authorize_button_text(backend, lang);
  ImGui::BeginDisabled(!enabled);
  ImGui::SetWindowFontScale(kAuthorizeTextSize / gui::kFontSize);
  const bool clicked = ImGui::Button(text.c_str(), ImVec2(-FLT_MIN, kAuthorizeButtonHeight));
  ImGui::SetWindowFontScale(1.0f);
  ImGui::EndDisabled();
  if (clicked && enabled) press_authorize(backend, config, runtime, context);
}

void AuthState::render_ui(shared::runtime::Runtime& runtime, config::Config& config,
                          const std::optional<AuthBackend>& required, const gui::WindowContext& context) {
  const lang::Lang lang = config.lang;

  // The profile as the frame begins; a required back-end with accounts and
  // no profile gets its first account, which the next frame notices.
  const std::optional<config::AuthProfile> first = effective_profile(config, required);
  bool chosen_now = false;
  if (!first && required) {
    const auto names = auth_storage.get_id_nicknames(required->get_id());
    if (!names.empty()) {
      config.set_selected_auth_profile({.auth_backend_id = required->get_id(), .username = names[0]});
      chosen_now = true;
    }
  }
  const bool selection_changed = first != last_auth_profile || config.selected_instance_name != last_instance_;
  // Why a sign-in failed is told for the selection it was made for.
  if (selection_changed || chosen_now) login_failure.reset();
  if (!chosen_now && (recheck_ || authorisation_ran_out(config, required) || selection_changed)) {
    recheck_ = false;
    // The player picked another account of the same instance while a new
    // sign-in ran: the pick wins, and the picked account is checked.
    const bool picked = first && first != last_auth_profile && config.selected_instance_name == last_instance_;
    if (picked && new_sign_in_running()) drop_login(runtime, context);
    on_instance_changed(config, runtime, context, required);
    last_auth_profile = first;
    last_instance_ = config.selected_instance_name;
  }

  const bool dark = gui::is_dark_style();
  const std::optional<config::AuthProfile> selected = effective_profile(config, required);
  const bool instance_selected = config.selected_instance_name.has_value();
  const ColoredText face = selected ? get_combobox_text(selected->username, auth_status, lang, dark)
                                    : ColoredText{LangMessage::SelectAccount{}.to_string(lang), select_account_color(dark)};

  switch (row_form(required)) {
    case AccountRowForm::AllAccounts: {
      RightToLeftRow row;
      const RowButtons buttons = reserve_buttons(row);
      const auto all = auth_storage.get_all_entries();  // ordered by id, then username, byte by byte
      std::optional<std::pair<std::string, std::string>> working;
      if (selected) working.emplace(selected->auth_backend_id, selected->username);
      row.place_rest();
      if (gui::colored_combo("##accounts", row.remaining(), face)) {
        if (instance_selected) {
          int index = 0;
          for (const auto& entry : all) {
            const auto& [id, username] = entry;
            const std::string label = fmt::format("{} ({} #{})", username,
                                                  auth::get_auth_provider(AuthBackend::from_id(id))->get_name(),
                                                  backend_tag(id));
            const bool is_selected = working == entry;
            ImGui::PushID(index++);
            if (gui::selectable(label, is_selected) && !is_selected) working = entry;
            ImGui::PopID();
          }
        }
        ImGui::EndCombo();
      }
      if (working && (!selected || working->first != selected->auth_backend_id ||
                      working->second != selected->username)) {
        config.set_selected_auth_profile({.auth_backend_id = working->first, .username = working->second});
      }
      render_buttons(row, buttons, config, runtime, context, required);
      break;
    }
    case AccountRowForm::BackendAccounts: {
      RightToLeftRow row;
      const RowButtons buttons = reserve_buttons(row);
      const auto names = auth_storage.get_id_nicknames(required->get_id());  // ascending byte order
      std::optional<std::string> working;
      if (selected) working = selected->username;
      row.place_rest();
      if (gui::colored_combo("##backend_accounts", row.remaining(), face)) {
        if (instance_selected) {
          int index = 0;
          for (const auto& name : names) {
            const bool is_selected = working == name;
            ImGui::PushID(index++);
            if (gui::selectable(name, is_selected) && !is_selected) working = name;
            ImGui::PopID();
          }
        }
        ImGui::EndCombo();
      }
      if (working && (!selected || *working != selected->username)) {
        config.set_selected_auth_profile({.auth_backend_id = required->get_id(), .username = *working});
      }
      render_buttons(row, buttons, config, runtime, context, required);
      break;
    }
    case AccountRowForm::AuthorizeButton: {
      const bool enabled = !auth_task.has_value();
      ImGui::BeginDisabled(!enabled);
      render_authorize_button(enabled, *required, lang, config, context, runtime);
      ImGui::EndDisabled();
      break;
    }
  }
  // Why the last sign-in failed, in the colour of a failed account's label.
  if (const LangMessage* reason = shown_login_failure(config, required)) {
    gui::colored_text({reason->to_string(lang), dark ? Rgba{255, 0, 0, 255} : Rgba{128, 0, 0, 255}});
  }

  if (add_account_open) {
    const std::string title = window_title(LangMessage::AddAccount{}, lang, Overlay::AddAccount);
    place_overlay(Overlay::AddAccount);
    if (ImGui::Begin(title.c_str(), &add_account_open, ImGuiWindowFlags_AlwaysAutoResize)) {
      add_account_window(lang, config, runtime, context);
    }
    ImGui::End();
  }

  if (auto message = runtime.block_on(auth_message_provider->get_message())) {
    render_auth_window(*message, lang, config, runtime, context, required);
  }

  if (runtime.block_on(auth_message_provider->is_offline_nickname_requested())) {
    bool open = true;
    const std::string title = window_title(LangMessage::Authorization{}, lang, Overlay::Nickname);
    place_overlay(Overlay::Nickname);
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) {
      const std::string label = LangMessage::EnterNickname{}.to_string(lang);
      const std::string button = LangMessage::AddAccount{}.to_string(lang);
      const ImGuiStyle& style = ImGui::GetStyle();
      const float row_width = ImGui::CalcTextSize(label.c_str()).x + style.ItemSpacing.x + kNicknameFieldWidth;
      const float button_width = RightToLeftRow::button_width(button);
      const float width = std::max({ImGui::GetContentRegionAvail().x, row_width, button_width});
      const float left = ImGui::GetCursorPosX();

      ImGui::SetCursorPosX(left + (width - row_width) / 2);
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(label.c_str());
      ImGui::SameLine();
      ImGui::SetNextItemWidth(kNicknameFieldWidth);
      gui::focus_when_appearing();
      // Enter in the field does what the button does, when it is enabled.
      const bool entered = gui::text_field("##nickname", offline_nickname);

      ImGui::SetCursorPosX(left + (width - button_width) / 2);
      ImGui::BeginDisabled(!is_valid_nickname(offline_nickname));
      if ((ImGui::Button(button.c_str()) || entered) && is_valid_nickname(offline_nickname)) {
        submit_offline_nickname(runtime);
      }
      ImGui::EndDisabled();
    }
    ImGui::End();
    if (!open) cancel_login(config, runtime, context, required);
  }
}

// ---- the authorisation window ----

namespace {

// The authorisation window's text column: as wide as the instructions' longest
// line (so that a code in them stays on its line) and wider (in these steps)
// until the instructions and the link take at most this many lines, so that
// the window stands whole above the account row even with a long link.
constexpr float kSignInTextWidths[] = {260, 300, 340, 380, 420, 460, 500};
constexpr int kSignInTextLines = 6;
// A link longer than this (no sign-in service sends one) shows its start; "Copy link" gives it whole.
constexpr std::size_t kSignInLinkLines = 8;

float sign_in_text_width(const std::string& text, const std::string& link) {
  const float line = ImGui::GetTextLineHeight();
  const float longest = ImGui::CalcTextSize(text.c_str()).x;
  for (float width : kSignInTextWidths) {
    if (width < longest && width != kSignInTextWidths[std::size(kSignInTextWidths) - 1]) continue;
    const float text_lines = std::round(ImGui::CalcTextSize(text.c_str(), nullptr, false, width).y / line);
    if (text_lines + static_cast<float>(gui::link_lines(link, width).size()) <= kSignInTextLines) return width;
  }
  return kSignInTextWidths[std::size(kSignInTextWidths) - 1];
}

}  // namespace

void AuthState::render_auth_window(const LangMessage& message, lang::Lang lang, config::Config& config,
                                   shared::runtime::Runtime& runtime, const gui::WindowContext& context,
                                   const std::optional<AuthBackend>& required) {
  std::string url;
  if (const auto* m = message.get_if<LangMessage::AuthMessage>()) url = m->url;
  if (const auto* m = message.get_if<LangMessage::DeviceAuthMessage>()) url = m->url;

  const std::string title = window_title(LangMessage::Authorization{}, lang, Overlay::SignIn);
  place_overlay(Overlay::SignIn);
  bool cancelled = false;
  // Sized to what it shows, so that every sign-in's link is drawn whole.
  if (ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    // The instructions, the link (opened only when it is an https address)
    // broken into lines, and the buttons; the link's QR code for a phone
    // beside them, as tall as they are.
    const std::string text = message.to_string(lang);
    const std::string link = gui::drawable(url);
    const float width = sign_in_text_width(text, link);
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    gui::hyperlink(url, opener_.get(), auth::oauth::is_openable_link(url, false), width, kSignInLinkLines);
    ImGui::Dummy(ImVec2(width, 0));
    if (ImGui::Button(LangMessage::CopyLink{}.to_string(lang).c_str())) ImGui::SetClipboardText(url.c_str());
    ImGui::SameLine();
    cancelled = ImGui::Button(LangMessage::Cancel{}.to_string(lang).c_str());
    ImGui::EndGroup();
    const float column = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    auth_qr.show(url, column);
  }
  ImGui::End();
  if (cancelled) cancel_login(config, runtime, context, required);
}

}  // namespace launcher::app

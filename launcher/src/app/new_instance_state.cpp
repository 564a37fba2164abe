#include "app/new_instance_state.hpp"

#include <imgui.h>

namespace launcher::app {

using lang::LangMessage;

std::optional<std::string> NewInstanceState::render_delete_instance_body(lang::Lang lang,
                                                                         const std::vector<std::string>& local_names,
                                                                         config::Config& config) {
  ImGui::TextUnformatted(LangMessage::SelectInstanceToDelete{}.to_string(lang).c_str());
  auto shown = instance_to_delete.empty() ? LangMessage::NotSelected{}.to_string(lang) : instance_to_delete;
  if (ImGui::BeginCombo("##instance_to_delete", shown.c_str())) {
    for (const auto& name : local_names) {
      ImGui::PushID(name.c_str());
      if (ImGui::Selectable(name.c_str(), name == instance_to_delete)) instance_to_delete = name;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  auto confirm = LangMessage::ConfirmDelete{}.to_string(lang) + "##confirm_delete";
  ImGui::Checkbox(confirm.c_str(), &delete_confirmed);
  ImGui::BeginDisabled(instance_to_delete.empty() || !delete_confirmed);
  auto label = LangMessage::Delete{}.to_string(lang) + "##delete_instance";
  bool pressed = ImGui::Button(label.c_str());
  ImGui::EndDisabled();
  if (!pressed) return std::nullopt;
  std::string name = instance_to_delete;
  instance_to_delete.clear();
  delete_confirmed = false;
  config.selected_instance_name.reset();
  return name;
}

}  // namespace launcher::app

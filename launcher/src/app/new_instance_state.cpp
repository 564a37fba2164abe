/*
 * Draws the bodies of the new-instance and delete-instance windows with ImGui and keeps their
 * choices in one state object that outlives the frames. Each frame, finished background fetches
 * are first turned into catalog states, then the new-instance body walks down its steps and
 * returns early at the first one that cannot be shown yet. Later steps therefore rely on what
 * earlier ones established, such as a loaded manifest. Starting a fetch or a creation goes through
 * callbacks supplied by the owner, and a deletion is only reported back as a name, so nothing here
 * touches files or the network itself.
 */
#include "app/new_instance_state.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "gui/colors.hpp"
#include "gui/widgets.hpp"
#include "logs.hpp"
#include "utils/network.hpp"

namespace launcher::app {

using lang::LangMessage;
namespace forge = shared::loader_generator::forge;

namespace {

constexpr shared::logs::Target LOG{"launcher::app::new_instance_state"};

// Moves a finished task's outcome into the catalog's state, and leaves the state alone while there
// is no result. The four outcomes map to Loading, Offline, Error and Loaded, which is what
// catalog_status later switches on.
template <class T>
void take_result(std::optional<BackgroundTask<shared::Result<T>>>& task, NewInstanceMetadataState<T>& metadata) {
  auto result = poll_task(task);
  if (!result) return;
  using State = NewInstanceMetadataState<T>;
  // A cancelled fetch is no failure, so it goes back to the initial state. With no task running,
  // catalog_status then draws neither a text nor a Retry button.
  if (result->is_cancelled()) {
    metadata.state = typename State::Loading{};
  } else if (auto& value = result->finished()->value; !value) {
    // A missing connection is an expected condition with its own message, so it is kept out of the
    // log; other errors are logged in detail because the window shows only a general text.
    if (shared::utils::is_connect_error(value.error())) {
      metadata.state = typename State::Offline{};
    } else {
      LOG.error("Error getting metadata:\n{}", value.error().detailed());
      metadata.state = typename State::Error{};
    }
  } else {
    typename State::Loaded loaded{std::move(*value)};
    metadata.state = std::move(loaded);
  }
}

// Step 2 and 4 of the window: the status of a catalog with its Retry
// button. True when the catalog is loaded.
template <class T, class Retry>
bool catalog_status(lang::Lang lang, const NewInstanceMetadataState<T>& metadata, bool has_task, const char* id,
                    Retry&& retry) {
  using State = NewInstanceMetadataState<T>;
  if (std::holds_alternative<typename State::Loaded>(metadata.state)) return true;
  bool failed = false;
  if (std::holds_alternative<typename State::Loading>(metadata.state)) {
    // Loading without a task means that nothing has been started, so claiming progress would be
    // wrong. The function still returns false, which keeps the caller from reading a catalog that
    // is not there.
    if (has_task) ImGui::TextUnformatted(LangMessage::LoadingMetadata{}.to_string(lang).c_str());
  } else if (std::holds_alternative<typename State::Offline>(metadata.state)) {
    ImGui::TextUnformatted(LangMessage::MetadataErrorOffline{}.to_string(lang).c_str());
    failed = true;
  } else {
    ImGui::TextUnformatted(LangMessage::MetadataFetchError{}.to_string(lang).c_str());
    failed = true;
  }
  if (failed) {
    // ImGui hides what follows "##" but includes it in the widget's id, so the Retry buttons of
    // the two catalogs stay distinct although their visible text is the same.
    auto label = LangMessage::Retry{}.to_string(lang) + "##" + id;
    if (ImGui::Button(label.c_str())) retry();
  }
  return false;
}

}  // namespace

void NewInstanceState::take_catalog_results() {
  take_result(all_versions_task, all_versions_metadata);
  // Asked before the take, since polling hands the result over and the task can no longer be asked
  // afterwards.
  const bool had_per_version = per_version_task && per_version_task->has_result();
  take_result(per_version_task, per_version_metadata);
  // Runs for a failed or cancelled fetch too. The loader falls back to the one choice that needs
  // no loader list, so a selection never carries over from a previous list.
  if (had_per_version) loader = "Vanilla";
}

// Fabric's list comes from the per-version catalog, which was fetched for one game version, while
// the Forge and NeoForge lists are filtered here out of catalogs covering many versions. A catalog
// that is not loaded simply gives an empty list.
std::vector<std::pair<std::string, std::vector<std::string>>> NewInstanceState::loader_version_lists() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  std::vector<std::string> fabric;
  if (const auto* per = per_version_metadata.loaded()) fabric = per->fabric_versions.loader_versions();
  std::vector<std::string> forge_list;
  std::vector<std::string> neoforge_list;
  if (const auto* all = all_versions_metadata.loaded()) {
    forge_list = forge::forge_versions_newest_first_step(all->forge_maven_metadata, game_version);
    neoforge_list = all->neoforge_maven_metadata.get_matching_versions(game_version);
  }
  lists.emplace_back("Fabric", std::move(fabric));
  lists.emplace_back("Forge", std::move(forge_list));
  lists.emplace_back("NeoForge", std::move(neoforge_list));
  return lists;
}

void NewInstanceState::render_new_instance_body(lang::Lang lang, const std::vector<std::string>& existing_names,
                                                const NewInstanceActions& actions) {
  // 1. The name.
  ImGui::TextUnformatted(LangMessage::NewInstanceName{}.to_string(lang).c_str());
  ImGui::SameLine();
  gui::focus_when_appearing();
  // Enter in the field does what Create does, when the window offers it.
  const bool entered = ImGui::InputText("##new_instance_name", &instance_name, ImGuiInputTextFlags_EnterReturnsTrue);

  // 2. The catalogs.
  auto retry_all = [&] { all_versions_task = actions.fetch_all_metadata(); };
  // Past this line the catalog is loaded, which makes the dereference below valid. Retry replaces
  // only the task; the state changes when take_catalog_results takes the new result.
  if (!catalog_status(lang, all_versions_metadata, all_versions_task.has_value(), "retry_catalogs", retry_all)) return;
  const AllVersionsMetadata& all = *all_versions_metadata.loaded();

  // 3. The game version.
  ImGui::TextUnformatted(LangMessage::GameVersion{}.to_string(lang).c_str());
  ImGui::SameLine();
  if (gui::combo("##game_version", game_version)) {
    // The pick is held back until the combo is closed, so game_version keeps its value while the
    // rows are still being compared with it.
    std::optional<std::string> chosen;
    for (const auto& v : all.version_manifest.versions) {
      const std::string& name = v.get_name();
      ImGui::PushID(&v);
      // Clicking the version already selected counts as no choice, so it neither starts another
      // fetch nor resets the loader.
      if (gui::selectable(name, name == game_version) && name != game_version) chosen = name;
      ImGui::PopID();
    }
    ImGui::EndCombo();
    if (chosen) {
      game_version = *chosen;
      per_version_task = actions.fetch_per_version(game_version);
      // Drops the catalog of the previous game version at once. Otherwise step 4 would pass in
      // this same frame and offer the old version's Fabric builds for the new version.
      per_version_metadata.state = NewInstanceMetadataState<PerVersionMetadata>::Loading{};
      loader = "Vanilla";
      // An empty loader version is the signal for step 7 to choose a default again.
      loader_version.clear();
    }
  }

  // 4. The per-version catalog.
  auto retry_per = [&] { per_version_task = actions.fetch_per_version(game_version); };
  if (!catalog_status(lang, per_version_metadata, per_version_task.has_value(), "retry_per_version", retry_per)) return;

  // 5. and 6. The loader.
  const auto lists = loader_version_lists();
  ImGui::TextUnformatted(LangMessage::Loader{}.to_string(lang).c_str());
  ImGui::SameLine();
  if (ImGui::BeginCombo("##loader", loader.c_str())) {
    std::optional<std::string> chosen;
    if (ImGui::Selectable("Vanilla", loader == "Vanilla") && loader != "Vanilla") chosen = "Vanilla";
    for (const auto& [name, list] : lists) {
      // A loader without builds for this game version is not offered, whereas Vanilla always is.
      if (list.empty()) continue;
      if (ImGui::Selectable(name.c_str(), loader == name) && loader != name) chosen = name;
    }
    ImGui::EndCombo();
    if (chosen) {
      loader = *chosen;
      loader_version.clear();
    }
  }

  // 7. The loader version.
  const std::vector<std::string>* list = nullptr;
  for (const auto& [name, l] : lists) {
    if (name == loader) list = &l;
  }
  if (list) {
    std::optional<std::string> recommended;
    std::optional<std::string> latest;
    if (loader == "Forge") {
      // A promotion names the build without the "-<game version>" some lists
      // put after it; the row the list has is the one chosen and labelled.
      auto as_listed = [&](std::optional<std::string> promoted) {
        if (!promoted) return promoted;
        auto listed = all.forge_maven_metadata.listed_version(game_version, *promoted);
        // A promotion without a matching row is kept as it stands, so it can still become the
        // default although no row of the combo is then highlighted.
        return listed ? listed : promoted;
      };
      recommended = as_listed(all.forge_promotions.get_latest_version(game_version, "recommended"));
      latest = as_listed(all.forge_promotions.get_latest_version(game_version, "latest"));
    }
    // Fills in a default only when nothing is chosen, so a user's pick survives later frames. With
    // 47.2.0 recommended and 47.3.0 latest, the default is 47.2.0; without promotions, as for
    // Fabric and NeoForge, it is the first row.
    if (loader_version.empty()) {
      if (recommended) {
        loader_version = *recommended;
      } else if (latest) {
        loader_version = *latest;
      } else if (!list->empty()) {
        loader_version = list->front();
      }
    }
    ImGui::TextUnformatted(LangMessage::LoaderVersion{}.to_string(lang).c_str());
    ImGui::SameLine();
    if (gui::combo("##loader_version", loader_version)) {
      for (const auto& v : *list) {
        std::string shown = v;
        // An absent promotion equals no row. A build that is both latest and recommended is
        // labelled as latest only, and the label never enters loader_version, which takes the bare
        // text.
        if (latest == v) {
          shown += " (latest)";
        } else if (recommended == v) {
          shown += " (recommended)";
        }
        ImGui::PushID(&v);
        if (gui::selectable(shown, v == loader_version)) loader_version = v;
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  }

  // 8. to 10. What the name and loader allow.
  if (instance_name.empty()) return;
  // Catches a loader that is neither Vanilla nor in the lists, for example the empty text a fresh
  // state starts with.
  if (loader != "Vanilla" && !list) return;
  const bool exists = std::find(existing_names.begin(), existing_names.end(), instance_name) != existing_names.end();
  if (exists) {
    ImGui::TextUnformatted(LangMessage::InstanceNameExists{}.to_string(lang).c_str());
    return;
  }
  // Also the names of the launcher's own folders below instances/.
  if (!is_valid_instance_name(instance_name)) {
    ImGui::TextUnformatted(LangMessage::InvalidInstanceName{}.to_string(lang).c_str());
    return;
  }

  // 11. Create, or the running creation.
  if (create_task) {
    ImGui::TextUnformatted(LangMessage::CreatingInstance{}.to_string(lang).c_str());
    auto cancel = LangMessage::Cancel{}.to_string(lang) + "##cancel_create";
    // Dropping the task cancels the creation, and the next frame offers Create again.
    if (ImGui::Button(cancel.c_str())) create_task.reset();
  } else {
    auto create = LangMessage::CreateInstance{}.to_string(lang) + "##create_instance";
    // Enter is honoured only here, so it does nothing when an earlier check has returned or while
    // a creation is running.
    if (ImGui::Button(create.c_str()) || entered) {
      // A snapshot of the form. The failure texts below name these values, so they stay correct
      // when the user changes the selection afterwards.
      create_params = NewInstanceParams{game_version, loader, loader_version, instance_name};
      create_task = actions.create(create_params, all.version_manifest.versions);
    }
    if (create_status == CreateStatus::Offline) {
      ImGui::TextUnformatted(LangMessage::InstanceGenerateErrorOffline{}.to_string(lang).c_str());
    } else if (create_status == CreateStatus::Error) {
      ImGui::TextUnformatted(LangMessage::InstanceGenerateError{}.to_string(lang).c_str());
    } else if (create_status == CreateStatus::TooOld) {
      const auto& p = create_params;
      const LangMessage too_old = LangMessage::LoaderBuildTooOld{p.loader, p.loader_version, p.game_version};
      ImGui::TextUnformatted(too_old.to_string(lang).c_str());
    } else if (create_status == CreateStatus::NotFound) {
      const auto& p = create_params;
      const LangMessage not_found = LangMessage::LoaderBuildNotFound{p.loader, p.loader_version, p.game_version};
      ImGui::TextUnformatted(not_found.to_string(lang).c_str());
    }
  }

  // 12.
  if (create_task && (loader == "Forge" || loader == "NeoForge")) {
    ImGui::TextUnformatted(LangMessage::LongTimeWarning{}.to_string(lang).c_str());
  }
}

std::optional<std::string> NewInstanceState::render_delete_instance_body(lang::Lang lang,
                                                                         const std::vector<std::string>& local_names,
                                                                         const std::set<std::string>& running) {
  ImGui::TextUnformatted(LangMessage::SelectInstanceToDelete{}.to_string(lang).c_str());
  // An instance whose game runs reads "<name> (Running...)" and cannot be deleted.
  auto shown_name = [&](const std::string& name) {
    return running.contains(name) ? name + " (" + LangMessage::Running{}.to_string(lang) + ")" : name;
  };
  // Checked anew each frame, since a game may start after its instance was chosen. A row picked
  // below cannot be running, because running rows are disabled.
  const bool chosen_runs = running.contains(instance_to_delete);
  auto shown = instance_to_delete.empty() ? LangMessage::NotSelected{}.to_string(lang) : shown_name(instance_to_delete);
  if (gui::combo("##instance_to_delete", shown)) {
    for (const auto& name : local_names) {
      ImGui::PushID(name.c_str());
      ImGui::BeginDisabled(running.contains(name));
      if (gui::selectable(shown_name(name), name == instance_to_delete)) instance_to_delete = name;
      ImGui::EndDisabled();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  auto confirm = LangMessage::ConfirmDelete{}.to_string(lang) + "##confirm_delete";
  ImGui::Checkbox(confirm.c_str(), &delete_confirmed);
  ImGui::BeginDisabled(instance_to_delete.empty() || !delete_confirmed || chosen_runs);
  auto label = LangMessage::Delete{}.to_string(lang) + "##delete_instance";
  bool pressed = ImGui::Button(label.c_str());
  ImGui::EndDisabled();
  if (delete_error) {
    // "Delete instance: <the system's words>", in the error colour.
    const bool dark = gui::is_dark_style();
    ImGui::PushStyleColor(ImGuiCol_Text, gui::to_imgui(dark ? gui::Rgba{255, 0, 0} : gui::Rgba{128, 0, 0}));
    // As wide as the checkbox row, so the window does not grow for it.
    // A long path breaks inside itself; never wider than the main window
    // leaves room for, whatever the language.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The width of a checkbox row is its square, the gap and the label: 20 + 4 + 150 gives 174
    // pixels, for example.
    const float row = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x +
                      ImGui::CalcTextSize(LangMessage::ConfirmDelete{}.to_string(lang).c_str()).x;
    const float room = ImGui::GetMainViewport()->WorkSize.x - 2 * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
    // The wrap position is measured from the window's left edge, hence the added cursor position.
    // The lower bound of 1 matters because ImGui takes 0 as "wrap at the window edge" and a
    // negative value as "do not wrap".
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, std::min(row, room)));
    ImGui::TextUnformatted((LangMessage::DeleteInstance{}.to_string(lang) + ": " + *delete_error).c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  if (!pressed) return std::nullopt;
  // Copied before the choice is cleared. Clearing the checkbox as well means that every deletion
  // needs a fresh confirmation.
  std::string name = instance_to_delete;
  instance_to_delete.clear();
  delete_confirmed = false;
  return name;
}

}  // namespace launcher::app

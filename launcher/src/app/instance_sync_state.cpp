/*
 * Runs an instance's sync as a background task and turns its outcome into status text and windows.
 * schedule_sync starts the task, the window code draws its progress bar while it runs, and update
 * polls it, records a successful entry in the storage and sets the status that status_line turns
 * into text. The task works on its own copies and the shared progress bar; the other state belongs
 * to the GUI thread. update has to be called regularly: until it takes the result, sync_task stays
 * set, which keeps the progress window open and the sync button disabled.
 */
#include "app/instance_sync_state.hpp"

#include <imgui.h>

#include <cfloat>

#include "app/metadata_state.hpp"
#include "app/window_places.hpp"
#include "gui/colors.hpp"
#include "gui/widgets.hpp"
#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "utils/network.hpp"

namespace launcher::app {

using lang::LangMessage;

namespace {

constexpr shared::logs::Target LOG{"launcher::app::instance_sync_state"};

gui::Rgba themed(bool dark, gui::Rgba on_dark, gui::Rgba on_light) { return dark ? on_dark : on_light; }

using Bar = shared::progress::ProgressBar<LangMessage>;

// The body of the sync task.
asio::awaitable<SyncOutcome> sync_instance(version::SharedMetadata metadata, std::filesystem::path launcher_dir,
                                           std::filesystem::path assets_dir, std::shared_ptr<const Bar> bar, bool force,
                                           version::sync::SyncSettings settings) {
  bar->set_message(LangMessage::CheckingFiles{});
  // The entry is copied before the files are synced, so the outcome names what this run worked
  // from even if the selection changes meanwhile. The shared pointer in this coroutine's frame
  // keeps *metadata alive across the await.
  SyncOutcome outcome{metadata->version_info, {}};
  outcome.result = co_await version::sync::sync_instance(*metadata, std::move(launcher_dir), std::move(assets_dir),
                                                         bar, force, std::move(settings));
  co_return outcome;
}

}  // namespace

std::optional<LangMessage> metadata_status_message(const MetadataState& metadata_state) {
  switch (metadata_state.status) {
    case MetadataStatus::Getting:
      // Getting without a task means that nothing is being fetched, so the text says there is no
      // metadata instead of promising some.
      if (metadata_state.task) return LangMessage::GettingMetadata{};
      return LangMessage::NoMetadata{};
    case MetadataStatus::ReadLocalRemoteError: return LangMessage::ReadLocalRemoteError{};
    case MetadataStatus::ReadLocalOffline: return LangMessage::ReadLocalOffline{};
    case MetadataStatus::Error: return LangMessage::ErrorGettingMetadata{};
    case MetadataStatus::Ready: break;
  }
  return std::nullopt;
}

std::optional<gui::ColoredText> status_line(lang::Lang lang, const MetadataState& metadata_state, SyncStatus status,
                                            bool dark) {
  auto text = [&](const LangMessage& m, gui::Rgba color) { return gui::ColoredText{m.to_string(lang), color}; };
  const gui::Rgba light_blue = themed(dark, {173, 216, 230}, {0, 128, 128});
  const gui::Rgba yellow = themed(dark, {255, 255, 0}, {128, 128, 0});
  const gui::Rgba red = themed(dark, {255, 0, 0}, {128, 0, 0});
  // Metadata trouble hides the sync status: with Getting and Synced together, the line tells of
  // the metadata. The sync status shows once the metadata is Ready, the one state that gives no
  // message.
  if (auto message = metadata_status_message(metadata_state)) {
    switch (metadata_state.status) {
      case MetadataStatus::ReadLocalRemoteError: return text(*message, themed(dark, {0, 0, 255}, {0, 0, 128}));
      case MetadataStatus::ReadLocalOffline: return text(*message, yellow);
      case MetadataStatus::Error: return text(*message, red);
      case MetadataStatus::Getting:
      case MetadataStatus::Ready: return text(*message, light_blue);
    }
  }
  switch (status) {
    case SyncStatus::NotSynced:
      return text(LangMessage::InstanceNotSynced{}, themed(dark, {255, 255, 224}, {128, 128, 0}));
    case SyncStatus::Synced:
      // The green of a fetched list, (64, 254, 0) at half opacity: as an
      // opaque colour it reads the same on both themes.
      return text(LangMessage::InstanceSynced{}, {71, 255, 7});
    case SyncStatus::SyncError:
      return text(LangMessage::InstanceSyncError{}, red);
    case SyncStatus::NoConnection:
      return text(LangMessage::NoConnectionToSyncServer{}, yellow);
  }
  return std::nullopt;
}

void InstanceSyncState::schedule_sync(shared::runtime::Runtime& runtime, version::SharedMetadata metadata, bool force,
                                      const config::Config& config, const gui::WindowContext& context) {
  auto repaint = context.repaint();
  // Each sync gets a fresh bar. A cancelled predecessor may still be unwinding and will call
  // finish on the bar it holds, which must not end the new one.
  progress_bar = std::make_shared<GuiProgressBar>([repaint] { repaint.request(); });
  if (sync_task) {
    // Dropping the handle also drops its slot, so update never reports the replaced sync as
    // Cancelled.
    sync_task->cancel();
    sync_task.reset();
  }
  auto launcher_dir = config.get_launcher_dir();
  auto assets_dir = config.get_assets_dir();
  // The name must be read before metadata is moved into the coroutine below. update later compares
  // it with the selection.
  sync_instance_name = metadata->name;
  std::shared_ptr<const Bar> bar = progress_bar;
  // The qualified name keeps argument-dependent lookup from considering
  // version::sync::sync_instance. The settings are copied, so later changes to the member don't
  // reach a running task.
  auto work = app::sync_instance(std::move(metadata), std::move(launcher_dir), std::move(assets_dir), bar, force, settings);
  auto on_end = [bar] { bar->finish(); };
  sync_task.emplace(BackgroundTask<SyncOutcome>::with_callback(std::move(work), runtime, std::move(on_end)));
}

std::optional<LangMessage> why_not_up_to_date(const SyncEnd& end, const MetadataState& metadata_state,
                                              const version::CompleteVersionMetadata* selected,
                                              const std::optional<version::LocalInstance>& listed) {
  switch (end.kind) {
    case SyncEnd::Kind::Recorded: return std::nullopt;
    case SyncEnd::Kind::Cancelled: return LangMessage::InstanceNotSynced{};
    case SyncEnd::Kind::NoConnection: return LangMessage::NoConnectionToSyncServer{};
    case SyncEnd::Kind::Failed: return LangMessage::InstanceSyncError{};
    case SyncEnd::Kind::NotRecorded: break;
  }
  // From here on the files were synced but their entry was not recorded. Offline is tested before
  // the selection, so it gives the same answer with or without a selected record.
  if (metadata_state.status == MetadataStatus::ReadLocalOffline) return LangMessage::MetadataErrorOffline{};
  if (!selected) {
    if (metadata_state.status == MetadataStatus::Getting) return LangMessage::InstanceNotSynced{};
    // Ready has no message of its own, hence the fallback to "not synced".
    return metadata_status_message(metadata_state).value_or(LangMessage::InstanceNotSynced{});
  }
  // The selection was read for another entry than the one now listed, so the metadata is what is
  // behind. If the instance is not listed at all, the general answer below applies.
  if (listed && selected->version_info != listed->version_info) return LangMessage::MetadataFetchError{};
  return LangMessage::InstanceNotSynced{};
}

std::optional<SyncEnd> InstanceSyncState::update(shared::runtime::Runtime& runtime, version::InstanceStorage& storage,
                                                 const config::Config& config, const version::SharedMetadata& selected) {
  auto result = poll_task(sync_task);
  if (!result) return std::nullopt;
  window_open = false;
  // The user may have selected another instance while the sync ran. Its outcome is still recorded
  // and returned, but the status describes the selection and changes only when the names match; a
  // null selection never matches.
  const bool same = selected && selected->name == sync_instance_name;
  SyncEnd end{sync_instance_name, SyncEnd::Kind::Cancelled};
  auto* finished = result->finished();
  if (!finished) {
    if (same) status = SyncStatus::NotSynced;
    return end;
  }
  SyncOutcome& outcome = finished->value;
  // Copied here because the entry is moved into mark_downloaded below.
  end.entry = outcome.entry;
  if (outcome.result) {
    // Blocks the GUI thread until the storage has answered, so the status and the returned kind
    // both rest on a completed record.
    const bool recorded = runtime.block_on(storage.mark_downloaded(std::move(outcome.entry), config,
                                                                   runtime.blocking_executor()));
    if (same) status = recorded ? SyncStatus::Synced : SyncStatus::NotSynced;
    end.kind = recorded ? SyncEnd::Kind::Recorded : SyncEnd::Kind::NotRecorded;
  } else if (shared::utils::is_connect_error(outcome.result.error())) {
    if (same) status = SyncStatus::NoConnection;
    end.kind = SyncEnd::Kind::NoConnection;
  } else {
    LOG.error("Error syncing instance:\n{}", outcome.result.error().detailed());
    if (same) status = SyncStatus::SyncError;
    end.kind = SyncEnd::Kind::Failed;
  }
  return end;
}

void InstanceSyncState::render_sync_window(shared::runtime::Runtime& runtime, const config::Config& config,
                                           const MetadataState& metadata_state, const gui::WindowContext& context) {
  if (auto line = status_line(config.lang, metadata_state, status, gui::is_dark_style())) {
    gui::centre_next(ImGui::CalcTextSize(line->text.c_str()).x);
    gui::colored_text(*line);
  }
  render_windows(runtime, config, metadata_state.get_version_metadata(config), context);
}

void InstanceSyncState::render_windows(shared::runtime::Runtime& runtime, const config::Config& config,
                                       const version::SharedMetadata& metadata, const gui::WindowContext& context) {
  const auto lang = config.lang;
  if (window_open) {
    // ImGui clears this local copy when the user closes the window. It is merged with the click
    // afterwards, since starting a sync closes the window too.
    bool open = window_open;
    bool clicked = false;
    auto title = LangMessage::SyncInstance{}.to_string(lang) + window_id(Overlay::SyncOptions);
    place_overlay(Overlay::SyncOptions);
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) {
      auto check = LangMessage::ForceOverwrite{}.to_string(lang);
      // Width of the whole checkbox: the square, the gap and the label. A frame height of 19, a
      // spacing of 4 and a label of 100 centre 123 pixels.
      gui::centre_next(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(check.c_str()).x);
      ImGui::Checkbox(check.c_str(), &force_overwrite);
      auto warning = LangMessage::ForceOverwriteWarning{}.to_string(lang);
      gui::centre_next(ImGui::CalcTextSize(warning.c_str()).x);
      ImGui::TextUnformatted(warning.c_str());
      ImGui::BeginDisabled(!metadata);
      if (gui::centred_button(LangMessage::SyncInstance{}.to_string(lang) + "##sync_window_button") && metadata) {
        clicked = true;
        schedule_sync(runtime, metadata, force_overwrite, config, context);
      }
      ImGui::EndDisabled();
    }
    // ImGui requires End after Begin even when Begin returned false for a collapsed window.
    ImGui::End();
    window_open = clicked ? false : open;
  }
  // Tested after the options window, so a sync started there shows its progress in the same frame.
  if (sync_task) {
    auto title = LangMessage::InstanceSyncProgress{}.to_string(lang) + window_id(Overlay::SyncProgress);
    // Wide enough for the whole title, which auto-sizing alone would cut.
    const float title_width = ImGui::CalcTextSize(title.c_str(), nullptr, true).x +
                              ImGui::GetStyle().FramePadding.x * 4 + ImGui::GetFontSize();
    // Only the minimum width is fixed; height and growth stay with auto-sizing. A title of 150
    // with padding 4 and font size 13 gives 150 + 16 + 13 = 179 pixels.
    ImGui::SetNextWindowSizeConstraints({title_width, 0}, {FLT_MAX, FLT_MAX});
    place_overlay(Overlay::SyncProgress);
    if (ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      progress_bar->render(lang);
      // Cancelling keeps the handle, so this window stays until update takes the outcome. A sync
      // that completed first still counts as completed.
      if (gui::centred_button(LangMessage::CancelDownload{}.to_string(lang) + "##cancel_sync")) sync_task->cancel();
    }
    ImGui::End();
  }
}

void InstanceSyncState::render_sync_button(shared::runtime::Runtime& runtime, const config::Config& config,
                                           const version::SharedMetadata& metadata, const gui::WindowContext& context) {
  ImGui::BeginDisabled(sync_task.has_value() || !metadata || window_open);
  auto label = LangMessage::SyncInstance{}.to_string(config.lang) + "##sync_instance_button";
  if (ImGui::Button(label.c_str()) && metadata) {
    // An instance already in sync gets the options window, where the user can choose to force an
    // overwrite. In the other states the click syncs at once without force.
    if (status == SyncStatus::Synced) {
      window_open = true;
    } else {
      schedule_sync(runtime, metadata, false, config, context);
    }
  }
  ImGui::EndDisabled();
}

void InstanceSyncState::render_status_line(lang::Lang lang, const MetadataState& metadata_state) const {
  if (auto line = status_line(lang, metadata_state, status, gui::is_dark_style())) gui::colored_text(*line);
}

}  // namespace launcher::app

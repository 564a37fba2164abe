#include "app/instance_sync_state.hpp"

#include <imgui.h>

#include "app/metadata_state.hpp"
#include "gui/colors.hpp"

namespace launcher::app {

using lang::LangMessage;

namespace {

gui::Rgba themed(bool dark, gui::Rgba on_dark, gui::Rgba on_light) { return dark ? on_dark : on_light; }

}  // namespace

std::optional<gui::ColoredText> status_line(lang::Lang lang, const MetadataState& metadata_state, SyncStatus status,
                                            bool dark) {
  auto text = [&](const LangMessage& m, gui::Rgba color) { return gui::ColoredText{m.to_string(lang), color}; };
  const gui::Rgba light_blue = themed(dark, {173, 216, 230}, {0, 128, 128});
  const gui::Rgba yellow = themed(dark, {255, 255, 0}, {128, 128, 0});
  const gui::Rgba red = themed(dark, {255, 0, 0}, {128, 0, 0});
  switch (metadata_state.status) {
    case MetadataStatus::Getting:
      if (metadata_state.task) return text(LangMessage::GettingMetadata{}, light_blue);
      return text(LangMessage::NoMetadata{}, light_blue);
    case MetadataStatus::ReadLocalRemoteError:
      return text(LangMessage::ReadLocalRemoteError{}, themed(dark, {0, 0, 255}, {0, 0, 128}));
    case MetadataStatus::ReadLocalOffline:
      return text(LangMessage::ReadLocalOffline{}, yellow);
    case MetadataStatus::Error:
      return text(LangMessage::ErrorGettingMetadata{}, red);
    case MetadataStatus::Ready:
      break;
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

void InstanceSyncState::render_status_line(lang::Lang lang, const MetadataState& metadata_state) const {
  if (auto line = status_line(lang, metadata_state, status, gui::is_dark_style())) gui::colored_text(*line);
}

}  // namespace launcher::app

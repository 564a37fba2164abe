// The services a test's main window starts from: the instance list at
// `manifest_url`, the desktop stood in for, no Java found by a picked file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/launcher_app.hpp"
#include "support/desktop_stubs.hpp"

namespace test_support {

// `temp_dir` is made here.
inline launcher::app::AppServices app_services(const std::string& manifest_url, const std::filesystem::path& temp_dir) {
  launcher::app::AppServices services;
  services.fetch.client = *shared::http::Client::create({});
  services.fetch.manifest_url = manifest_url;
  services.temp_dir = temp_dir;
  std::filesystem::create_directories(services.temp_dir);
  services.opener = std::make_shared<NoOpener>();
  services.file_dialog = std::make_shared<NoDialog>();
  services.credentials = std::make_shared<shared::platform::MemoryCredentialStore>();
  services.check_java = [](const std::filesystem::path&, const std::string&) { return false; };
  return services;
}

// The new-instance window's catalogs as loaded, offering one game version
// (`1.20.1`, its document never fetched), picked with Vanilla.
inline void load_one_game_version(launcher::app::NewInstanceState& n) {
  using launcher::app::NewInstanceMetadataState;
  launcher::app::AllVersionsMetadata all;
  shared::version::version_manifest::VersionInfo v;
  v.id = "1.20.1";
  v.url = "http://127.0.0.1:1/1.20.1.json";
  v.sha1 = "0000000000000000000000000000000000000000";
  all.version_manifest.versions.push_back(v);
  n.all_versions_task.reset();
  n.all_versions_metadata.state = NewInstanceMetadataState<launcher::app::AllVersionsMetadata>::Loaded{all};
  n.per_version_metadata.state = NewInstanceMetadataState<launcher::app::PerVersionMetadata>::Loaded{};
  n.game_version = "1.20.1";
  n.loader = "Vanilla";
}

}  // namespace test_support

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

}  // namespace test_support

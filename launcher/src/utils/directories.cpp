/*
 * Builds the paths of the data and scratch directories from the environment and makes sure
 * something exists at each before handing it out; the scratch one goes through the stricter
 * ensure_private_dir.
 */
#include "utils/directories.hpp"

#include <system_error>

#include "config/build_config.hpp"
#include "platform/system.hpp"

namespace launcher::utils {

shared::Result<std::filesystem::path> ensure_dir(std::filesystem::path dir) {
  std::error_code ec;
  // symlink_status does not follow links, so even a link to nothing counts as existing and is
  // returned as it is.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return dir;
  std::filesystem::create_directories(dir, ec);
  // An error counts only if nothing is there afterwards: a directory made by another process in
  // the meantime is accepted.
  if (ec && !std::filesystem::exists(dir)) return shared::fail(shared::Error::system(ec, dir.string()));
  return dir;
}

shared::Result<std::filesystem::path> get_data_dir(const shared::platform::Environment& env) {
  auto root = shared::platform::user_data_root(env);
  if (!root) return shared::fail_text("Failed to get data directory");
  auto dir = ensure_dir(*root / build_config::get_data_launcher_name());
  if (!dir) return shared::fail(std::move(dir.error()).context("Failed to create data directory"));
  return dir;
}

shared::Result<std::filesystem::path> get_temp_dir(const shared::platform::Environment& env) {
  auto root = shared::platform::user_cache_root(env);
  if (!root) return shared::fail_text("Failed to get temporary directory: no home folder");
  auto dir = *root / build_config::get_data_launcher_name();
  if (auto r = shared::platform::ensure_private_dir(dir); !r) return shared::fail(r.error());
  return dir;
}

}  // namespace launcher::utils

// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/generator.hpp"

#include <fmt/format.h>

#include "files.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "utils/network.hpp"

namespace shared::loader_generator {

namespace fs = std::filesystem;

std::string_view error_text(VanillaGeneratorError e) {
  switch (e) {
    case VanillaGeneratorError::VersionNotFound:
      return "Vanilla version not found";
  }
  return "Vanilla version not found";
}

// The backslash is tested on its own, apart from the component test. check_name makes the matching
// two tests, and the pair must stay in step: one only decides, the other explains.
bool is_valid_name(std::string_view name) {
  return paths::is_single_component(name) && name.find('\\') == std::string_view::npos;
}

Result<void> check_name(std::string_view name) {
  auto component = paths::check_component(name);
  if (!component) return component;
  if (name.find('\\') != std::string_view::npos) return fail(Error::text(fmt::format("Invalid name: \"{}\"", name)));
  return {};
}

bool is_valid_instance_name(std::string_view name) {
  return is_valid_name(name) && name.size() <= MAX_INSTANCE_NAME_BYTES && !paths::is_launcher_folder_name(name);
}

Result<void> check_instance_name(std::string_view name) {
  auto valid = check_name(name);
  if (!valid) return valid;
  // The size counts bytes, not characters, because the system's limit on file names does: a name
  // of 100 three-byte UTF-8 characters counts as 300 and is refused.
  if (name.size() > MAX_INSTANCE_NAME_BYTES) {
    return fail(Error::text(fmt::format("Invalid name: \"{}\" is longer than {} bytes", name, MAX_INSTANCE_NAME_BYTES)));
  }
  if (paths::is_launcher_folder_name(name)) {
    return fail(Error::text(fmt::format("Invalid name: \"{}\" is a folder the launcher keeps for itself", name)));
  }
  return {};
}

Result<void> check_loader_id(std::string_view loader_id, const std::vector<std::string>& inherited) {
  for (const auto& id : inherited) {
    if (id == loader_id) {
      return fail(Error::text(
          fmt::format("The loader's version id \"{}\" is the id of the version \"{}\" it inherits from", loader_id, id)));
    }
  }
  return {};
}

// Addresses of a real server lack the prefix and are left out, so their documents stay open to a
// fresh download. The slash belongs to the prefix, so "empty-urls/x" does not match.
RecordedFiles RecordedFiles::of(const std::vector<VersionInfo>& instances) {
  RecordedFiles recorded;
  const std::string prefix = std::string(EMPTY_URL) + "/";
  auto take = [&](const std::string& url, const std::string& sha1) {
    if (url.starts_with(prefix)) recorded.add(url, sha1);
  };
  for (const auto& instance : instances) {
    take(instance.url, instance.sha1);
    for (const auto& parent : instance.inherits_from) take(parent.url, parent.sha1);
  }
  return recorded;
}

// Every failure answers false, which sends read_game_version to its download path. The cheap tests
// come first, so nothing is hashed when no file is recorded, and the id is checked before it forms
// a path.
bool RecordedFiles::keeps(const fs::path& versions_dir, std::string_view id) const {
  if (entries_.empty() || !is_valid_name(id)) return false;
  auto rel = paths::get_rel_metadata_path(id);
  if (!rel) return false;
  const fs::path file = versions_dir / *rel;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto sha1 = files::sha1_of_file(file);
  if (!sha1) return false;
  // The address is rebuilt in the form the instances record, and the digest is that of the bytes
  // on disk now: a file edited since it was recorded no longer matches.
  return records(utils::url_from_rel_path(fs::path("versions") / *rel, EMPTY_URL), *sha1);
}

asio::awaitable<Result<VersionMetadata>> read_game_version(VersionInfo version_info, fs::path versions_dir,
                                                           const GeneratorEnv& env) {
  auto blocking = env.download.blocking;
  auto parent = version_info.get_parent_metadata_info();
  // The lambda borrows `parent` and `versions_dir`, so both may be moved from only after the
  // awaited check has ended.
  auto check = [&]() { return env.recorded.keeps(versions_dir, parent.id); };
  const bool keep = co_await runtime::run_blocking(blocking, check);
  if (keep) co_return co_await VersionMetadata::read_local(std::move(versions_dir), std::move(parent.id), blocking);
  co_return co_await VersionMetadata::read_or_download(std::move(parent), std::move(versions_dir), env.download);
}

}  // namespace shared::loader_generator

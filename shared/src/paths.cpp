#include "paths.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace shared::paths {

namespace {

path with_suffix(const path& dir, std::string_view name, std::string_view suffix) {
  std::string file(name);
  file.append(suffix);
  return dir / file;
}

}  // namespace

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<void> check_component(std::string_view name) {
  if (is_single_component(name)) return {};
  std::string shown;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) shown += fmt::format("\\x{:02x}", c);
    else shown.push_back(static_cast<char>(c));
  }
  return fail(Error::text("Invalid name: \"" + shown + "\""));
}

Result<path> created(path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) {
    return fail(Error::system(ec, dir.string()).context("Failed to create directory"));
  }
  return dir;
}

path get_rel_instance_dir(std::string_view name) { return path("instances") / path(std::string(name)); }

Result<path> get_instance_dir(const path& base, std::string_view name) {
  if (auto r = check_component(name); !r) return fail(r.error());
  auto old_dir = base / "modpacks";
  auto new_dir = base / "instances";
  std::error_code ec;
  if (std::filesystem::exists(old_dir, ec) && !std::filesystem::exists(std::filesystem::symlink_status(new_dir, ec))) {
    std::filesystem::rename(old_dir, new_dir, ec);
    if (ec && !std::filesystem::exists(new_dir)) {
      return fail(Error::system(ec, old_dir.string()).context("Failed to rename modpacks directory"));
    }
  }
  return created(base / get_rel_instance_dir(name));
}

Result<path> parent_created(path file) {
  if (!file.has_parent_path() || file.parent_path() == file) {
    return fail(Error::text("Path has no parent directory: " + file.string()));
  }
  auto parent = created(file.parent_path());
  if (!parent) return fail(parent.error());
  return file;
}

Result<path> get_java_dir(const path& base) { return created(base / "java"); }
Result<path> get_logs_dir(const path& base) { return created(base / "logs"); }
Result<path> get_libraries_dir(const path& base) { return created(base / "libraries"); }

Result<path> get_natives_dir(const path& base, std::string_view version_id) {
  if (auto r = check_component(version_id); !r) return fail(r.error());
  return created(base / "natives" / std::string(version_id));
}

Result<path> get_versions_dir(const path& base) { return created(base / "versions"); }

path get_rel_metadata_path(std::string_view version_id) {
  return path(std::string(version_id)) / with_suffix({}, version_id, ".json");
}

Result<path> get_client_jar_path(const path& base, std::string_view version_id) {
  if (auto r = check_component(version_id); !r) return fail(r.error());
  auto versions = get_versions_dir(base);
  if (!versions) return fail(versions.error());
  return parent_created(with_suffix(*versions / std::string(version_id), version_id, ".jar"));
}

Result<path> get_versions_extra_dir(const path& base) { return created(base / "versions_extra"); }

Result<path> get_extra_metadata_path(const path& dir, std::string_view name) {
  if (auto r = check_component(name); !r) return fail(r.error());
  return parent_created(with_suffix(dir, name, ".json"));
}

}  // namespace shared::paths

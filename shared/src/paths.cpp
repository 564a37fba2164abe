/*
 * Builds locations below a base directory and creates the directories they need. A name or version
 * id goes through check_component before the file system is touched; what remains is joining path
 * parts and a call to created or parent_created. get_instance_dir also moves an older directory,
 * and does so before it creates anything, because the move depends on the new directory being
 * absent.
 */
#include "paths.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace shared::paths {

namespace fs = std::filesystem;

namespace {

// Appends to the text instead of replacing an extension, so dots in a name survive: "1.20.1" with
// ".json" gives "1.20.1.json", not "1.20.json".
path with_suffix(const path& dir, std::string_view name, std::string_view suffix) {
  std::string file(name);
  file.append(suffix);
  return dir / file;
}

bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether the status of `p` can be read, symbolic links followed.
bool status_readable(const path& p) {
  // With an error code passed in, a missing path, a dangling link or a refused lookup gives false
  // instead of an exception.
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || is_control_byte(c)) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      // This range counts only after C2. Elsewhere the same bytes are part of ordinary letters, as
      // in "É" (C3 89), which must pass.
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

Result<void> check_component(std::string_view name) {
  if (is_single_component(name)) return {};
  std::string shown;
  for (unsigned char c : name) {
    if (is_control_byte(c))
      shown += fmt::format("\\x{:02x}", c);
    else
      shown.push_back(static_cast<char>(c));
  }
  return fail(Error::text("Invalid name: \"" + shown + "\""));
}

bool is_launcher_folder_name(std::string_view name) {
  return name == DELETED_INSTANCES_DIR || name == EARLIER_DELETED_INSTANCES_DIR;
}

Result<path> created(path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) {
    return fail(Error::system(ec, dir.string()).context("Failed to create directory"));
  }
  return dir;
}

Result<path> get_rel_instance_dir(std::string_view name) {
  if (auto r = check_component(name); !r) return fail(r.error());
  return path("instances") / std::string(name);
}

Result<path> get_instance_dir(const path& base, std::string_view name) {
  auto rel = get_rel_instance_dir(name);
  if (!rel) return rel;
  const path old_dir = base / "modpacks";
  const path new_dir = base / "instances";
  // With both directories present nothing is moved and the old one stays; with neither, the call
  // to created below makes the new one.
  if (status_readable(old_dir) && !status_readable(new_dir)) {
    std::error_code ec;
    fs::rename(old_dir, new_dir, ec);
    // A concurrent first call may have moved it a moment earlier.
    if (ec && !(status_readable(new_dir) && !status_readable(old_dir))) {
      return fail(Error::system(ec, old_dir.string()).context("Failed to rename modpacks directory"));
    }
  }
  // `rel` already begins with "instances", so it is joined to `base` and not to `new_dir`.
  return created(base / *rel);
}

Result<path> parent_created(path file) {
  // The root is its own parent ("/" gives "/"), so has_parent_path alone would let it through.
  if (!file.has_parent_path() || file.parent_path() == file) {
    return fail(Error::text("Path has no parent directory: \"" + file.string() + "\""));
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

Result<path> get_rel_metadata_path(std::string_view version_id) {
  if (auto r = check_component(version_id); !r) return fail(r.error());
  // "1.20.1" gives 1.20.1/1.20.1.json.
  return with_suffix(path(std::string(version_id)), version_id, ".json");
}

Result<path> get_client_jar_path(const path& base, std::string_view version_id) {
  if (auto r = check_component(version_id); !r) return fail(r.error());
  auto versions = get_versions_dir(base);
  if (!versions) return fail(versions.error());
  // created has made versions/ by now; parent_created adds the <id> directory below it.
  return parent_created(with_suffix(*versions / std::string(version_id), version_id, ".jar"));
}

Result<path> get_versions_extra_dir(const path& base) { return created(base / "versions_extra"); }

Result<path> get_extra_metadata_path(const path& dir, std::string_view name) {
  if (auto r = check_component(name); !r) return fail(r.error());
  return parent_created(with_suffix(dir, name, ".json"));
}

}  // namespace shared::paths

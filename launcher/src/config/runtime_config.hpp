// The user's configuration, stored as config.json in the data directory.
//
// Exactly one Config exists per run. Start-up loads it; the main window owns
// it; it is read and changed only on the GUI thread, and every change is
// saved at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "error.hpp"
#include "lang.hpp"

namespace launcher::config {

// The account chosen for one instance.
struct AuthProfile {
  std::string auth_backend_id;
  std::string username;

  bool operator==(const AuthProfile&) const = default;
};

// What a relative or "~/" value of `data_dir` or `assets_dir` is taken
// against: the working folder and the home folder of the start that read
// config.json, so that the folders stay the same whatever a later step (the
// game, started in its instance folder) takes as its own.
struct PathBase {
  std::filesystem::path working_directory;               // absolute; empty: unknown
  std::optional<std::filesystem::path> home_directory;   // none: no home folder
};

// The absolute folder a `data_dir` or `assets_dir` value names: "~" and a
// leading "~/" are the home folder, any other relative value is below the
// working folder; "." components and a trailing "/" are dropped (".." is
// kept, for the system to follow). Fails when the base it needs is unknown.
shared::Result<std::filesystem::path> resolve_configured_dir(std::string_view value, const PathBase& base);

struct Config {
  std::unordered_map<std::string, std::string> java_paths;
  std::optional<std::string> assets_dir;
  std::optional<std::string> data_dir;
  std::unordered_map<std::string, std::string> xmx;
  std::unordered_map<std::string, bool> use_native_glfw;
  std::optional<std::string> selected_instance_name;
  lang::Lang lang = lang::Lang::English;
  bool hide_launcher_after_launch = true;
  std::unordered_map<std::string, AuthProfile> auth_profiles;

  // Not stored: the data directory the file lives in, the bytes of a file
  // that could not be parsed (kept as config.json.bak before the first save),
  // and what relative folder values are taken against (`data_dir` and
  // `assets_dir` stay as the player wrote them, in memory and in the file).
  std::filesystem::path data_directory;
  std::optional<std::string> unusable_file;
  PathBase path_base;

  // Reads `data_directory`/config.json: the defaults when there is no file or
  // it cannot be parsed; stops the program when it exists but cannot be read.
  static Config load(const std::filesystem::path& data_directory, PathBase path_base = {});
  // As `load`, with the fatal case as an error.
  static shared::Result<Config> try_load(const std::filesystem::path& data_directory, PathBase path_base = {});

  // Writes the whole record; stops the program when it cannot be written.
  void save();
  shared::Result<void> try_save();

  const AuthProfile* get_selected_auth_profile() const;
  void set_selected_auth_profile(AuthProfile profile);
  void clear_selected_auth_profile();

  // The launcher directory: `data_dir` when set and not empty (made absolute
  // by `resolve_configured_dir`), else the data directory.
  // Created when missing; stops the program when it cannot be.
  std::filesystem::path get_launcher_dir() const;
  // The assets directory: `assets_dir` when set (made absolute as `data_dir`),
  // else <launcher dir>/assets.
  std::filesystem::path get_assets_dir() const;
  shared::Result<std::filesystem::path> try_get_launcher_dir() const;
  shared::Result<std::filesystem::path> try_get_assets_dir() const;

  std::filesystem::path file_path() const { return data_directory / "config.json"; }
};

// The file's text for `config` (the two-space layout) and back.
std::string serialize(const Config& config);
shared::Result<Config> parse(std::string_view text);

}  // namespace launcher::config

/*
 * Moves the configuration between config.json and memory, and turns its folder settings into
 * directories that exist. Each try_ function reports failure as a Result; load, save and the two
 * get_..._dir functions wrap them and end in utils::fatal instead. try_load fills in the members
 * that the file does not hold, and later calls depend on them: data_directory locates the file,
 * path_base anchors relative folders, and unusable_file makes the next try_save keep a backup
 * first. The profile setters save as part of the change.
 */
#include "config/runtime_config.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "json/json.hpp"
#include "logs.hpp"
#include "utils/atomic_write.hpp"
#include "utils/directories.hpp"
#include "utils/fatal.hpp"
#include "utils/read_file.hpp"
#include "utils/utf8.hpp"

// The specialisations stand before serialize and parse because a template must be specialised
// before the first use that would instantiate it.
template <>
struct shared::json::Enum<launcher::lang::Lang> {
  static constexpr std::string_view name = "Lang";
  static constexpr std::array values{std::pair{launcher::lang::Lang::English, "English"},
                                     std::pair{launcher::lang::Lang::Russian, "Russian"}};
};

template <>
struct shared::json::Record<launcher::config::AuthProfile> {
  using T = launcher::config::AuthProfile;
  static constexpr std::string_view name = "AuthProfile";
  static constexpr auto fields = std::tuple{required("auth_backend_id", &T::auth_backend_id),
                                            required("username", &T::username)};
};

template <>
struct shared::json::Record<launcher::config::Config> {
  using T = launcher::config::Config;
  static constexpr std::string_view name = "Config";
  // data_directory, unusable_file and path_base are left out on purpose: they belong to the run,
  // not the file, so a freshly parsed Config lacks them until try_load sets them.
  static constexpr auto fields = std::tuple{
      required("java_paths", &T::java_paths),
      optional("assets_dir", &T::assets_dir),
      optional("data_dir", &T::data_dir),
      required("xmx", &T::xmx),
      required("use_native_glfw", &T::use_native_glfw),
      optional("selected_instance_name", &T::selected_instance_name),
      required("lang", &T::lang),
      required("hide_launcher_after_launch", &T::hide_launcher_after_launch),
      required("auth_profiles", &T::auth_profiles),
  };
};

namespace launcher::config {

std::string serialize(const Config& config) { return shared::json::write(config, shared::json::Style::Pretty); }

shared::Result<Config> parse(std::string_view text) { return shared::json::read<Config>(text); }

namespace {

constexpr shared::logs::Target LOG{"launcher::config::runtime_config"};

}  // namespace

shared::Result<Config> Config::try_load(const std::filesystem::path& data_directory, PathBase path_base) {
  Config defaults;
  defaults.data_directory = data_directory;
  // Copied, not moved: the parsed Config further down still needs path_base.
  defaults.path_base = path_base;
  auto path = defaults.file_path();
  struct stat st {};
  // stat follows links, so a link whose target is missing also gives ENOENT and counts as no file.
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there gives the defaults: one that exists and
    // cannot be read (a link that loops, an I/O error) is not replaced.
    if (errno == ENOENT) return defaults;
    return shared::fail(shared::last_system_error(path.string()).context("Failed to read config file"));
  }
  // stat succeeds on a directory, so it is turned away here with the error that reading it would
  // give.
  if (S_ISDIR(st.st_mode)) {
    return shared::fail(shared::Error::system(EISDIR, path.string()).context("Failed to read config file"));
  }
  auto read = shared::utils::read_state_file(path);
  if (!read) return shared::fail(std::move(read.error()).context("Failed to read config file"));
  if (!*read) return defaults;  // gone since it was looked at
  auto& text = *read;
  // Bad UTF-8 is an error, unlike bad JSON below: no defaults are returned, so no later save can
  // replace the file.
  if (!shared::utils::is_valid_utf8(*text)) {
    return shared::fail(shared::Error::text("stream did not contain valid UTF-8").context("Failed to read config file"));
  }
  auto parsed = parse(*text);
  if (!parsed) {
    // The defaults carry the raw bytes along. For a file holding just "{", parse fails,
    // unusable_file becomes "{", and the first try_save hands it to keep_backup before config.json
    // is written.
    defaults.unusable_file = std::move(*text);
    return defaults;
  }
  parsed->data_directory = data_directory;
  parsed->path_base = std::move(path_base);
  return parsed;
}

Config Config::load(const std::filesystem::path& data_directory, PathBase path_base) {
  auto config = try_load(data_directory, std::move(path_base));
  // There is no Config to ask for file_path() here, so the path is put together again and must
  // match it. fatal must not return, as the next line dereferences the result.
  if (!config) utils::fatal(lang::LangMessage::ConfigFileUnreadable{}, data_directory / "config.json", config.error());
  return std::move(*config);
}

shared::Result<void> Config::try_save() {
  std::string text = serialize(*this);
  auto dir = utils::ensure_dir(data_directory);
  if (!dir) return shared::fail(std::move(dir.error()).context("Failed to create data directory"));
  // The backup comes before the write, which would otherwise destroy the player's unreadable
  // settings. If it fails, config.json is left alone and unusable_file stays set, so the next save
  // tries again; once it succeeds, the reset keeps later saves from repeating it.
  if (unusable_file) {
    if (auto r = shared::utils::keep_backup(file_path(), *unusable_file, LOG.name); !r) {
      return shared::fail(std::move(r.error()).context("Failed to write config file"));
    }
    unusable_file.reset();
  }
  if (auto r = shared::utils::write_state_file(file_path(), text); !r) {
    return shared::fail(std::move(r.error()).context("Failed to write config file"));
  }
  return {};
}

void Config::save() {
  if (auto r = try_save(); !r) utils::fatal(lang::LangMessage::ConfigFileUnwritable{}, file_path(), r.error());
}

// Null both when no instance is selected and when the selected one has no profile. The pointer
// leads into auth_profiles, so it must not be used after clear_selected_auth_profile erases that
// entry.
const AuthProfile* Config::get_selected_auth_profile() const {
  if (!selected_instance_name) return nullptr;
  auto it = auth_profiles.find(*selected_instance_name);
  return it == auth_profiles.end() ? nullptr : &it->second;
}

void Config::set_selected_auth_profile(AuthProfile profile) {
  if (!selected_instance_name) {
    LOG.warn("Failed to set selected auth profile: no selected instance name");
    return;
  }
  // Replaces a profile the instance already has. Without a selected instance there is no key to
  // store under, so the call above returns with neither a change nor a save.
  auth_profiles.insert_or_assign(*selected_instance_name, std::move(profile));
  save();
}

void Config::clear_selected_auth_profile() {
  if (!selected_instance_name) {
    LOG.warn("Failed to clear selected auth profile: no selected instance name");
    return;
  }
  // Erasing a missing entry does nothing, but the file is still written.
  auth_profiles.erase(*selected_instance_name);
  save();
}

// Only the base a value needs is checked, so an absolute path resolves even when both are unknown.
// "~bob/x" is not a home path here: it counts as relative to the working folder.
shared::Result<std::filesystem::path> resolve_configured_dir(std::string_view value, const PathBase& base) {
  std::filesystem::path joined;
  if (value == "~" || value.starts_with("~/")) {
    if (!base.home_directory) {
      return shared::fail_text(fmt::format("{:?} names the home folder, and there is none (HOME is not set)", value));
    }
    // Skips "~/", so "~/games" with home /home/u gives /home/u/games. The min is for a bare "~",
    // of size 1: substr(2) would throw, while substr(1) is empty and leaves the home folder.
    joined = *base.home_directory / std::filesystem::path(value.substr(std::min<std::size_t>(value.size(), 2)));
  } else if (std::filesystem::path(value).is_absolute()) {
    joined = value;
  } else {
    if (base.working_directory.empty()) {
      return shared::fail_text(fmt::format("{:?} is relative, and the folder the launcher started in is unknown", value));
    }
    // An empty value would end up here and name the working folder itself, which is why callers
    // treat empty as not set before they call.
    joined = base.working_directory / value;
  }
  // "." components and a trailing "/" go; ".." stays for the system, which
  // follows a link before it.
  std::filesystem::path out;
  // For example, "/srv/./a/../b/" becomes "/srv/a/../b"; the trailing slash shows up as an empty
  // last part.
  for (const auto& part : joined) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

namespace {

// The folder a stop names: the setting as it resolves, or as written when it
// does not.
std::filesystem::path named_dir(const std::string& value, const PathBase& base) {
  auto resolved = resolve_configured_dir(value, base);
  return resolved ? std::move(*resolved) : std::filesystem::path(value);
}

// This and assets_dir_of make the same choice as the try_get functions but create nothing; they
// only name the folder for a fatal message. A change to the choice has to be made in both places.
std::filesystem::path launcher_dir_of(const Config& config) {
  if (config.data_dir && !config.data_dir->empty()) return named_dir(*config.data_dir, config.path_base);
  return config.data_directory;
}

std::filesystem::path assets_dir_of(const Config& config) {
  if (config.assets_dir && !config.assets_dir->empty()) return named_dir(*config.assets_dir, config.path_base);
  return launcher_dir_of(config) / "assets";
}

}  // namespace

shared::Result<std::filesystem::path> Config::try_get_launcher_dir() const {
  // An empty value (written by hand) counts as not set.
  std::filesystem::path target = data_directory;
  if (data_dir && !data_dir->empty()) {
    auto resolved = resolve_configured_dir(*data_dir, path_base);
    if (!resolved) return shared::fail(std::move(resolved.error()).context("Failed to create launcher directory"));
    target = std::move(*resolved);
  }
  auto dir = utils::ensure_dir(std::move(target));
  if (!dir) return shared::fail(std::move(dir.error()).context("Failed to create launcher directory"));
  return dir;
}

shared::Result<std::filesystem::path> Config::try_get_assets_dir() const {
  std::filesystem::path target;
  // An empty value (written by hand) counts as not set, as for data_dir.
  if (assets_dir && !assets_dir->empty()) {
    auto resolved = resolve_configured_dir(*assets_dir, path_base);
    if (!resolved) return shared::fail(std::move(resolved.error()).context("Failed to create assets directory"));
    target = std::move(*resolved);
  } else {
    // Only the default location needs the launcher directory, so with assets_dir set it is neither
    // resolved nor created. Its error is passed on unchanged, already saying which directory
    // failed.
    auto launcher = try_get_launcher_dir();
    if (!launcher) return launcher;
    target = *launcher / "assets";
  }
  auto dir = utils::ensure_dir(target);
  if (!dir) return shared::fail(std::move(dir.error()).context("Failed to create assets directory"));
  return dir;
}

std::filesystem::path Config::get_launcher_dir() const {
  auto dir = try_get_launcher_dir();
  if (!dir) utils::fatal(lang::LangMessage::FolderUnusable{}, launcher_dir_of(*this), dir.error());
  return *dir;
}

std::filesystem::path Config::get_assets_dir() const {
  auto dir = try_get_assets_dir();
  // The launcher step is run again to learn which folder to name. With assets_dir unset, data_dir
  // "~/g" and no home folder, it fails again, and the message names "~/g" as written.
  if (!dir) {
    // The folder that could not be made: the launcher directory, or the assets directory itself.
    const bool launcher_failed = (!assets_dir || assets_dir->empty()) && !try_get_launcher_dir();
    utils::fatal(lang::LangMessage::FolderUnusable{}, launcher_failed ? launcher_dir_of(*this) : assets_dir_of(*this),
                 dir.error());
  }
  return *dir;
}

}  // namespace launcher::config

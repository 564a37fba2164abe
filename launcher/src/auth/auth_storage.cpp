/*
 * Keeps accounts in two nested maps: one mirrors the JSON file, the other holds the logins
 * completed since the program started and is not written out. Inserting and removing change both
 * maps in memory, so a change reaches the disk only with a later save. Loading reports no error to
 * its caller: it hands back an empty store that remembers whether the old file could not be read
 * or not be parsed, and the next save uses that to put the old file aside before writing.
 */
#include "auth/auth_storage.hpp"

#include "config/runtime_config.hpp"
#include "json/json.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "utils/atomic_write.hpp"
#include "utils/read_file.hpp"

namespace launcher::auth {

namespace {

constexpr shared::logs::Target LOG{"launcher::auth::auth_storage"};

using Inner = AuthStorage::Entries::mapped_type;

// The username key is taken from the data itself, so an account whose username has changed gets a
// second record beside the old one, while the same username has its record replaced.
void insert_into(AuthStorage::Entries& entries, const std::string& id, const AuthData& data) {
  auto it = entries.find(id);
  if (it == entries.end()) it = entries.emplace(id, Inner{}).first;
  it->second.insert_or_assign(data.user_info.username, data.clone());
}

void remove_from(AuthStorage::Entries& entries, std::string_view id, std::string_view username) {
  auto it = entries.find(id);
  if (it == entries.end()) return;
  if (auto user = it->second.find(username); user != it->second.end()) it->second.erase(user);
  // An id whose last user is gone must not stay behind as an empty object in the saved file.
  // Erasing from the inner map leaves the outer iterator valid.
  if (it->second.empty()) entries.erase(it);
}

// The result points into the map and dangles once that record is erased, so get_by_id clones it
// before returning.
const AuthData* find_in(const AuthStorage::Entries& entries, std::string_view id, std::string_view username) {
  auto it = entries.find(id);
  if (it == entries.end()) return nullptr;
  auto user = it->second.find(username);
  return user == it->second.end() ? nullptr : &user->second;
}

}  // namespace

std::string serialize_entries(const AuthStorage::Entries& entries) { return shared::json::write(entries); }

shared::Result<AuthStorage::Entries> parse_entries(std::string_view text) {
  return shared::json::read<AuthStorage::Entries>(text);
}

AuthStorage AuthStorage::load(const std::filesystem::path& launcher_dir) {
  AuthStorage storage;
  auto path = shared::paths::parent_created(launcher_dir / kAuthDataFileName);
  if (!path) return storage;
  auto read = shared::utils::read_state_file(*path);
  if (!read) {
    storage.unreadable_file_ = true;
    return storage;
  }
  if (!*read) return storage;  // no file yet
  std::string& text = **read;
  // The parser refuses text that is not UTF-8.
  auto entries = parse_entries(text);
  if (!entries) {
    storage.unusable_file_ = std::move(text);
    return storage;
  }
  storage.entries_ = std::move(*entries);
  return storage;
}

AuthStorage AuthStorage::load(const config::Config& config) { return load(config.get_launcher_dir()); }

std::optional<std::pair<AuthData, bool>> AuthStorage::get_by_id(std::string_view id, std::string_view username,
                                                                WallTime now) const {
  // The record of this run wins while its limit lies ahead. With a limit of 12:00, a call at 11:59
  // gives true; at 12:00 the comparison fails and the lookup falls through to the stored copy with
  // false. A run record without a limit does not run out.
  if (const AuthData* run = find_in(run_entries_, id, username)) {
    auto until = run_until_.find({std::string(id), std::string(username)});
    if (until == run_until_.end() || now < until->second) return std::pair{run->clone(), true};
  }
  if (const AuthData* stored = find_in(entries_, id, username)) return std::pair{stored->clone(), false};
  return std::nullopt;
}

std::vector<std::string> AuthStorage::get_id_nicknames(std::string_view id) const {
  // insert puts an account into both maps, so the set is what keeps its name from being listed
  // twice.
  std::set<std::string> names;
  for (const Entries* map : {&run_entries_, &entries_}) {
    if (auto it = map->find(id); it != map->end()) {
      for (const auto& [username, data] : it->second) names.insert(username);
    }
  }
  return {names.begin(), names.end()};
}

std::set<std::pair<std::string, std::string>> AuthStorage::get_all_entries() const {
  std::set<std::pair<std::string, std::string>> all;
  for (const Entries* map : {&run_entries_, &entries_}) {
    for (const auto& [id, users] : *map) {
      for (const auto& [username, data] : users) all.emplace(id, username);
    }
  }
  return all;
}

void AuthStorage::insert(const std::string& id, const AuthData& data, WallTime counts_until) {
  insert_into(run_entries_, id, data);
  insert_into(entries_, id, data);
  // A repeated login overwrites the earlier limit, which may move it forward or back. The key must
  // be the same id and username pair that get_by_id looks up.
  run_until_.insert_or_assign({id, data.user_info.username}, counts_until);
}

void AuthStorage::remove(std::string_view id, std::string_view username) {
  remove_from(run_entries_, id, username);
  remove_from(entries_, id, username);
  run_until_.erase({std::string(id), std::string(username)});
}

shared::Result<void> AuthStorage::try_save(const std::filesystem::path& launcher_dir) {
  auto path = shared::paths::parent_created(launcher_dir / kAuthDataFileName);
  if (!path) return shared::fail(std::move(path.error()));
  if (unusable_file_) {
    if (auto kept = shared::utils::keep_backup(*path, *unusable_file_, LOG.name); !kept) {
      return shared::fail(std::move(kept.error()));
    }
    // Reached only when the backup was made. If it failed, the return above leaves the old file in
    // place and the bytes in memory, so the next save tries again.
    unusable_file_.reset();
  }
  if (unreadable_file_) {
    if (auto kept = shared::utils::keep_unreadable(*path, LOG.name); !kept) return shared::fail(std::move(kept.error()));
    unreadable_file_ = false;
  }
  return shared::utils::write_state_file(*path, serialize_entries(entries_), 0600);
}

void AuthStorage::save(const std::filesystem::path& launcher_dir) {
  if (auto r = try_save(launcher_dir); !r) LOG.error("Failed to save {}:\n{}", kAuthDataFileName, r.error().detailed());
}

void AuthStorage::save(const config::Config& config) { save(config.get_launcher_dir()); }

}  // namespace launcher::auth

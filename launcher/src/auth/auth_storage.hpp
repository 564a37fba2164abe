// The account store: every account that completed a login, by back-end id and
// username, kept in auth_data.json in the launcher directory, and apart from
// it the accounts that completed a login during this run.
//
//   auto storage = AuthStorage::load(config.get_launcher_dir());
//   storage.insert(id, data);            // after a successful login
//   storage.save(config.get_launcher_dir());
//   if (auto found = storage.get_by_id(id, username)) { auto& [data, this_run] = *found; ... }
//
// The file is compact JSON: back-end id → username → {"access_token",
// "refresh_token" (or null), "user_info": {"uuid", "username"}}. It holds
// tokens, so it is written with mode 0600, through a temporary file and a
// rename. A file that cannot be used leaves the store empty without a
// message; when it existed, it is kept once as auth_data.json.bak before the
// next save replaces it (its bytes when they were read and did not parse,
// else the file itself, renamed).
//
// The store lives on the GUI thread and has no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/user_info.hpp"
#include "error.hpp"

namespace launcher::config {
struct Config;
}

namespace launcher::auth {

inline constexpr std::string_view kAuthDataFileName = "auth_data.json";

class AuthStorage {
 public:
  // back-end id → username → account
  using Entries = std::map<std::string, std::map<std::string, AuthData, std::less<>>, std::less<>>;

  AuthStorage() = default;

  // Reads `launcher_dir`/auth_data.json; an empty store when it is missing,
  // unreadable or malformed (nothing of a partly read file survives).
  static AuthStorage load(const std::filesystem::path& launcher_dir);
  static AuthStorage load(const config::Config& config);

  using WallTime = std::chrono::system_clock::time_point;

  // The account, and whether it counts as authorised at `now`: it completed
  // a login in this run whose authorisation has not run out by then (the
  // default `now` asks only whether it completed one).
  std::optional<std::pair<AuthData, bool>> get_by_id(std::string_view id, std::string_view username,
                                                     WallTime now = WallTime::min()) const;
  // The usernames stored under `id`, each once, in ascending byte order.
  std::vector<std::string> get_id_nicknames(std::string_view id) const;
  // Every (back-end id, username) pair, each once.
  std::set<std::pair<std::string, std::string>> get_all_entries() const;

  // A freshly authorised account: stored, and marked as authorised in this
  // run until `counts_until`, replacing an earlier record of the same
  // username under `id`.
  void insert(const std::string& id, const AuthData& data, WallTime counts_until = WallTime::max());
  // Removes the account from both maps; a back-end id left without accounts goes too.
  void remove(std::string_view id, std::string_view username);

  // Writes the stored accounts to `launcher_dir`/auth_data.json; a failure is
  // logged at error level, and the store in memory stays as it is.
  void save(const std::filesystem::path& launcher_dir);
  void save(const config::Config& config);
  shared::Result<void> try_save(const std::filesystem::path& launcher_dir);

  const Entries& entries() const { return entries_; }
  const Entries& run_entries() const { return run_entries_; }

 private:
  Entries entries_;
  Entries run_entries_;
  // Until when each account of `run_entries_` counts as authorised.
  std::map<std::pair<std::string, std::string>, WallTime> run_until_;
  // The bytes of a file that existed but could not be parsed, until the next save keeps them.
  std::optional<std::string> unusable_file_;
  // A file that existed but could not be read, until the next save moves it aside.
  bool unreadable_file_ = false;
};

// The file's text for `entries` and back (no file access).
std::string serialize_entries(const AuthStorage::Entries& entries);
shared::Result<AuthStorage::Entries> parse_entries(std::string_view text);

}  // namespace launcher::auth

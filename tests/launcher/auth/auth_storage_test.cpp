/*
 * Checks how signed-in accounts are kept in auth_data.json and in memory. The storage tests work
 * in temporary directories: they fill a store or write the file by hand, then compare the exact
 * bytes after a save or the accounts after a load. An account is found by back-end id and then
 * username. insert puts it in the stored map and in a run map that save leaves out, which lets
 * get_by_id also tell whether the account was authorised in this run. Trouble with the file does
 * not reach the caller as an error: unreadable text gives an empty store and a backup, and a
 * failed save is logged.
 */
#include "auth/auth_storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "logs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::auth::AuthData;
using launcher::auth::AuthStorage;
using launcher::auth::UserInfo;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

AuthData account(std::string token, std::optional<std::string> refresh, std::string uuid, std::string name) {
  return AuthData(std::move(token), std::move(refresh), UserInfo(std::move(uuid), std::move(name)));
}

// The mask drops the file type bits that st_mode also holds, so a regular file with mode 0100600
// gives 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Records what a module logs while alive.
struct LogCapture {
  // The listener holds a pointer to this object, so the object must stay where it was created
  // while it listens.
  LogCapture()
      : handle(shared::logs::add_listener([this](const shared::logs::Record& r) {
          // Records may come from other threads, so adding and reading both take the lock.
          std::lock_guard lock(mutex);
          records.push_back(r);
        })) {}
  std::vector<shared::logs::Record> errors() {
    std::lock_guard lock(mutex);
    std::vector<shared::logs::Record> found;
    for (const auto& r : records)
      if (r.level == shared::logs::Level::Error) found.push_back(r);
    return found;
  }
  std::mutex mutex;
  std::vector<shared::logs::Record> records;
  // Must stay the last member: the mutex and the records then exist before the listener can be
  // called, and the handle is destroyed before them.
  shared::logs::ListenerHandle handle;
};

TEST(AuthStorage, SavesCompactInKeyOrderAndReadsItBack) {
  TempDir dir;
  AuthStorage storage = AuthStorage::load(dir.path());
  EXPECT_TRUE(storage.entries().empty());
  // Loading from a directory without the file gives an empty store and does not create the file.
  EXPECT_FALSE(fs::exists(dir / "auth_data.json"));

  storage.insert("offline", account("Steve", std::nullopt, "e9df5bd1-28bb-31c6-8eb0-4ad41f47d874", "Steve"));
  // Inserted second but written first, as ids are saved in sorted order. The token tests the
  // escaping of a quote and a line break, and the name shows that Cyrillic is written as plain
  // UTF-8.
  storage.insert("microsoft", account("tok\"1\n", "ref", "00000000000000000000000000000001", "Алекс"));
  storage.save(dir.path());

  EXPECT_EQ(read_file(dir / "auth_data.json"),
            R"({"microsoft":{"Алекс":{"access_token":"tok\"1\n","refresh_token":"ref","user_info":)"
            R"({"uuid":"00000000000000000000000000000001","username":"Алекс"}}},)"
            R"("offline":{"Steve":{"access_token":"Steve","refresh_token":null,"user_info":)"
            R"({"uuid":"e9df5bd1-28bb-31c6-8eb0-4ad41f47d874","username":"Steve"}}}})");

  const AuthStorage again = AuthStorage::load(dir.path());
  EXPECT_EQ(again.entries(), storage.entries());
  EXPECT_TRUE(again.run_entries().empty());  // never written, empty at every start
}

TEST(AuthStorage, ReadsAnyKeyOrderSkipsUnknownKeysAndWritesAMissingRefreshTokenAsNull) {
  TempDir dir;
  // Steve's account has its keys in another order, two unknown keys and no refresh token; the
  // other one has an explicit null. After the save both look the same, and the unknown keys are
  // gone.
  write_file(dir / "auth_data.json", R"( {"offline": {"Steve": {"user_info": {"username": "Steve", "extra": 1,
      "uuid": "u"}, "access_token": "Steve", "expires": 5}},
      "microsoft": {"A": {"access_token": "1", "refresh_token": null, "user_info": {"uuid": "x", "username": "A"}}}} )");
  AuthStorage storage = AuthStorage::load(dir.path());
  ASSERT_EQ(storage.entries().size(), 2u);
  const auto steve = storage.get_by_id("offline", "Steve");
  ASSERT_TRUE(steve);
  EXPECT_EQ(steve->first, account("Steve", std::nullopt, "u", "Steve"));
  // The second value is false because the account was loaded, not inserted in this run.
  EXPECT_FALSE(steve->second);

  storage.save(dir.path());
  EXPECT_EQ(read_file(dir / "auth_data.json"),
            R"({"microsoft":{"A":{"access_token":"1","refresh_token":null,"user_info":{"uuid":"x","username":"A"}}},)"
            R"("offline":{"Steve":{"access_token":"Steve","refresh_token":null,"user_info":{"uuid":"u","username":"Steve"}}}})");
}

TEST(AuthStorage, ARepeatedIdOrUsernameKeepsItsLaterValue) {
  TempDir dir;
  write_file(dir / "auth_data.json",
             R"({"offline":{"S":{"access_token":"old","user_info":{"uuid":"1","username":"S"}},)"
             R"("S":{"access_token":"new","user_info":{"uuid":"2","username":"S"}}},)"
             R"("microsoft":{"A":{"access_token":"a","user_info":{"uuid":"3","username":"A"}}},)"
             R"("microsoft":{"B":{"access_token":"b","user_info":{"uuid":"4","username":"B"}}}})");
  const AuthStorage storage = AuthStorage::load(dir.path());
  EXPECT_EQ(storage.get_by_id("offline", "S")->first.access_token, "new");
  // The later "microsoft" object replaces the earlier one as a whole. The two are not merged, so A
  // is lost and B remains.
  EXPECT_FALSE(storage.get_by_id("microsoft", "A"));
  EXPECT_TRUE(storage.get_by_id("microsoft", "B"));
}

TEST(AuthStorage, AnUnreadableFileGivesAnEmptyStoreAndIsKeptOnceBeforeTheNextSave) {
  // The truncated case drops the last 7 characters, the value "S" and four closing braces, so that
  // text ends after the colon of the username key.
  const std::string good = R"({"offline":{"S":{"access_token":"S","user_info":{"uuid":"1","username":"S"}}}})";
  struct Case {
    const char* name;
    std::string text;
  };
  // A repeated key inside an account or its user_info makes the whole file unreadable, unlike the
  // repeated ids and usernames of the test above.
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() - 7)},
      {"duplicate key in an account", R"({"offline":{"S":{"access_token":"S","access_token":"T",)"
                                      R"("user_info":{"uuid":"1","username":"S"}}}})"},
      {"duplicate key in user_info", R"({"offline":{"S":{"access_token":"S","user_info":{"uuid":"1",)"
                                     R"("uuid":"2","username":"S"}}}})"},
      {"missing uuid", R"({"offline":{"S":{"access_token":"S","user_info":{"username":"S"}}}})"},
      {"wrong type", R"({"offline":{"S":{"access_token":5,"user_info":{"uuid":"1","username":"S"}}}})"},
      {"trailing text", good + " x"},
      {"not UTF-8", "{\"offline\":{\"S\xff\":{}}}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "auth_data.json", c.text);
    AuthStorage storage = AuthStorage::load(dir.path());
    EXPECT_TRUE(storage.entries().empty());

    // The store is usable after the failed load. Its save first keeps the unreadable text byte for
    // byte in the .bak file, then writes only the new account.
    storage.insert("microsoft", account("a", "r", "u", "A"));
    storage.save(dir.path());
    EXPECT_EQ(read_file(dir / "auth_data.json.bak"), c.text);
    EXPECT_EQ(read_file(dir / "auth_data.json"),
              R"({"microsoft":{"A":{"access_token":"a","refresh_token":"r","user_info":{"uuid":"u","username":"A"}}}})");

    // Kept once: a later save leaves the backup alone.
    fs::remove(dir / "auth_data.json.bak");
    // With the backup deleted, a second save that made one again would be noticed.
    storage.save(dir.path());
    EXPECT_FALSE(fs::exists(dir / "auth_data.json.bak"));
  }
}

TEST(AuthStorage, FileIsOwnerOnlyWhenNewAndWhenItExisted) {
  TempDir dir;
  AuthStorage storage;
  storage.insert("offline", account("S", std::nullopt, "u", "S"));
  storage.save(dir.path());
  EXPECT_EQ(mode_of(dir / "auth_data.json"), 0600u);

  write_file(dir / "auth_data.json", "{}");
  // Starts from mode 0777, so a save that kept the permissions of the existing file would fail the
  // check.
  fs::permissions(dir / "auth_data.json", fs::perms::all);
  storage.save(dir.path());
  EXPECT_EQ(mode_of(dir / "auth_data.json"), 0600u);
}

TEST(AuthStorage, MissingLauncherSubdirectoryIsCreated) {
  TempDir dir;
  AuthStorage storage = AuthStorage::load(dir / "a/b");
  // Checked before the save, which shows that load creates both missing levels.
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  storage.insert("offline", account("S", std::nullopt, "u", "S"));
  storage.save(dir / "a/b");
  EXPECT_TRUE(AuthStorage::load(dir / "a/b").get_by_id("offline", "S"));
}

TEST(AuthStorage, AnInterruptedSaveKeepsTheOldFileAndIsLoggedAsAnError) {
  TempDir dir;
  AuthStorage storage;
  storage.insert("offline", account("S", std::nullopt, "u", "S"));
  storage.save(dir.path());
  const std::string before = read_file(dir / "auth_data.json");

  // A file-size limit below the new content cuts the write short, as a full disk would.
  storage.insert("microsoft", account(std::string(4096, 't'), "secret-refresh", "u2", "A"));
  LogCapture log;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that save can handle.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered; the unchanged hard limit lets the process raise it again after
  // the save.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  storage.save(dir.path());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(read_file(dir / "auth_data.json"), before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1) << "a temporary file was left behind";
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "launcher::auth::auth_storage");
  EXPECT_TRUE(errors[0].message.starts_with("Failed to save auth_data.json:\n")) << errors[0].message;
  // The log must contain neither token: this looks for the refresh token, the next line for a
  // piece of the access token.
  EXPECT_EQ(errors[0].message.find("secret-refresh"), std::string::npos);
  EXPECT_EQ(errors[0].message.find("tttt"), std::string::npos);

  // The store in memory still has both accounts, and the next save writes them.
  EXPECT_TRUE(storage.get_by_id("microsoft", "A"));
  storage.save(dir.path());
  EXPECT_TRUE(AuthStorage::load(dir.path()).get_by_id("microsoft", "A"));
}

TEST(AuthStorage, RunEntriesTellWhatWasAuthorisedInThisRun) {
  TempDir dir;
  write_file(dir / "auth_data.json",
             R"({"telegram_http://a":{"S":{"access_token":"old","user_info":{"uuid":"1","username":"S"}},)"
             R"("T":{"access_token":"t","user_info":{"uuid":"2","username":"T"}}}})");
  AuthStorage storage = AuthStorage::load(dir.path());
  const std::string id = "telegram_http://a";

  // Only stored: not authorised in this run.
  EXPECT_EQ(storage.get_by_id(id, "S")->second, false);
  // Replaces the stored token and marks S as authorised in this run; T, under the same id, stays
  // as loaded.
  storage.insert(id, account("new", std::nullopt, "1", "S"));
  const auto s = storage.get_by_id(id, "S");
  EXPECT_EQ(s->first.access_token, "new");
  EXPECT_TRUE(s->second);
  // The id is in the run map, the username is not: found in the stored map.
  EXPECT_EQ(storage.get_by_id(id, "T")->second, false);
  EXPECT_FALSE(storage.get_by_id(id, "U"));
  EXPECT_FALSE(storage.get_by_id("offline", "S"));

  // The same username under another id is another account.
  storage.insert("offline", account("S", std::nullopt, "9", "S"));
  // Still uuid 1, not the 9 just inserted for the same name under "offline".
  EXPECT_EQ(storage.get_by_id(id, "S")->first.user_info.uuid, "1");
  // S is in both the stored and the run map but is listed once.
  EXPECT_EQ(storage.get_id_nicknames(id), (std::vector<std::string>{"S", "T"}));
  EXPECT_EQ(storage.get_all_entries(),
            (std::set<std::pair<std::string, std::string>>{{"offline", "S"}, {id, "S"}, {id, "T"}}));

  // Removes the account from both maps, as the run map no longer has the id at the end of the
  // test.
  storage.remove(id, "S");
  EXPECT_FALSE(storage.get_by_id(id, "S"));
  storage.remove(id, "T");
  // Removing an account that does not exist changes nothing.
  storage.remove("microsoft", "nobody");
  storage.save(dir.path());
  // The last username of an id takes the id with it.
  EXPECT_EQ(read_file(dir / "auth_data.json"),
            R"({"offline":{"S":{"access_token":"S","refresh_token":null,"user_info":{"uuid":"9","username":"S"}}}})");
  EXPECT_TRUE(storage.run_entries().contains("offline"));
  EXPECT_FALSE(storage.run_entries().contains(id));
}

TEST(UserInfo, ReadsAnyObjectWithUuidAndUsername) {
  const auto info = UserInfo::deserialize(R"({"id":7,"username":"Steve","uuid":"abc","skins":[]})");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, UserInfo("abc", "Steve"));
  // Valid JSON of the wrong shape is refused with an error that names the expected type.
  const auto wrong = UserInfo::deserialize(R"([1])");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("expected struct UserInfo"), std::string::npos) << wrong.error().to_string();
  EXPECT_FALSE(UserInfo::deserialize(R"({"uuid":"abc"})"));
  // The text "token" stands where an account object belongs, so the error names AuthData and not
  // the outer map.
  const auto entries = launcher::auth::parse_entries(R"({"offline":{"S":"token"}})");
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().to_string().find("expected struct AuthData"), std::string::npos)
      << entries.error().to_string();
}

}  // namespace

#include "platform/credentials.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logs.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shared::platform::CredentialStore;
using shared::platform::FileCredentialStore;
using shared::platform::MemoryCredentialStore;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// What every store does, whatever keeps the secrets.
void check_store(CredentialStore& store) {
  auto none = store.get("elyby_client");
  ASSERT_TRUE(none) << none.error().joined();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store.set("elyby_client", "s3cret"));
  ASSERT_TRUE(store.set("elyby_other", "x"));
  ASSERT_TRUE(store.set("elyby_client", "replaced"));
  EXPECT_EQ(store.get("elyby_client").value(), std::optional<std::string>("replaced"));
  ASSERT_TRUE(store.remove("elyby_client"));
  ASSERT_TRUE(store.remove("never_stored"));
  EXPECT_FALSE(store.get("elyby_client").value());
  EXPECT_EQ(store.get("elyby_other").value(), std::optional<std::string>("x"));
}

TEST(CredentialStore, MemoryStoreKeepsReplacesAndRemoves) {
  MemoryCredentialStore store;
  check_store(store);
}

TEST(CredentialStore, FileStoreKeepsSecretsOwnerOnlyAcrossInstances) {
  TempDir dir;
  const auto file = dir / "data/credentials.json";
  {
    FileCredentialStore store(file);
    check_store(store);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file), R"({"elyby_other":"x"})");

  // An existing file of wider mode is narrowed by the next change.
  fs::permissions(file, fs::perms::all);
  FileCredentialStore again(file);
  EXPECT_EQ(again.get("elyby_other").value(), std::optional<std::string>("x"));
  ASSERT_TRUE(again.set("k", "v"));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CredentialStore, UnparsableFileReadsAsEmptyAndIsKeptOnce) {
  TempDir dir;
  const auto file = dir / "credentials.json";
  write_file(file, "{\"k\":");
  FileCredentialStore store(file);
  EXPECT_FALSE(store.get("k").value());
  EXPECT_EQ(read_file(dir / "credentials.json.bak"), "{\"k\":");
  fs::remove(dir / "credentials.json.bak");
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_FALSE(fs::exists(dir / "credentials.json.bak"));
  EXPECT_EQ(read_file(file), R"({"k":"v"})");
}

TEST(CredentialStore, FailuresAreErrorsWithoutTheSecret) {
  TempDir dir;
  fs::create_directories(dir / "credentials.json");  // a directory where the file should be
  FileCredentialStore store(dir / "credentials.json");
  auto set = store.set("k", "the-secret");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().joined().find("the-secret"), std::string::npos);
  EXPECT_FALSE(store.get("k"));
}

TEST(CredentialStore, WithoutASessionBusTheFileStoreIsUsedAfterOneWarning) {
  // No session bus and no display to start one from: the Secret Service cannot answer.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* display = std::getenv("DISPLAY");
  const std::string saved_bus = bus ? bus : "", saved_display = display ? display : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brelvix-test-bus", 1);
  ::unsetenv("DISPLAY");

  std::mutex mutex;
  std::vector<shared::logs::Record> warnings;
  TempDir dir;
  std::unique_ptr<CredentialStore> store;
  {
    auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
      std::lock_guard lock(mutex);
      if (r.level == shared::logs::Level::Warn) warnings.push_back(r);
    });
    store = shared::platform::open_credential_store("brelvix_test", dir.path());
    ASSERT_TRUE(store->set("elyby_x", "secret-value"));
  }
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);

  auto* file_store = dynamic_cast<FileCredentialStore*>(store.get());
  ASSERT_NE(file_store, nullptr);
  EXPECT_EQ(file_store->file(), dir / "credentials.json");
  EXPECT_TRUE(fs::exists(dir / "credentials.json"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "shared::platform::credentials");
  EXPECT_NE(warnings[0].message.find((dir / "credentials.json").string()), std::string::npos) << warnings[0].message;
  EXPECT_EQ(warnings[0].message.find("secret-value"), std::string::npos);
}

// The real Secret Service: GNOME Keyring on a session bus of its own. The
// test runs itself again inside `dbus-run-session`, with the keyring daemon
// started (and unlocked) there; that inner run talks to it through
// libsecret, as the program does. The keyring lives in a temporary home.
TEST(CredentialStore, SecretServiceKeepsReadsAndDeletesAnElyBySecret) {
  TempDir dir;
  if (std::getenv("BRELVIX_TEST_IN_KEYRING_SESSION")) {
    auto store = shared::platform::open_credential_store("brelvix_test", dir.path());
    ASSERT_EQ(dynamic_cast<FileCredentialStore*>(store.get()), nullptr) << "the file store was used";
    // The daemon opens its login keyring a moment after it answers on the bus.
    bool opened = false;
    for (int i = 0; i < 100 && !opened; ++i) {
      opened = store->set("elyby_probe", "x").has_value();
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(opened) << "the keyring never took a secret";
    ASSERT_TRUE(store->remove("elyby_probe"));
    check_store(*store);
    // Another store of the same application reads the service's copy.
    auto again = shared::platform::open_credential_store("brelvix_test", dir.path());
    EXPECT_EQ(again->get("elyby_other").value(), std::optional<std::string>("x"));
    ASSERT_TRUE(again->remove("elyby_other"));
    EXPECT_FALSE(store->get("elyby_other").value());
    EXPECT_FALSE(fs::exists(dir / "credentials.json"));
    return;
  }
  if (!shared::platform::secret_service_supported()) GTEST_SKIP() << "this build has no libsecret";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  // The "login" keyring (made and unlocked with the password given) is the
  // default collection, so storing needs no prompt.
  write_file(dir / "home/.local/share/keyrings/default", "login");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  auto run = shared::platform::run_captured(
      {.program = "dbus-run-session",
       .args = {"--", "sh", "-c",
                "printf 'brelvix-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 111; "
                // The daemon makes the login keyring after it forked: until it is there, storing would prompt.
                "for i in $(seq 200); do [ -e \"$XDG_DATA_HOME/keyrings/login.keyring\" ] && break; sleep 0.05; done; "
                "exec \"$0\" --gtest_filter=\"$1\"",
                fs::read_symlink("/proc/self/exe").string(), filter},
       .stdout_to = shared::platform::Stream::Pipe,
       .stderr_to = shared::platform::Stream::Pipe,
       .env = {{"BRELVIX_TEST_IN_KEYRING_SESSION", "1"},
               {"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
               {"XDG_RUNTIME_DIR", (dir / "run").string()}}},
      std::chrono::seconds(60));
  const std::string output = run ? run->stdout_text + run->stderr_text : "";
  std::string no_session;
  if (!run) {
    no_session = "dbus-run-session could not be started (" + run.error().to_string() + ")";
  } else if (run->status.code == 111 || run->status.code == 127) {
    no_session = "gnome-keyring-daemon could not be started:\n" + output;
  } else if (output.find("[ RUN      ]") == std::string::npos) {
    no_session = "no session bus could be started:\n" + output;
  }
  if (!no_session.empty()) {
    // Then the program keeps its secrets in the file store, as the test without a bus shows.
    GTEST_SKIP() << no_session << "\n(scripts/deps installs gnome-keyring and dbus-daemon)";
  }
  EXPECT_TRUE(run->status.success()) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace

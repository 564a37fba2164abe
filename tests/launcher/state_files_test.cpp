// The three state files (accounts, configuration, local instances) when one
// exists and cannot be used: unreadable, or not what it should hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "auth/auth_storage.hpp"
#include "config/runtime_config.hpp"
#include "platform/credentials.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "version/instance_storage.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// While it lives, the process acts as another user than the files' owner
// (root reads anything; as "nobody" it is refused like anyone else). Not root:
// nothing to change, the files' mode refuses the reading already.
class ReadingAsAnotherUser {
 public:
  ReadingAsAnotherUser() {
    if (::geteuid() == 0) switched_ = ::seteuid(65534) == 0;
  }
  ~ReadingAsAnotherUser() {
    if (switched_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  bool ready() const { return ::geteuid() != 0; }

 private:
  bool switched_ = false;
};

// One state file: its name, a content that loads, and its load followed by a
// save (returned; none when the load refuses the file: config.json stops the
// program, the credential store fails every use).
struct StateFile {
  const char* name;
  std::string valid;
  std::function<std::function<void()>(const fs::path& dir)> load;
};

const char* const VALID_CONFIG = R"({"java_paths":{},"xmx":{},"use_native_glfw":{},"lang":"Russian",)"
                                 R"("hide_launcher_after_launch":true,"auth_profiles":{}})";

std::vector<StateFile> state_files(shared::runtime::Runtime& runtime) {
  return {
      {"auth_data.json", R"({"offline":{"S":{"access_token":"S","user_info":{"uuid":"1","username":"S"}}}})",
       [](const fs::path& dir) -> std::function<void()> {
         auto storage = std::make_shared<launcher::auth::AuthStorage>(launcher::auth::AuthStorage::load(dir));
         return [storage, dir] {
           storage->insert("offline", launcher::auth::AuthData("T", std::nullopt, {"2", "T"}));
           ASSERT_TRUE(storage->try_save(dir));
         };
       }},
      {"config.json", VALID_CONFIG,
       [](const fs::path& dir) -> std::function<void()> {
         auto config = launcher::config::Config::try_load(dir);
         if (!config) {
           EXPECT_EQ(config.error().to_string(), "Failed to read config file");
           return {};
         }
         auto shared = std::make_shared<launcher::config::Config>(std::move(*config));
         return [shared] { ASSERT_TRUE(shared->try_save()); };
       }},
      {"local_instances.json", R"([{"version_info":{"id":"a","url":"u","sha1":"s"},"status":"UpToDate"}])",
       [&runtime](const fs::path& dir) -> std::function<void()> {
         auto storage = std::make_shared<launcher::version::InstanceStorage>(
             runtime.block_on(launcher::version::InstanceStorage::load_from(dir, runtime.blocking_executor())));
         return [storage, dir, &runtime] {
           storage->instances.push_back({{.id = "b", .url = "u", .sha1 = "s"}, launcher::version::InstanceStatus::Outdated});
           runtime.block_on(storage->safe_save(dir, runtime.blocking_executor()));
         };
       }},
      {"credentials.json", R"({"elyby_a":"secret-a"})",
       [](const fs::path& dir) -> std::function<void()> {
         auto store = std::make_shared<shared::platform::FileCredentialStore>(dir / "credentials.json");
         if (!store->get("elyby_a")) {
           // Refused at every use, so it is never replaced.
           EXPECT_FALSE(store->set("elyby_b", "secret-b"));
           return {};
         }
         return [store] { ASSERT_TRUE(store->set("elyby_b", "secret-b")); };
       }},
  };
}

TEST(StateFiles, AFileThatExistsAndCannotBeUsedIsKeptOnceAsBak) {
  shared::runtime::Runtime runtime{2, 2};
  // ReadError: a link to a file that opens and then fails to read (EIO).
  enum class Cause { Unreadable, LinkLoop, ReadError, Unparsable };
  for (const auto& file : state_files(runtime)) {
    for (Cause cause : {Cause::Unreadable, Cause::LinkLoop, Cause::ReadError, Cause::Unparsable}) {
      const char* cause_name = cause == Cause::Unreadable ? "unreadable"
                               : cause == Cause::LinkLoop ? "a link to itself"
                               : cause == Cause::ReadError ? "a read error after the open"
                                                           : "unparsable";
      SCOPED_TRACE(std::string(file.name) + ", " + cause_name);
      TempDir t;
      const fs::path dir = t / "data";
      const fs::path path = dir / file.name;
      fs::path bak = path;
      bak += ".bak";
      fs::create_directories(dir);
      // Searchable by anyone, so that only the file itself refuses the reading.
      fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      const std::string old = cause == Cause::Unparsable ? std::string("{\"broken\": ") : file.valid;

      // Where the link points, for the two causes that are links.
      const fs::path link_target = cause == Cause::LinkLoop ? fs::path(file.name) : fs::path("/proc/self/mem");
      const bool is_link = cause == Cause::LinkLoop || cause == Cause::ReadError;
      std::function<void()> save;
      if (is_link) {
        fs::create_symlink(link_target, path);
        save = file.load(dir);
      } else {
        write_file(path, old);
        if (cause == Cause::Unparsable) {
          save = file.load(dir);
        } else {
          fs::permissions(path, fs::perms::none);
          ReadingAsAnotherUser other;
          ASSERT_TRUE(other.ready()) << "cannot read as another user";
          save = file.load(dir);
        }
      }

      if (!save) {
        // Refused at load: the file stays as it was.
        EXPECT_TRUE(std::string_view(file.name) == "config.json" || std::string_view(file.name) == "credentials.json");
        EXPECT_NE(cause, Cause::Unparsable);
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(bak)));
        continue;
      }
      save();
      if (is_link) {
        ASSERT_TRUE(fs::is_symlink(bak));
        EXPECT_EQ(fs::read_symlink(bak), link_target);
      } else {
        EXPECT_EQ(read_file(bak), old);
      }
      EXPECT_FALSE(fs::is_symlink(path));
      EXPECT_NE(read_file(path), old);
      // Once: the next save leaves the place of the backup alone.
      fs::remove(bak);
      save();
      EXPECT_FALSE(fs::exists(fs::symlink_status(bak)));
    }
  }
}

}  // namespace

namespace {

// Kept in a dotfiles folder and linked into place: every save goes to the
// file the link points to (through a chain of links too), and the links stay.
TEST(StateFiles, AFileLinkedIntoPlaceIsSavedWhereTheLinkPoints) {
  shared::runtime::Runtime runtime{2, 2};
  for (const auto& file : state_files(runtime)) {
    for (bool chain : {false, true}) {
      SCOPED_TRACE(std::string(file.name) + (chain ? ", a link to a link" : ", one relative link"));
      TempDir t;
      const fs::path dir = t / "data";
      const fs::path dotfiles = t / "dotfiles";
      fs::create_directories(dir);
      fs::create_directories(dotfiles / "more");
      const fs::path real = dotfiles / "more" / file.name;
      write_file(real, file.valid);
      const fs::path path = dir / file.name;
      fs::path link_target = fs::path("../dotfiles/more") / file.name;
      if (chain) {
        fs::create_symlink(fs::path("more") / file.name, dotfiles / file.name);
        link_target = dotfiles / file.name;  // absolute, to the second link
      }
      fs::create_symlink(link_target, path);

      auto save = file.load(dir);
      ASSERT_TRUE(save) << "the linked file was refused at load";
      save();
      ASSERT_TRUE(fs::is_symlink(path)) << "the link was replaced by a plain file";
      EXPECT_EQ(fs::read_symlink(path), link_target);
      if (chain) {
        EXPECT_TRUE(fs::is_symlink(dotfiles / file.name));
      }
      EXPECT_NE(read_file(real), file.valid) << "the file the link points to was not saved";
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(path) += ".bak")));
      // Nothing left beside the link or beside the file.
      for (const fs::path& folder : {dir, dotfiles / "more"}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
          EXPECT_EQ(entry.path().filename(), file.name) << entry.path();
        }
      }
    }
  }
}

// A link to a file the user cannot write fails to save as that file itself
// would: config.json's save reports the write failure, and the link and the
// file stay as they were.
TEST(StateFiles, ALinkToAFileTheUserCannotWriteIsAWriteFailure) {
  TempDir t;
  const fs::path dir = t / "data";
  fs::create_directories(dir);
  fs::create_directories(t / "dotfiles");
  const fs::path real = t / "dotfiles/config.json";
  write_file(real, VALID_CONFIG);
  fs::permissions(real, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(real, dir / "config.json");

  auto config = launcher::config::Config::try_load(dir);
  ASSERT_TRUE(config) << config.error().detailed();
  config->lang = launcher::lang::Lang::English;
  auto saved = config->try_save();
  ASSERT_FALSE(saved) << "saved over a file the user cannot write";
  EXPECT_EQ(saved.error().to_string(), "Failed to write config file");
  EXPECT_EQ(saved.error().errno_value(), EACCES) << saved.error().detailed();
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(read_file(real), VALID_CONFIG);
}

}  // namespace

/*
 * Checks how the launcher's settings pass between a Config and config.json in a data directory.
 * Loading has three outcomes: the file is used, it is set aside for the defaults with
 * unusable_file filled, or reading fails. Saving is checked against exact text, and with a
 * rejected file, a read-only file and a kill in mid-save. try_load and try_save return their
 * errors, while load and save end the process with code 1, so those failures run in death tests.
 * Each test has its own TempDir and shares no file with another.
 */
#include "config/runtime_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logs.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using launcher::config::AuthProfile;
using launcher::config::Config;
using launcher::lang::Lang;
using test_support::TempDir;

namespace {

// Each key sits on a line of its own, which without_key relies on. unknown_key comes last, so
// every required line ends in a comma and can be dropped while the rest stays valid JSON; it also
// shows that an unknown key does not make a file unusable.
const char* const FULL = R"({
  "java_paths": {"Pack": "/usr/bin/java"},
  "assets_dir": null,
  "data_dir": "/srv/launcher",
  "xmx": {"Pack": "4096M"},
  "use_native_glfw": {"Pack": true},
  "selected_instance_name": "Pack",
  "lang": "Russian",
  "hide_launcher_after_launch": false,
  "auth_profiles": {"Pack": {"auth_backend_id": "offline", "username": "Steve"}},
  "unknown_key": [1, 2, 3]
}
)";

// Drops the whole line of a top-level key, from its two leading spaces through the newline. The
// key must be present: otherwise find gives npos and erase throws std::out_of_range.
std::string without_key(std::string text, const std::string& key) {
  auto start = text.find("  \"" + key + "\"");
  auto end = text.find('\n', start);
  return text.erase(start, end - start + 1);
}

TEST(Config, LoadTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no config.json at all
    bool defaults;                    // whether the defaults come back
  };
  std::string full = FULL;
  // A file is taken whole or not at all. Spaces, tabs and line breaks after the object are
  // accepted, but a no-break space is not whitespace in JSON, so it counts as stray content just
  // like a second value.
  std::vector<Case> cases = {
      {"missing file", std::nullopt, true},
      {"full file", full, false},
      {"bad JSON", std::string("{\"java_paths\": {"), true},
      {"byte-order mark", "\xEF\xBB\xBF" + full, true},
      {"second value after the object", full + "{}", true},
      {"trailing blank lines", full + "\n\n  \t\r\n", false},
      {"no-break space after the object", full + "\xC2\xA0", true},
      {"lang in lower case", std::string(R"({"java_paths":{},"xmx":{},"use_native_glfw":{},"lang":"russian",)"
                                         R"("hide_launcher_after_launch":true,"auth_profiles":{}})"),
       true},
      {"profile without username", std::string(R"({"java_paths":{},"xmx":{},"use_native_glfw":{},"lang":"English",)"
                                               R"("hide_launcher_after_launch":true,"auth_profiles":{"a":{"auth_backend_id":"x"}}})"),
       true},
      {"duplicate key", std::string(R"({"java_paths":{},"java_paths":{},"xmx":{},"use_native_glfw":{},"lang":"English",)"
                                    R"("hide_launcher_after_launch":true,"auth_profiles":{}})"),
       true},
  };
  // assets_dir, data_dir and selected_instance_name are not in this list because they may be none.
  // Only one line is missing from an otherwise good file, so falling back to the defaults can only
  // be due to that key.
  for (const char* required : {"java_paths", "xmx", "use_native_glfw", "lang", "hide_launcher_after_launch", "auth_profiles"}) {
    cases.push_back({required, without_key(full, required), true});
  }
  for (const auto& c : cases) {
    TempDir t;
    if (c.file) test_support::write_file(t / "config.json", *c.file);
    auto loaded = Config::try_load(t.path());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().detailed();
    if (c.defaults) {
      EXPECT_TRUE(loaded->java_paths.empty()) << c.name;
      EXPECT_FALSE(loaded->selected_instance_name) << c.name;
      EXPECT_EQ(loaded->lang, Lang::English) << c.name;
      EXPECT_TRUE(loaded->hide_launcher_after_launch) << c.name;
      // unusable_file tells a missing file from a rejected one: it stays empty when there was
      // nothing to read and is set when a file was there but could not be used.
      EXPECT_EQ(loaded->unusable_file.has_value(), c.file.has_value()) << c.name;
    } else {
      EXPECT_EQ(loaded->java_paths.at("Pack"), "/usr/bin/java") << c.name;
      EXPECT_EQ(loaded->data_dir, "/srv/launcher");
      EXPECT_FALSE(loaded->assets_dir);
      EXPECT_EQ(loaded->xmx.at("Pack"), "4096M");
      EXPECT_TRUE(loaded->use_native_glfw.at("Pack"));
      EXPECT_EQ(loaded->selected_instance_name, "Pack");
      EXPECT_EQ(loaded->lang, Lang::Russian);
      EXPECT_FALSE(loaded->hide_launcher_after_launch);
      EXPECT_EQ(loaded->auth_profiles.at("Pack"), (AuthProfile{"offline", "Steve"}));
      EXPECT_FALSE(loaded->unusable_file);
    }
    // Loading never writes.
    EXPECT_EQ(fs::exists(t / "config.json"), c.file.has_value()) << c.name;
  }
}

// assets_dir and data_dir are absent and selected_instance_name is null; both forms mean none, and
// neither makes the file unusable.
TEST(Config, AbsentAndNullOptionalsLoadAsNone) {
  TempDir t;
  test_support::write_file(t / "config.json",
                           R"({"java_paths":{},"xmx":{},"use_native_glfw":{},"selected_instance_name":null,)"
                           R"("lang":"English","hide_launcher_after_launch":true,"auth_profiles":{}})");
  auto c = Config::try_load(t.path());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->unusable_file);
  EXPECT_FALSE(c->assets_dir);
  EXPECT_FALSE(c->data_dir);
  EXPECT_FALSE(c->selected_instance_name);
}

// Bad JSON gives the defaults, but a path that cannot be read as UTF-8 text is an error, so load
// ends the program instead of carrying on with defaults.
TEST(Config, UnreadableFileIsFatal) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"invalid UTF-8", [](const fs::path& p) { test_support::write_file(p, "{\"lang\": \"\xff\xfe\"}"); }},
  };
  for (const auto& c : cases) {
    TempDir t;
    c.make(t / "config.json");
    auto r = Config::try_load(t.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "Failed to read config file") << c.name;
    EXPECT_EXIT(Config::load(t.path()), testing::ExitedWithCode(1), "Failed to read config file: ") << c.name;
  }
}

// The text is compared byte for byte: two-space indent, keys in this order, none written as null,
// empty maps on one line, and no newline after the closing brace.
TEST(Config, SaveWritesTheGoldenLayout) {
  TempDir t;
  Config c;
  c.data_directory = t / "data";  // missing: created by the save
  c.save();
  EXPECT_EQ(test_support::read_file(t / "data/config.json"),
            "{\n"
            "  \"java_paths\": {},\n"
            "  \"assets_dir\": null,\n"
            "  \"data_dir\": null,\n"
            "  \"xmx\": {},\n"
            "  \"use_native_glfw\": {},\n"
            "  \"selected_instance_name\": null,\n"
            "  \"lang\": \"English\",\n"
            "  \"hide_launcher_after_launch\": true,\n"
            "  \"auth_profiles\": {}\n"
            "}");

  c.selected_instance_name = "Пак \"1\"";
  c.xmx["Пак \"1\""] = "2048M";
  c.lang = Lang::Russian;
  c.set_selected_auth_profile({"offline", "Steve"});  // saves
  EXPECT_EQ(test_support::read_file(t / "data/config.json"),
            "{\n"
            "  \"java_paths\": {},\n"
            "  \"assets_dir\": null,\n"
            "  \"data_dir\": null,\n"
            "  \"xmx\": {\n"
            "    \"Пак \\\"1\\\"\": \"2048M\"\n"
            "  },\n"
            "  \"use_native_glfw\": {},\n"
            "  \"selected_instance_name\": \"Пак \\\"1\\\"\",\n"
            "  \"lang\": \"Russian\",\n"
            "  \"hide_launcher_after_launch\": true,\n"
            "  \"auth_profiles\": {\n"
            "    \"Пак \\\"1\\\"\": {\n"
            "      \"auth_backend_id\": \"offline\",\n"
            "      \"username\": \"Steve\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = Config::try_load(t / "data");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->auth_profiles, c.auth_profiles);
  EXPECT_EQ(back->xmx, c.xmx);
}

TEST(Config, SelectedProfileOperations) {
  TempDir t;
  Config c;
  c.data_directory = t.path();
  std::vector<std::string> warnings;
  auto listen = shared::logs::add_listener([&](const shared::logs::Record& r) {
    if (r.level == shared::logs::Level::Warn) warnings.push_back(r.message);
  });

  c.set_selected_auth_profile({"offline", "Steve"});
  c.clear_selected_auth_profile();
  EXPECT_FALSE(fs::exists(t / "config.json"));  // nothing selected: nothing written
  EXPECT_EQ(warnings, (std::vector<std::string>{"Failed to set selected auth profile: no selected instance name",
                                                "Failed to clear selected auth profile: no selected instance name"}));
  EXPECT_EQ(c.get_selected_auth_profile(), nullptr);

  c.selected_instance_name = "A";
  c.set_selected_auth_profile({"microsoft", "Alex"});
  ASSERT_NE(c.get_selected_auth_profile(), nullptr);
  EXPECT_EQ(c.get_selected_auth_profile()->username, "Alex");
  // The set above wrote the file; with it removed, its presence below can only come from clearing.
  fs::remove(t / "config.json");
  c.clear_selected_auth_profile();
  c.clear_selected_auth_profile();  // no entry: still rewrites the file
  EXPECT_TRUE(fs::exists(t / "config.json"));
  EXPECT_EQ(c.get_selected_auth_profile(), nullptr);
}

// The first save after a rejected load keeps the old text as config.json.bak. The second must
// leave that backup alone: making it again would replace the player's broken text with the good
// JSON of the first save.
TEST(Config, UnusableFileIsKeptOnceAsBackup) {
  TempDir t;
  test_support::write_file(t / "config.json", "{\"java_paths\": oops");
  auto c = Config::try_load(t.path());
  ASSERT_TRUE(c);
  c->save();
  EXPECT_EQ(test_support::read_file(t / "config.json.bak"), "{\"java_paths\": oops");
  c->lang = Lang::Russian;
  c->save();
  EXPECT_EQ(test_support::read_file(t / "config.json.bak"), "{\"java_paths\": oops");
  EXPECT_NE(test_support::read_file(t / "config.json").find("Russian"), std::string::npos);
}

// A config.json the player made read-only is a write failure: the save stops
// the program and the file keeps its content and mode (as root too).
TEST(Config, AReadOnlyFileIsAWriteFailureAndStaysAsItWas) {
  TempDir t;
  Config c;
  c.data_directory = t.path();
  c.save();
  const auto before = test_support::read_file(t / "config.json");
  // Replacing a file by rename needs write permission on the directory only, so a save done that
  // way has to look at the file's own mode to refuse here.
  ASSERT_EQ(::chmod((t / "config.json").c_str(), 0444), 0);
  c.lang = Lang::Russian;
  auto r = c.try_save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to write config file");
  EXPECT_EXIT(c.save(), testing::ExitedWithCode(1), "Failed to write config file: .*Permission denied");
  EXPECT_EQ(test_support::read_file(t / "config.json"), before);
  struct stat st {};
  ASSERT_EQ(::stat((t / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(Config, KilledSaveLeavesOldOrNewFileWhole) {
  TempDir t;
  Config a;
  a.data_directory = t.path();
  // Two thousand entries make each save long enough for the kill to have a fair chance of landing
  // inside it.
  for (int i = 0; i < 2000; ++i) a.java_paths["instance " + std::to_string(i)] = "/usr/lib/jvm/java-17/bin/java";
  Config b = a;
  b.lang = Lang::Russian;
  a.save();
  auto text_a = test_support::read_file(t / "config.json");
  ASSERT_TRUE(b.try_save());
  auto text_b = test_support::read_file(t / "config.json");
  // The delay before the kill grows from 3000 microseconds in round 0 to 3000 + 9 * 700 = 9300 in
  // round 9, so the saves are cut at different points.
  for (int round = 0; round < 10; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child loops until it is killed; leaving the loop would let it run on through the test
      // as a second copy of the runner.
      for (;;) {
        (void)a.try_save();
        (void)b.try_save();
      }
    }
    ::usleep(static_cast<useconds_t>(3000 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // waitpid has returned, so the child can no longer write. The two texts differ in lang, and a
    // truncated or mixed file would equal neither.
    auto text = test_support::read_file(t / "config.json");
    ASSERT_TRUE(text == text_a || text == text_b) << "round " << round;
    ASSERT_TRUE(Config::try_load(t.path())->unusable_file == std::nullopt);
  }
}

}  // namespace

/*
 * Tests how a launch command is put together from metadata, configuration and account, and what a
 * started process receives. LaunchTest compiles a small Java game and agent once per suite;
 * LaunchEnv then gives a test its own launcher folder with metadata that points at those jars.
 * Tests that run Java follow one path: install the files, prepare or launch, wait for the child,
 * then read the record the game wrote, which exists in full only after the wait. The others
 * inspect the prepared command, its error or the logged lines. Log filters and listeners reach
 * beyond a single test, so a test that sets a filter puts the default back.
 */
#include "launch/launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs.hpp"
#include "platform/process.hpp"
#include "support/scripted_game.hpp"
#include "support/temp_dir.hpp"
#include "app/java_state.hpp"
#include "version/complete_version_metadata.hpp"

namespace {

namespace fs = std::filesystem;
namespace launch = launcher::launch;
using shared::version::version_metadata::ComplexArgument;
using shared::version::version_metadata::Library;
using shared::version::version_metadata::LibraryDownloads;
using shared::version::version_metadata::Os;
using shared::version::version_metadata::Rule;
using shared::version::version_metadata::VariableArgument;
using test_support::read_file;
using test_support::write_file;

// A game and an agent compiled once: the game writes its arguments, JVM
// options, class path and working directory to launch-record.txt in its
// working directory and one line to each output stream; the agent writes its
// argument to agent-record.txt.
struct JavaBuild {
  // Holds the sources, classes and jars. The environments copy the jars from here, so the build
  // has to outlive them.
  test_support::TempDir dir;
  fs::path game_jar;
  fs::path agent_jar;
  // A valid jar without classes, used for the libraries: they only have to exist and be named on
  // the class path.
  fs::path empty_jar;

  // Needs javac and jar on the search path. A failed step is reported by run, but its ASSERT only
  // leaves run itself, so the constructor carries on with the following steps.
  JavaBuild() {
    // The exit code is 3 when the last argument is "fail" and 0 otherwise, which lets a test
    // choose the result through the metadata. The prefixes jvm:, arg:, cp: and dir: are what
    // record_lines looks for. The record is written before the exit, so it is there in both cases.
    write_file(dir / "src/Game.java", R"(
import java.nio.file.*;
import java.util.*;
public class Game {
  public static void main(String[] args) throws Exception {
    StringBuilder out = new StringBuilder();
    for (String a : java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()) out.append("jvm:").append(line(a)).append('\n');
    for (String a : args) out.append("arg:").append(line(a)).append('\n');
    out.append("cp:").append(System.getProperty("java.class.path")).append('\n');
    out.append("dir:").append(System.getProperty("user.dir")).append('\n');
    Files.writeString(Paths.get("launch-record.txt"), out.toString());
    System.out.println("game says hello on stdout");
    System.err.println("game says hello on stderr");
    System.exit(args.length > 0 && args[args.length - 1].equals("fail") ? 3 : 0);
  }
  // One record per line: a line break in an argument is written as \n.
  static String line(String a) { return a.replace("\n", "\\n").replace("\r", "\\r"); }
}
)");
    // Java calls premain before the main method and passes it the text after '=' of the -javaagent
    // option, so agent-record.txt proves both that the agent was loaded and what it was given.
    write_file(dir / "src/Agent.java", R"(
import java.nio.file.*;
public class Agent {
  public static void premain(String arg) throws Exception { Files.writeString(Paths.get("agent-record.txt"), arg); }
}
)");
    // Java finds the agent class through this manifest entry. The line break at the end matters,
    // since a last manifest line without one may be ignored.
    write_file(dir / "agent.mf", "Premain-Class: Agent\n");
    fs::create_directories(dir / "game");
    fs::create_directories(dir / "agent");
    fs::create_directories(dir / "empty");
    write_file(dir / "empty/readme.txt", "library");
    run("javac", {"-d", (dir / "game").string(), (dir / "src/Game.java").string()});
    run("javac", {"-d", (dir / "agent").string(), (dir / "src/Agent.java").string()});
    game_jar = dir / "game.jar";
    agent_jar = dir / "agent.jar";
    empty_jar = dir / "empty.jar";
    run("jar", {"cf", game_jar.string(), "-C", (dir / "game").string(), "."});
    // The m in cfm adds the manifest file, whose name has to follow the jar name in the same order
    // as the letters f and m.
    run("jar", {"cfm", agent_jar.string(), (dir / "agent.mf").string(), "-C", (dir / "agent").string(), "."});
    run("jar", {"cf", empty_jar.string(), "-C", (dir / "empty").string(), "."});
  }

  // Returns void because the ASSERT macros need that. The captured error output goes into the
  // failure message, so a compiler error can be read in the test log.
  static void run(std::string program, std::vector<std::string> args) {
    shared::platform::SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    auto out = shared::platform::run_captured(options);
    ASSERT_TRUE(out) << out.error().detailed();
    ASSERT_TRUE(out->status.success()) << options.program << ": " << out->stderr_text;
  }
};

Library library(std::string name) {
  Library l;
  l.name = std::move(name);
  return l;
}

// An argument that counts only when its rules allow it; its values are then added as separate
// arguments.
VariableArgument conditional(std::vector<std::string> values, std::vector<Rule> rules) {
  ComplexArgument c;
  c.value = std::move(values);
  c.rules = std::move(rules);
  return c;
}
Rule allow_os(std::string name) {
  Rule r;
  r.action = "allow";
  r.os = Os{std::move(name), std::nullopt};
  return r;
}
// The rule applies when the feature is present and true.
Rule allow_feature(std::string feature) {
  Rule r;
  r.action = "allow";
  r.features = std::unordered_map<std::string, bool>{{std::move(feature), true}};
  return r;
}

// Distinctive enough that finding it in a log line means the token itself was logged.
constexpr std::string_view TOKEN = "secret-access-token-4711";

// A launcher folder with an instance whose libraries and client jar come from
// the compiled game.
struct LaunchEnv {
  // Shared by all environments and created by LaunchTest::SetUpTestSuite. It is null outside that
  // suite, so the install functions can be used only from LaunchTest cases.
  static JavaBuild* build;

  LaunchEnv() {
    config.data_directory = dir.path();
    config.java_paths["Survival"] = "/usr/bin/java";
    // Above the 512M minimum, so the value is used as it stands and causes no warning.
    config.xmx["Survival"] = "600M";
    auth.access_token = TOKEN;
    // The id is written with dashes here, while the command line is expected to carry it without
    // them.
    auth.user_info = launcher::auth::UserInfo("0a1b2c3d-0000-1111-2222-333344445555", "Steve");

    metadata.name = "Survival";
    metadata.id = "1.20.1-survival";
    metadata.parent_id = "1.20.1";
    metadata.asset_index_id = std::string("5");
    metadata.main_class = "Game";
    // The alpha library is listed twice on purpose; the class path must name it once.
    metadata.libraries = {library("com.example:alpha:1.0"), library("org.sample:beta:2.1"),
                          library("com.example:alpha:1.0")};
    Library no_jar = library("org.natives:only:1.0");
    no_jar.downloads = LibraryDownloads{};  // downloads without an artifact: no class-path entry
    metadata.libraries.push_back(no_jar);
    shared::version::version_metadata::Arguments args;
    // The macOS options have to disappear and the Linux one has to stay, so the expected lists in
    // this file hold on Linux only. The class path is an ordinary placeholder argument that
    // follows -cp.
    args.jvm = {std::string("-Djava.library.path=${natives_directory}"),
                conditional({"-XstartOnFirstThread", "-Dmac=1"}, {allow_os("osx")}),
                conditional({"-Dlinux.only=yes"}, {allow_os("linux")}), std::string("-cp"),
                std::string("${classpath}")};
    // Covers the known placeholders, one unknown key that has to stay as written, and a pair of
    // options that depends on the custom resolution feature.
    args.game = {std::string("--username"),     std::string("${auth_player_name}"),
                 std::string("--uuid"),         std::string("${auth_uuid}"),
                 std::string("--accessToken"),  std::string("${auth_access_token}"),
                 std::string("--userType"),     std::string("${user_type}"),
                 std::string("--assetIndex"),   std::string("${assets_index_name}"),
                 std::string("--gameDir"),      std::string("${game_directory}"),
                 std::string("--keep"),         std::string("${no_such_key}"),
                 conditional({"--width", "${resolution_width}", "--height", "${resolution_height}"},
                             {allow_feature("has_custom_resolution")})};
    metadata.arguments = args;
  }

  fs::path libraries() const { return launcher_dir / "libraries"; }
  // Worked out from metadata.id at the time of the call, so it follows a test that replaces the
  // metadata.
  fs::path client_jar() const { return launcher_dir / "versions" / metadata.id / (metadata.id + ".jar"); }
  // Call it once per launcher folder: copy_file without options throws when the target already
  // exists.
  void install_files() {
    fs::create_directories(libraries() / "com/example/alpha/1.0");
    fs::create_directories(libraries() / "org/sample/beta/2.1");
    fs::copy_file(build->empty_jar, libraries() / "com/example/alpha/1.0/alpha-1.0.jar");
    fs::copy_file(build->empty_jar, libraries() / "org/sample/beta/2.1/beta-2.1.jar");
    fs::create_directories(client_jar().parent_path());
    fs::copy_file(build->game_jar, client_jar());
  }
  // Installs the client jar alone, for metadata without libraries. Overwriting is allowed because
  // the cases of one test may share an id and so the same jar path.
  void install_client_jar() {
    fs::create_directories(client_jar().parent_path());
    fs::copy_file(build->game_jar, client_jar(), fs::copy_options::overwrite_existing);
  }
  // Returns the lines of the last record that start with the prefix, without it: arg:--uuid gives
  // --uuid. The game has to have ended first, and a later run in the same folder replaces the
  // record.
  std::vector<std::string> record_lines(std::string_view prefix) {
    std::vector<std::string> out;
    std::istringstream in(read_file(launcher_dir / "instances/Survival/launch-record.txt"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  // Reports a failed wait and returns a default status instead of reading a missing value, so the
  // caller's comparison still runs.
  shared::platform::ExitStatus wait(shared::platform::ChildProcess& child) {
    auto status = child.wait();
    EXPECT_TRUE(status) << status.error().detailed();
    return status ? *status : shared::platform::ExitStatus{};
  }

  test_support::TempDir dir;
  // Initialised from dir, so it has to be declared after it. A test whose configuration names
  // another launcher folder assigns this before it installs files.
  fs::path launcher_dir = dir.path();  // where the files are installed: the configuration's launcher folder
  launcher::config::Config config;
  launcher::auth::AuthData auth;
  launch::LaunchMetadata metadata;
};
JavaBuild* LaunchEnv::build = nullptr;

// gtest builds a new fixture object for each test, so folder, configuration and metadata start
// fresh while the compiled jars are shared.
class LaunchTest : public ::testing::Test, public LaunchEnv {
 public:
  static void SetUpTestSuite() { build = new JavaBuild(); }
  static void TearDownTestSuite() {
    delete build;
    build = nullptr;
  }
};

TEST_F(LaunchTest, RealJavaRunsTheGameWithTheFullCommandLine) {
  install_files();
  // Online play with an auth server needs this jar in the libraries folder; the compiled agent
  // takes its place so that its use can be observed.
  fs::copy_file(build->agent_jar, libraries() / "authlib-injector.jar");
  std::vector<shared::logs::Record> records;
  std::mutex mutex;
  shared::logs::set_filter(shared::logs::Filter::parse("launcher::launch=debug"));
  // The callback locks the mutex because a record may be logged on another thread than the one
  // reading the list.
  auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
    std::lock_guard lock(mutex);
    records.push_back(r);
  });

  auto command = launch::prepare_launch(metadata, config, auth, true, std::string("http://127.0.0.1:9/auth"));
  ASSERT_TRUE(command) << command.error().detailed();
  auto child = launch::start(*command);
  ASSERT_TRUE(child) << child.error().detailed();
  // Waiting comes before reading any record: the game writes its file and both output lines while
  // it runs.
  EXPECT_EQ(wait(*child).code, 0);
  shared::logs::set_filter(shared::logs::Filter());

  const std::string lib_a = (libraries() / "com/example/alpha/1.0/alpha-1.0.jar").string();
  const std::string lib_b = (libraries() / "org/sample/beta/2.1/beta-2.1.jar").string();
  // Libraries come in metadata order with the repeated one dropped and the entry without an
  // artifact left out, and the client jar is last. The colon is the separator on Unix.
  const std::string classpath = lib_a + ":" + lib_b + ":" + client_jar().string();
  const std::string agent = "-javaagent:" + (libraries() / "authlib-injector.jar").string() + "=http://127.0.0.1:9/auth";
  // The order is part of the check: the agent first, then the launcher's fixed options with the
  // heap sizes, and the metadata's own JVM arguments last. The natives folder is named after
  // parent_id, 1.20.1, not after the instance's id.
  std::vector<std::string> expected_jvm = {agent,
                                           "-XX:+UnlockExperimentalVMOptions",
                                           "-XX:+UseG1GC",
                                           "-XX:G1NewSizePercent=20",
                                           "-XX:G1ReservePercent=20",
                                           "-XX:MaxGCPauseMillis=50",
                                           "-XX:G1HeapRegionSize=32M",
                                           "-XX:+DisableExplicitGC",
                                           "-XX:+AlwaysPreTouch",
                                           "-XX:+ParallelRefProcEnabled",
                                           "-Xms512M",
                                           "-Xmx600M",
                                           "-Duser.language=en",
                                           "-Dfile.encoding=UTF-8",
                                           "-Dlog4j2.formatMsgNoLookups=true",
                                           "-Djava.library.path=" + (dir / "natives/1.20.1").string(),
                                           "-Dlinux.only=yes"};
  EXPECT_EQ(record_lines("jvm:"), expected_jvm);  // the JVM does not list -cp among its input arguments
  // The unknown placeholder arrives unchanged, the user type is "mojang" because no account
  // profile is configured, and the resolution arguments are present with 925 by 530.
  std::vector<std::string> expected_args = {"--username", "Steve", "--uuid", "0a1b2c3d000011112222333344445555",
                                            "--accessToken", std::string(TOKEN), "--userType", "mojang",
                                            "--assetIndex", "5", "--gameDir", (dir / "instances/Survival").string(),
                                            "--keep", "${no_such_key}", "--width", "925", "--height", "530"};
  EXPECT_EQ(record_lines("arg:"), expected_args);
  EXPECT_EQ(record_lines("cp:"), std::vector<std::string>{classpath});
  EXPECT_EQ(record_lines("dir:"), std::vector<std::string>{(dir / "instances/Survival").string()});
  EXPECT_EQ(read_file(dir / "instances/Survival/agent-record.txt"), "http://127.0.0.1:9/auth");

  // Both output streams of the game end up in this one file.
  std::string log = read_file(dir / "logs/latest_minecraft_launch.log");
  EXPECT_NE(log.find("game says hello on stdout"), std::string::npos) << log;
  EXPECT_NE(log.find("game says hello on stderr"), std::string::npos) << log;

  // The listener is still registered here, so the list is read under the same lock.
  std::lock_guard lock(mutex);
  std::vector<std::string> debug_lines;
  for (const auto& r : records) {
    if (r.target == "launcher::launch" && r.level == shared::logs::Level::Debug) debug_lines.push_back(r.message);
    // Checked on every captured record, not only the launch lines, so the token may not appear
    // under another target either.
    EXPECT_EQ(r.message.find(TOKEN), std::string::npos) << r.message;
  }
  // One line for Java and its options, one for the main class and one for the game arguments, in
  // that order; the indexes below depend on the count.
  ASSERT_EQ(debug_lines.size(), 3u);
  EXPECT_TRUE(debug_lines[0].starts_with("Launching java /usr/bin/java with arguments [\"" + agent + "\", ")) << debug_lines[0];
  EXPECT_EQ(debug_lines[1], "Main class: Game");
  EXPECT_NE(debug_lines[2].find("\"--accessToken\", \"[hidden]\""), std::string::npos) << debug_lines[2];
}

// `data_dir` and `assets_dir` as a player writes them: absolute, relative to
// the folder the launcher was started from, or below the home folder. The
// folders the launcher fills are the ones the command names, every path on it
// is absolute, and the game, started in its instance folder, finds its class
// path; no folder named "~" is made.
TEST_F(LaunchTest, FolderSettingsAsWrittenGiveAnAbsoluteCommandLine) {
  test_support::TempDir base;
  // The blank in the folder name also checks that paths reach Java as whole arguments.
  const fs::path work = base / "started here";
  const fs::path home = base / "home";
  fs::create_directories(work);
  struct Row {
    std::string what;
    std::string data_dir;
    std::string assets_dir;
    fs::path launcher;
    fs::path assets;
  };
  // The relative row starts with "./" and ends with a slash: "./games/assets/" has to come out as
  // games/assets below the working folder. In the absolute row the assets folder lies outside the
  // launcher folder, which the path check further down has to allow.
  const std::vector<Row> rows = {
      {"absolute", (base / "abs/launcher").string(), (base / "abs/assets").string(), base / "abs/launcher",
       base / "abs/assets"},
      {"relative to the working folder", "games", "./games/assets/", work / "games", work / "games/assets"},
      {"below the home folder", "~/Games/brelvix", "~/Games/assets", home / "Games/brelvix", home / "Games/assets"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test_support::TempDir data;
    launcher::config::Config written;
    written.data_dir = row.data_dir;
    written.assets_dir = row.assets_dir;
    // The loaded configuration replaces the one LaunchEnv sets up, so the Java path and the heap
    // size have to be written here again.
    written.java_paths["Survival"] = "/usr/bin/java";
    written.xmx["Survival"] = "600M";
    // Goes through a file rather than straight into the object, so that loading is part of what is
    // tested.
    write_file(data / "config.json", launcher::config::serialize(written));
    // The two folders stand for the working and home folders, so neither row touches the real
    // ones.
    auto loaded = launcher::config::Config::try_load(data.path(), {work, home});
    ASSERT_TRUE(loaded) << loaded.error().detailed();
    // Resolving happens when a folder is asked for; the stored setting keeps the player's
    // spelling.
    EXPECT_EQ(loaded->data_dir, row.data_dir) << "kept as written";

    LaunchEnv t;
    t.config = *loaded;
    auto launcher_dir = t.config.try_get_launcher_dir();
    auto assets_dir = t.config.try_get_assets_dir();
    ASSERT_TRUE(launcher_dir && assets_dir);
    ASSERT_EQ(*launcher_dir, row.launcher);
    ASSERT_EQ(*assets_dir, row.assets);
    // Has to be set before install_files, which copies below this folder.
    t.launcher_dir = *launcher_dir;  // what the sync fills
    t.install_files();
    t.metadata.arguments->game.push_back(std::string("--assetsDir"));
    t.metadata.arguments->game.push_back(std::string("${assets_root}"));

    // Prepared as an offline launch, which needs no agent jar.
    auto command = launch::prepare_launch(t.metadata, t.config, t.auth, false, std::nullopt);
    ASSERT_TRUE(command) << command.error().detailed();
    EXPECT_EQ(command->working_dir, row.launcher / "instances/Survival");
    EXPECT_EQ(command->log_file, row.launcher / "logs/latest_minecraft_launch.log");
    // Every path the command names: the class path's entries, the natives,
    // the game and assets folders.
    std::vector<std::string> paths;
    auto args = command->arguments();
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (i > 0 && args[i - 1] == "-cp") {
        // Splits at colons. For "a:b" the first round takes 0 to 1, the second finds no colon and
        // ends at the size, 3; from then becomes 4 and the loop stops. The min turns "not found"
        // into the end of the string, so the last entry is taken too.
        for (std::size_t from = 0, to; from <= a.size(); from = to + 1) {
          to = std::min(a.find(':', from), a.size());
          paths.push_back(a.substr(from, to - from));
        }
      } else if (a.starts_with("-Djava.library.path=")) {
        paths.push_back(a.substr(a.find('=') + 1));
      } else if (i > 0 && (args[i - 1] == "--gameDir" || args[i - 1] == "--assetsDir")) {
        paths.push_back(a);
      }
    }
    // Guards the loop below, which would pass without checking anything if no path had been
    // collected.
    ASSERT_EQ(paths.size(), 6u);  // two libraries, the client jar, natives, game and assets folders
    for (const auto& p : paths) {
      EXPECT_TRUE(fs::path(p).is_absolute()) << p;
      // The slash is added so that a neighbouring folder whose name merely begins the same way,
      // such as games2 beside games, does not count as inside.
      const bool in_launcher = p.starts_with(row.launcher.string() + "/");
      const bool in_assets = p == row.assets.string();
      EXPECT_TRUE(in_launcher || in_assets) << p;
    }

    // The game runs with the instance folder as its working folder, so a relative class path entry
    // would be looked up there and Java would not find the main class.
    auto child = launch::start(*command);
    ASSERT_TRUE(child) << child.error().detailed();
    EXPECT_EQ(t.wait(*child).code, 0) << read_file(row.launcher / "logs/latest_minecraft_launch.log");
    EXPECT_EQ(t.record_lines("dir:"), std::vector<std::string>{(row.launcher / "instances/Survival").string()});
  }
  // A "~" taken literally would have created a folder of that name in one of these two places.
  EXPECT_FALSE(fs::exists(work / "~"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
}

// A class path past Linux's limit for one argument (a modpack of 2,001
// libraries): with Java 17 the JVM options go to an argument file, which Java
// parses back to the very arguments a short command line gives it, quotes,
// backslashes, "#" and line breaks included; with Java 8, which reads no
// argument file, the launch fails before anything is written or started.
TEST_F(LaunchTest, AClassPathPastTheSystemLimitGoesToAnArgumentFile) {
  // Holds the characters that mean something in an argument file: blanks, both kinds of quotes, a
  // backslash, '#', a tab, line breaks and '@'. It has to reach the game unchanged by either
  // route.
  const std::string tricky = "-Dbrelvix.tricky=a \"b\" c\\d #e 'f'\tg\nh\ri @j";
  auto record = [](std::string text) {  // as the game writes it
    // Each replacement is two characters long, so at moves on by 2 to pass it. A line break at
    // position 1 becomes a backslash and an n at 1 and 2, and the search continues at 3.
    for (std::size_t at = 0; (at = text.find_first_of("\n\r", at)) != std::string::npos; at += 2) {
      text.replace(at, 1, text[at] == '\n' ? "\\n" : "\\r");
    }
    return text;
  };
  // Named after the instance and kept in the launcher folder.
  const fs::path file = dir / "launch_args/Survival.args";
  struct Row {
    std::string what;
    int libraries;
    std::string java_version;
    bool argument_file;
  };
  // The limit in the error text below is 131072 bytes. With 2,001 libraries, entries of about 66
  // bytes including the colon are enough to pass it: 2001 times 66 is 132066.
  const std::vector<Row> rows = {
      {"a short class path", 0, "17", false},
      {"2,001 libraries with Java 17", 2001, "17", true},
      {"2,001 libraries with Java 8", 2001, "8", false},
  };
  install_files();
  // Added once before the loop, so every row carries it; the rows reset only the libraries and the
  // Java version.
  metadata.arguments->jvm.push_back(std::string(tricky));
  // Each row starts again from this list. Otherwise the third row would add its libraries on top
  // of those of the second.
  const auto short_libraries = metadata.libraries;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    metadata.libraries = short_libraries;
    metadata.java_version = row.java_version;
    if (row.libraries > 0) test_support::add_modpack_libraries(dir.path(), metadata, row.libraries, read_file(build->empty_jar));
    // Removes what the previous row left, so that the existence checks below speak about this row.
    // fs::remove does not throw when the file is absent.
    fs::remove(file);
    fs::remove(launcher_dir / "instances/Survival/launch-record.txt");

    auto command = launch::prepare_launch(metadata, config, auth, false, std::nullopt);
    if (row.java_version == "8" && row.libraries > 0) {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error().module_error<launch::LaunchError>(), launch::LaunchError::ArgumentTooLong);
      EXPECT_EQ(command.error().to_string(),
                "An argument of the command line of instance Survival is longer than the system takes (131072 bytes), "
                "and Java 8 reads no argument file");
      // Checks the whole launch as well as the preparation: it has to fail and leave neither an
      // argument file nor a record of a started game.
      auto child = launch::launch(metadata, config, auth, false);
      ASSERT_FALSE(child);
      EXPECT_FALSE(fs::exists(file));
      EXPECT_FALSE(fs::exists(launcher_dir / "instances/Survival/launch-record.txt")) << "something started";
      continue;
    }
    ASSERT_TRUE(command) << command.error().detailed();
    const auto args = command->arguments();
    // The loop that builds expected_jvm compares with this iterator again, so jvm_options must not
    // change in between.
    const auto cp = std::find(command->jvm_options.begin(), command->jvm_options.end(), "-cp");
    ASSERT_NE(cp, command->jvm_options.end());
    ASSERT_NE(cp + 1, command->jvm_options.end());
    const std::string classpath = *(cp + 1);
    if (row.argument_file) {
      EXPECT_GT(classpath.size(), launch::MAX_ARGUMENT_BYTES);
      // The command keeps its full jvm_options even when a file is used; only arguments() shows
      // the short form that is passed to the process.
      ASSERT_EQ(command->argument_file, file);
      EXPECT_EQ(args.front(), "@" + file.string());
      // The "@" argument stands for all JVM options; after it come the main class and the game
      // arguments. These two therefore stay on the real command line.
      EXPECT_EQ(args.size(), 1 + 1 + command->game_arguments.size());
    } else {
      EXPECT_FALSE(command->argument_file);
      EXPECT_NE(std::find(args.begin(), args.end(), "-cp"), args.end());
    }
    // Strictly less, since Linux counts the closing zero byte of an argument in its limit.
    for (const auto& a : args) EXPECT_LT(a.size(), launch::MAX_ARGUMENT_BYTES) << a.substr(0, 80);

    auto child = launch::launch(metadata, config, auth, false);
    ASSERT_TRUE(child) << child.error().detailed();
    EXPECT_EQ(wait(*child).code, 0) << read_file(dir / "logs/latest_minecraft_launch.log");
    EXPECT_EQ(fs::exists(file), row.argument_file);
    // The comparison is exact: the owner may read and write the file, and group and others have no
    // access at all.
    if (row.argument_file) EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // What Java got: every JVM option (it lists all but the class path) and the class path.
    std::vector<std::string> expected_jvm;
    for (auto it = command->jvm_options.begin(); it != command->jvm_options.end(); ++it) {
      // Skips two entries, "-cp" and its value: one step here and one in the loop header. Java
      // does not report the class path among its input arguments, so it is compared on its own
      // below.
      if (it == cp) {
        ++it;
        continue;
      }
      expected_jvm.push_back(record(*it));
    }
    EXPECT_EQ(record_lines("jvm:"), expected_jvm);
    // Without this the comparison above could pass with the special option missing on both sides.
    EXPECT_NE(std::find(expected_jvm.begin(), expected_jvm.end(), record(tricky)), expected_jvm.end());
    EXPECT_EQ(record_lines("cp:"), std::vector<std::string>{classpath});
    std::vector<std::string> expected_args;
    for (const auto& a : command->game_arguments) expected_args.push_back(record(a));
    EXPECT_EQ(record_lines("arg:"), expected_args);
  }
}

// Only a plain whole number of 9 or more qualifies; "1.8", "17a", "-17" and the empty string are
// refused rather than read in part. In the file each argument stands in double quotes on its own
// line, with quotes and backslashes escaped and line breaks written as \n and \r, so one argument
// never spreads over two lines.
TEST(LaunchArguments, ArgumentFilesAreForJava9AndLater) {
  for (const char* v : {"9", "11", "17", "21", "25"}) EXPECT_TRUE(launch::reads_argument_files(v)) << v;
  for (const char* v : {"8", "7", "", "1.8", "17a", "-17"}) EXPECT_FALSE(launch::reads_argument_files(v)) << v;
  EXPECT_EQ(launch::argument_file_text({"-Dx=a b", "q\"\\", "l\nr\r"}), "\"-Dx=a b\"\n\"q\\\"\\\\\"\n\"l\\nr\\r\"\n");
}

// No agent jar is installed, so the success of the launch also shows that an offline start does
// not ask for one.
TEST_F(LaunchTest, OfflineLaunchHasNoAgentAndASecondRunTruncatesTheLog) {
  install_files();
  auth.user_info.username = "${auth_access_token}";  // stays literal: one pass only
  // Appended last, since the game looks only at its last argument to choose the exit code.
  VariableArgument fail_last(std::in_place_type<std::string>, "fail");  // the game then exits with 3
  metadata.arguments->game.push_back(fail_last);
  for (int run = 0; run < 2; ++run) {
    // The filler is far longer than the game's output, so a log that was overwritten without being
    // truncated would still end in x characters. The expected output itself contains no x.
    write_file(dir / "logs/latest_minecraft_launch.log", std::string(10000, 'x'));
    auto child = launch::launch(metadata, config, auth, false);
    ASSERT_TRUE(child) << child.error().detailed();
    EXPECT_EQ(wait(*child).code, 3);
  }
  auto args = record_lines("arg:");
  // The fixed positions come from the metadata: 0 and 1 are the user name pair, 2 and 3 the uuid,
  // 4 and 5 the token, 6 and 7 the user type.
  ASSERT_GE(args.size(), 8u);
  EXPECT_EQ(args[1], "${auth_access_token}");
  EXPECT_EQ(args[7], "offline");
  EXPECT_EQ(args[5], TOKEN);  // the stored token is passed unchanged
  // The agent option would be the first one, so this first entry shows it is absent.
  EXPECT_EQ(record_lines("jvm:").front(), "-XX:+UnlockExperimentalVMOptions");
  std::string log = read_file(dir / "logs/latest_minecraft_launch.log");
  EXPECT_EQ(log.find('x'), std::string::npos);
}

// For an offline account the access token is the nickname: the log masks
// arguments that are the token and the token of "token:<access>:<uuid>",
// never the same letters inside other arguments.
TEST(LaunchLog, OnlyTheTokenItselfIsMasked) {
  test_support::TempDir dir;
  // Filled in by hand and passed straight to start, so nothing has to be installed. /bin/true
  // ignores its arguments and exits at once; only the logged lines matter.
  launch::LaunchCommand command;
  command.java = "/bin/true";
  command.jvm_options = {"-cp", "/l/a.jar:/l/jar/b.jar", "-Dname=jar"};
  command.main_class = "Game";
  // The user name equals the token and is masked as well, because the whole argument matches. In
  // "token:jar:0a1b" only the middle part is replaced, and "jarjar" stays because it merely
  // contains the letters.
  command.game_arguments = {"--username", "jar",           "--accessToken", "jar",
                            "--session",  "token:jar:0a1b", "--title",       "jarjar"};
  command.working_dir = dir.path();
  command.log_file = dir / "launch.log";
  command.access_token = "jar";
  std::vector<std::string> lines;
  std::mutex mutex;
  shared::logs::set_filter(shared::logs::Filter::parse("launcher::launch=debug"));
  auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
    std::lock_guard lock(mutex);
    // Records of other targets are dropped so that the three launch lines keep the indexes 0 to 2.
    if (r.target == "launcher::launch") lines.push_back(r.message);
  });
  auto child = launch::start(command);
  shared::logs::set_filter(shared::logs::Filter());
  ASSERT_TRUE(child) << child.error().detailed();
  EXPECT_TRUE(child->wait());
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(Launching java /bin/true with arguments ["-cp", "/l/a.jar:/l/jar/b.jar", "-Dname=jar"])");
  EXPECT_EQ(lines[2], R"(Game arguments: ["--username", "[hidden]", "--accessToken", "[hidden]", )"
                      R"("--session", "token:[hidden]:0a1b", "--title", "jarjar"])");
}

// Fixes which failure is reported when several apply: libraries, client jar, asset index,
// injector, arguments, Java path. Most cases therefore also break something that is checked later,
// and the earlier failure has to win.
TEST_F(LaunchTest, FailuresInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(LaunchEnv&)> break_it;
    // A function rather than a string, because the expected path lies in the temporary folder of
    // that case's own environment.
    std::function<std::string(LaunchEnv&)> text;
  };
  auto lib_b = [](LaunchEnv& t) { return t.libraries() / "org/sample/beta/2.1/beta-2.1.jar"; };
  // The field holds either arguments or the error from assembling them; the launch has to pass
  // that error on with its text unchanged.
  auto no_arguments = [](LaunchEnv& t) { t.metadata.arguments = std::unexpected(shared::Error::text("No arguments")); };
  auto with_agent = [](LaunchEnv& t) { fs::copy_file(t.build->agent_jar, t.libraries() / "authlib-injector.jar"); };
  // With the asset index missing, the arguments are broken and no injector is installed either,
  // yet the asset index is named. The case for the arguments installs the injector first, since
  // its absence would be reported before them. The directory case shows that a library path has to
  // be a file, not just exist.
  std::vector<Case> cases = {
      {"library missing", [&](LaunchEnv& t) { fs::remove(lib_b(t)); },
       [&](LaunchEnv& t) { return "Missing library " + lib_b(t).string(); }},
      {"library is a directory",
       [&](LaunchEnv& t) {
         fs::remove(lib_b(t));
         fs::create_directories(lib_b(t));
       },
       [&](LaunchEnv& t) { return "Missing library " + lib_b(t).string(); }},
      {"client jar missing",
       [](LaunchEnv& t) {
         fs::remove(t.client_jar());
         t.metadata.asset_index_id = std::unexpected(shared::Error::text("Missing asset index"));
       },
       [](LaunchEnv& t) { return "Missing library " + t.client_jar().string(); }},
      {"asset index missing",
       [&](LaunchEnv& t) {
         t.metadata.asset_index_id = std::unexpected(shared::Error::text("Missing asset index"));
         no_arguments(t);
       },
       [](LaunchEnv&) { return std::string("Missing asset index"); }},
      {"authlib injector missing", no_arguments, [](LaunchEnv&) { return std::string("Missing authlib injector"); }},
      {"arguments fail",
       [&](LaunchEnv& t) {
         with_agent(t);
         no_arguments(t);
       },
       [](LaunchEnv&) { return std::string("No arguments"); }},
      {"no Java path", with_agent, [](LaunchEnv&) { return std::string("Java path for version Survival not found"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, as break_it deletes files and replaces metadata.
    LaunchEnv t;
    t.install_files();
    c.break_it(t);
    // Leaves the last failure of the order pending in all cases, so whatever is reported instead
    // was checked before it.
    t.config.java_paths.clear();
    // Online with an auth server, the combination that makes the injector necessary.
    auto r = launch::prepare_launch(t.metadata, t.config, t.auth, true, std::string("http://a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text(t));
  }
}

TEST_F(LaunchTest, MissingHeapSizeWarnsAndUsesTheDefault) {
  install_files();
  // Removes the stored size altogether; an unreadable one is covered by the next test.
  config.xmx.clear();
  std::vector<shared::logs::Record> records;
  auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
    if (r.target == "launcher::launch") records.push_back(r);
  });
  auto command = launch::prepare_launch(metadata, config, auth, true, std::nullopt);
  ASSERT_TRUE(command) << command.error().detailed();
  EXPECT_EQ(command->jvm_options.front(), "-XX:+UnlockExperimentalVMOptions");  // no agent without an auth server
  // Position 10 without an agent: nine collector options at 0 to 8, -Xms512M at 9, then the
  // maximum heap.
  EXPECT_EQ(command->jvm_options[10], "-Xmx4096M");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, shared::logs::Level::Warn);
  EXPECT_EQ(records[0].message, "No Xmx value found for version Survival");
}

// The stored heap size goes through the same reading as the slider's, and
// never below the -Xms512M the game starts with: a smaller one is raised, with a warning.
TEST_F(LaunchTest, HeapSizeIsNormalisedAndNeverBelow512M) {
  install_files();
  struct Case {
    const char* stored;
    const char* option;
    bool warned;
  };
  // A bare number is taken as megabytes, so "511" falls just short of 512 and is raised with a
  // warning, while "1g" becomes 1024M. Text that is no size gives the default of 4096M without a
  // warning from the launch.
  const Case cases[] = {
      {"600M", "-Xmx600M", false},  {"1g", "-Xmx1024M", false},  {"2048m", "-Xmx2048M", false},
      {"256M", "-Xmx512M", true},   {"0", "-Xmx512M", true},      {"0M", "-Xmx512M", true},
      {"511", "-Xmx512M", true},    {"junk", "-Xmx4096M", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    config.xmx["Survival"] = c.stored;
    // Declared before the listener whose callback refers to it, so it is destroyed after it.
    std::vector<shared::logs::Record> records;
    auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
      if (r.target == "launcher::launch") records.push_back(r);
    });
    auto command = launch::prepare_launch(metadata, config, auth, true, std::nullopt);
    ASSERT_TRUE(command) << command.error().detailed();
    EXPECT_EQ(command->jvm_options[9], "-Xms512M");
    EXPECT_EQ(command->jvm_options[10], c.option);
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(records[0].level, shared::logs::Level::Warn);
      // The warning quotes the stored text as written, "0M" or "511", not the number read from it.
      EXPECT_EQ(records[0].message, std::string("Heap size ") + c.stored +
                                        " of version Survival is below 512M, the least the game starts with; using 512M");
    }
  }
}

TEST(LaunchArguments, InputsComeFromTheAssembledMetadata) {
  launcher::version::CompleteVersionMetadata complete;
  complete.name = "Survival";
  shared::version::version_metadata::VersionMetadata base;
  base.id = "1.20.1";
  base.main_class = "net.minecraft.client.main.Main";
  base.asset_index = shared::version::version_metadata::AssetIndex{"5", "0000", "http://a/5.json"};
  base.minecraft_arguments = "--username ${auth_player_name}";
  base.libraries.push_back(library("com.example:alpha:1.0"));
  shared::version::version_metadata::VersionMetadata own;
  own.id = "survival-1.20.1";
  own.main_class = "net.fabricmc.loader.launch.knot.KnotClient";
  own.libraries.push_back(library("org.sample:beta:2.1"));
  // Order matters: the game's document first, the instance's own last. The id and main class are
  // taken from the last, parent_id from the first, and the asset index from the game, because the
  // instance's document has none.
  complete.metadata = {base, own};

  // Neither document names a Java version, and the result is then "8".
  EXPECT_EQ(launcher::app::java_target_of(complete), (launcher::app::JavaTarget{"Survival", "8"}));
  auto input = launch::launch_metadata_of(complete);
  EXPECT_EQ(input.name, "Survival");
  EXPECT_EQ(input.id, "survival-1.20.1");
  EXPECT_EQ(input.parent_id, "1.20.1");
  EXPECT_EQ(input.asset_index_id.value(), "5");
  EXPECT_EQ(input.main_class, "net.fabricmc.loader.launch.knot.KnotClient");
  // The override tables add the game version's LWJGL libraries; ours are kept.
  auto has = [&](std::string_view name) {
    return std::any_of(input.libraries.begin(), input.libraries.end(), [&](const Library& l) { return l.name == name; });
  };
  EXPECT_TRUE(has("com.example:alpha:1.0"));
  EXPECT_TRUE(has("org.sample:beta:2.1"));
  ASSERT_TRUE(input.arguments);
  // The old single-string form is split at the blank into the option and its placeholder.
  EXPECT_EQ(input.arguments->game.size(), 2u);

  // Losing the asset index does not make assembling fail: the error is stored in that one field
  // and surfaces when the launch asks for it.
  complete.metadata.front().asset_index.reset();
  EXPECT_EQ(launch::launch_metadata_of(complete).asset_index_id.error().to_string(), "Missing asset index");
}

// The assembled metadata of documents given as text, as the launch takes it:
// the instance "Survival" whose own document is the last one.
launch::LaunchMetadata input_of(const std::vector<std::string>& documents) {
  launcher::version::CompleteVersionMetadata complete;
  complete.name = "Survival";
  for (const auto& text : documents) {
    auto doc = shared::version::version_metadata::VersionMetadata::parse(text);
    EXPECT_TRUE(doc) << doc.error().detailed();
    // A document that does not parse has already failed the test above and is left out, since it
    // holds no value to move.
    if (doc) complete.metadata.push_back(std::move(*doc));
  }
  return launch::launch_metadata_of(complete);
}

// Unlike record_lines, it keeps the prefix, so the results can be compared with whole options.
std::vector<std::string> with_prefix(const std::vector<std::string>& items, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (item.starts_with(prefix)) out.push_back(item);
  }
  return out;
}

// A 1.12.2-shaped game document (legacy arguments, log4j configuration) and
// a loader on top of it: the configuration file of the last document that
// names one is passed to the JVM, and lookups in logged messages are off for
// every game.
TEST_F(LaunchTest, LoggerConfigurationAndNoLookups) {
  // Returns a fragment that begins with a comma and leaves the outer object open. The game and
  // loader texts below lack their closing brace for the same reason; each case joins the parts and
  // adds it.
  auto logging = [](std::string id) {
    return R"(,"logging":{"client":{"argument":"-Dlog4j.configurationFile=${path}","file":{"id":")" + id +
           R"(","sha1":"7babc233de26ab19ead1b9c278128d5c434910ee","size":877,"url":"https://example.invalid/)" + id +
           R"("},"type":"log4j2-xml"}})";
  };
  const std::string game =
      R"({"id":"game-1.12.2","mainClass":"net.minecraft.client.main.Main","libraries":[],)"
      R"("assetIndex":{"id":"1.12","sha1":"b9764a2c552796956beba08ffefe10a6b3888b1f","url":"https://example.invalid/1.12.json"},)"
      R"("minecraftArguments":"--username ${auth_player_name} --assetIndex ${assets_index_name} --userType ${user_type}")";
  const std::string loader = R"({"id":"loader-1.12.2","inheritsFrom":"game-1.12.2","mainClass":"net.minecraft.launchwrapper.Launch","libraries":[])";
  struct Case {
    std::string what;
    std::vector<std::string> documents;
    std::vector<std::string> expected;  // the logger options
  };
  const fs::path configs = dir / "assets/log_configs";
  const std::string no_lookups = "-Dlog4j2.formatMsgNoLookups=true";
  // An empty logging entry in the loader counts as none and leaves the game's configuration in
  // force; only an entry that names a file replaces it. Without an entry anywhere just the lookup
  // option remains.
  const std::vector<Case> cases = {
      {"the game alone", {game + logging("client-1.12.xml") + "}"},
       {no_lookups, "-Dlog4j.configurationFile=" + (configs / "client-1.12.xml").string()}},
      {"a loader without an entry", {game + logging("client-1.12.xml") + "}", loader + "}"},
       {no_lookups, "-Dlog4j.configurationFile=" + (configs / "client-1.12.xml").string()}},
      {"a loader with an empty entry", {game + logging("client-1.12.xml") + "}", loader + R"(,"logging":{}})"},
       {no_lookups, "-Dlog4j.configurationFile=" + (configs / "client-1.12.xml").string()}},
      {"a loader with its own", {game + logging("client-1.12.xml") + "}", loader + logging("loader.xml") + "}"},
       {no_lookups, "-Dlog4j.configurationFile=" + (configs / "loader.xml").string()}},
      {"no entry anywhere", {game + "}"}, {no_lookups}},
  };
  // Both files have to exist before the loop, because a configuration that is named but absent
  // makes the preparation fail, as the end of this test shows.
  write_file(configs / "client-1.12.xml", "<Configuration/>");
  write_file(configs / "loader.xml", "<Configuration/>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    metadata = input_of(c.documents);
    // Has to follow the new metadata, whose id decides the path of the jar.
    install_client_jar();
    auto command = launch::prepare_launch(metadata, config, auth, false, std::nullopt);
    ASSERT_TRUE(command) << command.error().detailed();
    // The prefix covers both spellings, -Dlog4j2. and -Dlog4j., so the comparison fixes their
    // number and order as well.
    EXPECT_EQ(with_prefix(command->jvm_options, "-Dlog4j"), c.expected);
    // Both come before the main class, the configuration after the document's own JVM arguments.
    if (c.expected.size() == 2) {
      EXPECT_EQ(command->jvm_options.back(), c.expected[1]);
    }
    // With no argument file in use, arguments() is the JVM options, the main class and the game
    // arguments in a row, so the main class sits at the index equal to the number of options.
    EXPECT_EQ(command->arguments()[command->jvm_options.size()], metadata.main_class);
  }

  // A configuration file the sync has not brought is a missing file, not a
  // game left with its own logger configuration.
  fs::remove(configs / "client-1.12.xml");
  metadata = input_of({game + logging("client-1.12.xml") + "}"});
  auto missing = launch::prepare_launch(metadata, config, auth, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Missing library " + (configs / "client-1.12.xml").string());
}

// Games before 1.7.3: the session placeholder and the assets folder their
// asset index asks for (a virtual folder, or the instance's resources).
TEST_F(LaunchTest, SessionAndAssetsOfOldGames) {
  const std::string v164 =
      R"({"id":"old-1.6.4","mainClass":"net.minecraft.client.main.Main","libraries":[],)"
      R"("assetIndex":{"id":"legacy","sha1":"c0fd82e8ce9fbc93119e40d96d5a4e62cfa3f729","url":"https://example.invalid/legacy.json"},)"
      R"("minecraftArguments":"--username ${auth_player_name} --session ${auth_session} --version ${version_name} )"
      R"(--gameDir ${game_directory} --assetsDir ${game_assets}"})";
  const std::string v152 =
      R"({"id":"old-1.5.2","mainClass":"net.minecraft.client.Minecraft","libraries":[],)"
      R"("assetIndex":{"id":"pre-1.6","sha1":"3d8e55480977e32acd9844e545177e69a52f594b","url":"https://example.invalid/pre-1.6.json"},)"
      R"("minecraftArguments":"${auth_player_name} ${auth_session} --gameDir ${game_directory} --assetsDir ${game_assets}"})";
  const std::string v172 =
      R"({"id":"old-1.7.2","mainClass":"net.minecraft.client.main.Main","libraries":[],)"
      R"("assetIndex":{"id":"1.7.3","sha1":"a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0","url":"https://example.invalid/1.7.3.json"},)"
      R"("minecraftArguments":"--username ${auth_player_name} --session ${auth_session} --assetsDir ${game_assets}"})";
  // The three indexes list the same object and differ only in the flag after it, so the flag alone
  // decides the folder.
  const std::string object = R"("objects":{"sound/a.ogg":{"hash":"bdf48ef6b5d0d23bbb02e17d04865216179f510a","size":3}})";
  write_file(dir / "assets/indexes/legacy.json", "{" + object + R"(,"virtual":true})");
  write_file(dir / "assets/indexes/pre-1.6.json", "{" + object + R"(,"map_to_resources":true})");
  write_file(dir / "assets/indexes/1.7.3.json", "{" + object + R"(,"virtual":false})");
  // Online, the session is "token:", the access token, a colon and the id without dashes. Offline,
  // it is the bare access token.
  const std::string session = "token:" + std::string(TOKEN) + ":0a1b2c3d000011112222333344445555";
  const std::string instance = (dir / "instances/Survival").string();
  struct Case {
    std::string what;
    std::string document;
    bool online;
    std::vector<std::string> expected;
  };
  // A virtual index leads to assets/virtual/legacy, named by the index id; an index mapped to
  // resources leads to the resources folder inside the instance; with neither flag the plain
  // assets folder is used.
  const std::vector<Case> cases = {
      {"1.6.4 online", v164, true,
       {"--username", "Steve", "--session", session, "--version", "old-1.6.4", "--gameDir", instance, "--assetsDir",
        (dir / "assets/virtual/legacy").string()}},
      {"1.6.4 offline", v164, false,
       {"--username", "Steve", "--session", std::string(TOKEN), "--version", "old-1.6.4", "--gameDir", instance,
        "--assetsDir", (dir / "assets/virtual/legacy").string()}},
      {"1.5.2 online", v152, true, {"Steve", session, "--gameDir", instance, "--assetsDir", instance + "/resources"}},
      {"an index of neither kind", v172, true,
       {"--username", "Steve", "--session", session, "--assetsDir", (dir / "assets").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    metadata = input_of({c.document});
    install_client_jar();
    // No auth server is given, so the online cases need no injector jar.
    auto command = launch::prepare_launch(metadata, config, auth, c.online, std::nullopt);
    ASSERT_TRUE(command) << command.error().detailed();
    EXPECT_EQ(command->game_arguments, c.expected);
  }
}

// Inserted values are not scanned again: the value of a is "${b}" and stays that way. Unknown
// names and an unfinished "${" are copied as they are, while a known empty value disappears. In
// "${${b}}" the outer opening matches no name, so the scan moves on, replaces the inner "${b}"
// with B and leaves "${B}".
TEST(LaunchArguments, PlaceholdersAreReplacedInOnePass) {
  launch::Variables v{{"a", "${b}"}, {"b", "B"}, {"empty", ""}};
  EXPECT_EQ(launch::substitute("x${a}y${b}z", v), "x${b}yBz");
  EXPECT_EQ(launch::substitute("${missing}${b}", v), "${missing}B");
  EXPECT_EQ(launch::substitute("${${b}}", v), "${B}");
  EXPECT_EQ(launch::substitute("${empty}${", v), "${");
  EXPECT_EQ(launch::substitute("no placeholders", v), "no placeholders");
}

// The game's user type follows the selected account's back-end: a Microsoft
// account playing online is "msa" (the game then fetches its chat-signing
// key), other back-ends are "mojang" online, and every account is "offline"
// when the login failed.
TEST_F(LaunchTest, UserTypeByBackEndAndConnection) {
  install_files();
  struct Case {
    std::optional<std::string> backend_id;  // the selected instance's account profile; none: no profile
    bool online;
    std::string user_type;
  };
  // The connection decides first: with online false the type is "offline" for every back-end here.
  // Online, only "microsoft" gives "msa"; an account of the offline back-end and an instance
  // without a profile both give "mojang".
  const Case cases[] = {
      {"microsoft", true, "msa"},
      {"microsoft", false, "offline"},
      {"elyby_4b1f0c", true, "mojang"},
      {"elyby_4b1f0c", false, "offline"},
      {"telegram_https://login.example", true, "mojang"},
      {"offline", true, "mojang"},
      {"offline", false, "offline"},
      {std::nullopt, true, "mojang"},
      {std::nullopt, false, "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend_id.value_or("no profile") + (c.online ? " online" : " offline"));
    // The account is found through the selected instance, so the selection has to name the key
    // under which the profile is stored.
    config.selected_instance_name = "Survival";
    // Clears the profile of the previous case, so that the cases without one really have none.
    config.auth_profiles.clear();
    if (c.backend_id) config.auth_profiles["Survival"] = launcher::config::AuthProfile{*c.backend_id, "Steve"};
    auto command = launch::prepare_launch(metadata, config, auth, c.online, std::nullopt);
    ASSERT_TRUE(command) << command.error().detailed();
    const auto& args = command->game_arguments;
    auto at = std::find(args.begin(), args.end(), "--userType");
    ASSERT_NE(at, args.end());
    // The option must not be the last argument, because the value after it is read next.
    ASSERT_NE(at + 1, args.end());
    EXPECT_EQ(*(at + 1), c.user_type);
  }
}

}  // namespace

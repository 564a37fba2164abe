// Names and addresses of the loader installer, and absolute paths.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_install.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "shared/loader_generator/real_forge_catalog.hpp"
#include "support/digest.hpp"
#include "support/fake_forge.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "utils/network.hpp"

namespace {

namespace forge = shared::loader_generator::forge;
using forge::Loader;

// The Forge installer text puts the game version before the loader version, while NeoForge uses
// its own version alone. "1.20.1" and "47.2.0" give "1.20.1-47.2.0", which then appears twice in
// the address: as the folder and inside the file name.
TEST(ForgeInstaller, NamesAndAddresses) {
  struct Case {
    Loader loader;
    std::string game, version, installer_version, url;
  };
  // The 1.7.10 row has a loader version that already ends in the game version. The prefix is still
  // added, so the game version stands at both ends: "1.7.10-10.13.4.1614-1.7.10".
  const std::vector<Case> cases = {
      {Loader::Forge, "1.20.1", "47.2.0", "1.20.1-47.2.0",
       "https://m.example/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar"},
      {Loader::Forge, "1.7.10", "10.13.4.1614-1.7.10", "1.7.10-10.13.4.1614-1.7.10",
       "https://m.example/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/"
       "forge-1.7.10-10.13.4.1614-1.7.10-installer.jar"},
      {Loader::NeoForge, "1.21.1", "21.1.5", "21.1.5",
       "https://m.example/releases/net/neoforged/neoforge/21.1.5/neoforge-21.1.5-installer.jar"},
  };
  for (const auto& c : cases) {
    const auto v = forge::installer_version_text(c.loader, c.game, c.version);
    EXPECT_EQ(v, c.installer_version);
    // The base address ends in a slash here and the result must not double it. The fixture's env()
    // passes bases without one, so installer_url has to accept both forms.
    EXPECT_EQ(forge::installer_url(c.loader, "https://m.example/", v), c.url);
  }
  EXPECT_EQ(forge::display_text(Loader::NeoForge), "Neoforge");
  EXPECT_EQ(forge::debug_text(Loader::NeoForge), "neoforge");
  auto e = forge::forge_version_not_found("21.1.9", "1.21.1");
  EXPECT_TRUE(e.is(forge::ForgeError::ForgeVersionNotFound));
  EXPECT_EQ(e.to_string(), "Forge version 21.1.9 not found for minecraft 1.21.1");
}

// The path goes through a symlink, steps back with ".." and ends in ".", and must still come out
// as the one real folder w/sub. A path that does not exist is an ENOENT error, not a text made
// from its parts.
TEST(ForgeInstaller, AbsolutePathsResolveLinksAndDots) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "w/sub");
  std::filesystem::create_directory_symlink(dir / "w", dir / "link");
  auto abs = forge::to_abs_path_str(dir / "link/sub/../sub/.");
  ASSERT_TRUE(abs) << abs.error().detailed();
  // The expected side is made canonical too, because the temporary folder may itself lie below a
  // symlink.
  EXPECT_EQ(*abs, std::filesystem::canonical(dir / "w/sub").string());
  auto missing = forge::to_abs_path_str(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value(), ENOENT);
}

// The jar stays the same in all cases and the text served as .sha1 changes, so the outcome depends
// on the digest alone. A digest that is wrong, malformed or absent must fail the download and
// leave no jar behind.
TEST(ForgeInstallerDownload, ChecksTheDigestPublishedBesideTheJar) {
  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer maven;
  test_support::TempDir dir;
  const std::string jar = "PK\x03\x04 installer";
  const std::string path = "/maven/releases/net/neoforged/neoforge/21.1.5/neoforge-21.1.5-installer.jar";
  maven.on_get(path, test_support::Reply::bytes(jar));
  struct Case {
    std::optional<std::string> sha1;  // none: not published
    bool ok;
  };
  // The second row shows what is tolerated around a digest: leading blanks, and a file name with a
  // newline after it.
  const std::vector<Case> cases = {
      {test_support::sha1(jar), true},
      {"  " + test_support::sha1(jar) + "  neoforge-21.1.5-installer.jar\n", true},
      {test_support::sha1("something else"), false},
      {"not a digest", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty folder. Otherwise the jar left by the two successful cases
    // would make the later check for an absent file fail.
    std::filesystem::remove_all(dir / "w");
    std::filesystem::create_directories(dir / "w");
    if (c.sha1) {
      // The same address is registered again in each case, so the test relies on the newest reply
      // replacing the earlier one.
      maven.on_get(path + ".sha1", test_support::Reply::text(*c.sha1));
    } else {
      maven.on_get(path + ".sha1", test_support::Reply::status_code(404));
    }
    auto r = runtime.block_on(forge::download_forge_installer(Loader::NeoForge, "21.1.5", dir / "w",
                                                              maven.url("/maven/"), runtime.blocking_executor()));
    EXPECT_EQ(r.has_value(), c.ok) << c.sha1.value_or("(none)");
    const auto target = dir / "w/neoforge-21.1.5-installer.jar";
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().detailed();
      EXPECT_EQ(*r, target);
      EXPECT_EQ(test_support::read_file(target), jar);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));  // nothing that could run is left
    }
  }
}

// A stalled repository ends the installer download by a limit: the digest
// by the limit for small requests, the installer jar by the stall limit.
TEST(ForgeInstallerDownload, StalledRequestsEndByTheirLimits) {
  using namespace std::chrono_literals;
  shared::runtime::Runtime runtime{2, 1};
  test_support::TempDir dir;
  const std::string jar(256 << 10, 'j');
  const std::string path = "/maven/releases/net/neoforged/neoforge/21.1.5/neoforge-21.1.5-installer.jar";
  for (bool digest_stalls : {true, false}) {
    SCOPED_TRACE(digest_stalls ? "digest" : "installer");
    // A server for each pass keeps the stalling digest of the first pass out of the second, where
    // the digest answers at once and the jar is what stalls.
    test_support::TestServer maven;
    if (digest_stalls) {
      maven.on_get(path + ".sha1", test_support::Reply::text(test_support::sha1(jar))
                                       .with(test_support::Behaviour::StallAfterHeaders, 5s));
    } else {
      maven.on_get(path + ".sha1", test_support::Reply::text(test_support::sha1(jar)));
    }
    maven.on_get(path, test_support::Reply::bytes(jar).with(test_support::Behaviour::StallMidBody, 5s, 1000));
    shared::http::RequestLimits limits;
    // Both limits are 400 ms against a stall of 5 s. A limit that is not applied lets the reply
    // finish after the stall, and the download then succeeds, which the first assertion below
    // reports.
    limits.small_whole = 400ms;
    limits.stall = 400ms;
    std::filesystem::create_directories(dir / "w");
    auto r = runtime.block_on(forge::download_forge_installer(Loader::NeoForge, "21.1.5", dir / "w",
                                                              maven.url("/maven/"), runtime.blocking_executor(), {},
                                                              limits));
    ASSERT_FALSE(r) << "the download waited for the stall to end";
    // Failing is not enough: the error must be recognisable as a timeout, and the partly received
    // jar must not be left under its final name.
    EXPECT_TRUE(r.error().is_timeout()) << r.error().detailed();
    EXPECT_FALSE(std::filesystem::exists(dir / "w/neoforge-21.1.5-installer.jar"));
  }
}

// ---- the installer run, against fake installers built here ----

namespace fs = std::filesystem;
using test_support::FakeInstallerMode;
using VersionMetadata = shared::version::version_metadata::VersionMetadata;

// A file that cannot be opened gives an empty list, which is how a case without any installer run
// compares equal to no runs. Blank lines are kept: a run without arguments is an empty line, so a
// retry reads as {"--installClient .", ""}.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Prefixes are compared because many log lines go on with paths that differ from run to run.
bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// Base of the tests that run an installer: serve_forge publishes a fake build on the local server,
// env points the install at that server, and install drives install_forge to its end. Every test
// gets its own server, runtime and temporary folder.
class ForgeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can count on java being
    // on the PATH.
    if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
  }

  // Members are destroyed in reverse order, so the runtime goes last and its executors outlive the
  // server and the folder.
  shared::runtime::Runtime runtime{2, 2};
  test_support::TestServer maven;
  test_support::TempDir dir;

  // A Forge build "47.2.0-<tag>" of 1.20.1 whose installer behaves as `mode`.
  std::string serve_forge(FakeInstallerMode mode, std::string tag, std::string id,
                          std::optional<std::string> sha1 = std::nullopt) {
    // The tag gives each build an address of its own. "old" becomes version "47.2.0-old" and is
    // served under "1.20.1-47.2.0-old". The shorter form is returned because install_forge puts
    // the game version in front itself. A given sha1 is published instead of the jar's real
    // digest.
    const std::string version = "47.2.0-" + tag;
    const std::string v = "1.20.1-" + version;
    test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/" + v + "/forge-" + v + "-installer.jar",
                                  test_support::fake_installer_jar(mode, id), std::move(sha1));
    return version;
  }

  // The default surroundings of an install. Tests change single fields of the returned copy, for
  // example an empty search_path to make Java impossible to find.
  forge::InstallEnv env() {
    forge::InstallEnv e;
    e.forge_maven_url = maven.url("/forge");
    e.neoforge_maven_url = maven.url("/neo");
    e.blocking = runtime.blocking_executor();
    e.java.blocking = runtime.blocking_executor();
    const char* path = std::getenv("PATH");
    e.java.search_path = path ? path : "";
    // With no fixed locations, Java can be found through search_path alone, whatever else is
    // installed on the machine.
    e.java.search_locations = {};
    // The Java service refuses connections, so an attempt to download Java ends as a connect
    // failure. Several tests use this to tell whether Java was asked for.
    e.java_download.metadata_url = test_support::refused_url("/java");
    e.java_download.temp_root = dir / "tmp";
    return e;
  }

  // The id has to agree with the "1.20.1" that serve_forge builds into its addresses. Passing
  // nullopt leaves java_version unset, as for a game version that names no Java.
  static VersionMetadata game(std::optional<std::uint64_t> java = 17) {
    VersionMetadata m;
    m.id = "1.20.1";
    if (java) m.java_version = shared::version::version_metadata::JavaVersion{*java};
    return m;
  }

  // A launcher of its own (in a child of the test) starts the install and
  // ends without any destructor, as in a crash, once the installer runs.
  [[noreturn]] void install_until_the_installer_runs(const fs::path& work, const std::string& version) {
    shared::runtime::Runtime own(2, 2);
    forge::InstallEnv e = env();
    // env() hands out the fixture runtime's blocking executor, so both places are replaced to keep
    // the whole install on the runtime created here.
    e.blocking = own.blocking_executor();
    e.java.blocking = own.blocking_executor();
    auto bar = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
    // The result is dropped on purpose: the process ends while the install is still waiting for
    // its installer.
    asio::co_spawn(own.executor(), forge::install_forge(work, dir / "java", version, bar, game(), Loader::Forge, e),
                   asio::detached);
    const fs::path pid_file = work / "installer.pid";
    // The pid file can be seen after it is created but before it is written, so its size is
    // checked as well. After 60 seconds the process ends with code 2, which the waiting test does
    // not accept.
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(fs::exists(pid_file) && fs::file_size(pid_file) > 0);) {
      if (std::chrono::steady_clock::now() > limit) std::_Exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The overload with an error code does not throw, so a failed removal cannot keep the process
    // from reaching its exit.
    std::error_code ec;
    // The child's own folders, as no destructor runs.
    fs::remove_all(dir.path(), ec);
    test_support::remove_fake_installer_builds();
    // _Exit runs neither destructors nor exit handlers, so nothing here stops the installer or
    // releases locks in an orderly way.
    std::_Exit(0);
  }

  // Runs one install and blocks until it is done. Without an explicit environment a fresh env() is
  // built for the call, and Java goes to a folder shared by all installs of the test.
  shared::Result<std::string> install(const fs::path& work, std::string version, Loader loader = Loader::Forge,
                                      VersionMetadata metadata = game(), std::optional<forge::InstallEnv> e = {}) {
    auto bar = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
    return runtime.block_on(forge::install_forge(work, dir / "java", std::move(version), bar, std::move(metadata),
                                                 loader, e ? std::move(*e) : env()));
  }
};

// Each case has its own tag, and with it its own version, address and work folder, so no case
// finds what another left behind.
TEST_F(ForgeInstall, InstallerRunsRetriesAndFailures) {
  struct Case {
    std::string tag;
    FakeInstallerMode mode;
    std::string expected;                 // the id, or the error's text
    bool ok;
    std::vector<std::string> runs;        // the installer's arguments, one line per run
    std::vector<std::string> log_prefixes;
    std::optional<std::string> sha1 = std::nullopt;
  };
  // The row "old" fails its first run and is started again without arguments; "stdout" shows that
  // not every failure leads to that retry. The error is the text the installer wrote, with its
  // newline: "oldfails" reports the message of the second run. In the log the same text is quoted
  // and escaped.
  const std::vector<Case> cases = {
      {"normal", FakeInstallerMode::Normal, "1.20.1-forge-47.2.0", true, {"--installClient ."},
       {"INFO Getting java 17", "INFO Downloading forge installer", "INFO Running forge installer: Command { cwd: \""}},
      {"old", FakeInstallerMode::Old, "1.20.1-forge-47.2.0", true, {"--installClient .", ""},
       {"INFO Retrying without '--installClient' argument."}},
      {"oldfails", FakeInstallerMode::OldFails, "Command failed: Cannot open the installer window\n", false,
       {"--installClient .", ""}, {"INFO Retrying without '--installClient' argument."}},
      {"stdout", FakeInstallerMode::MarkerOnStdout, "Something else went wrong\n", false, {"--installClient ."}, {}},
      {"fails", FakeInstallerMode::Fails, "Processor failed: checksum of client-extra.jar\n", false, {"--installClient ."},
       {"ERROR Command failed: Output { status: exit status: 3, stdout: \"Extracting libraries\\n\", "
        "stderr: \"Processor failed: checksum of client-extra.jar\\n\" }"}},
      {"noprofile", FakeInstallerMode::NoProfile, "No forge profiles found", false, {"--installClient ."}, {}},
      {"digest", FakeInstallerMode::Normal, "SHA-1 mismatch", false, {}, {}, std::string(40, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // The recorder is created before the install and anew for each case, so the lines checked
    // below belong to this case.
    test_support::LogRecords log("shared::loader_generator::forge");
    const auto version = serve_forge(c.mode, c.tag, "1.20.1-forge-47.2.0", c.sha1);
    const fs::path work = dir / "works" / c.tag;
    auto r = install(work, version);
    // This has to be an ASSERT: the code below reads either the value or the error, depending on
    // c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().detailed());
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else if (c.tag == "digest") {
      // Only the start is compared, as the rest of the mismatch message is not pinned by this
      // test.
      EXPECT_TRUE(r.error().to_string().starts_with(c.expected)) << r.error().to_string();
      EXPECT_FALSE(fs::exists(work / ("forge-1.20.1-" + version + "-installer.jar")));
    } else {
      EXPECT_EQ(r.error().to_string(), c.expected);
    }
    if (c.mode == FakeInstallerMode::NoProfile) {
      EXPECT_TRUE(r.error().is(forge::ForgeError::NoForgeProfiles));
    }
    // The installer's runs; for a retry "--installClient ." the first time only.
    EXPECT_EQ(lines_of(work / "runs.txt"), c.runs);
    // forge.lock marks a finished install and is unrelated to the lock on the directory. It must
    // be absent after a failure, since a later install takes its presence as a reason to skip the
    // work.
    EXPECT_EQ(fs::exists(work / "forge.lock"), c.ok);
    if (!c.runs.empty()) {
      EXPECT_TRUE(fs::is_directory(work / "versions/1.20.1"));
    }
    if (c.mode == FakeInstallerMode::NoProfile) {
      // The install puts an empty profiles file in place before the run. This installer adds
      // nothing to it, and that unchanged file is what leads to NoForgeProfiles.
      EXPECT_EQ(test_support::read_file(work / "launcher_profiles.json"), forge::EMPTY_LAUNCHER_PROFILES);
    }
    const auto lines = log.lines();
    for (const auto& prefix : c.log_prefixes) EXPECT_TRUE(has_line_starting(lines, prefix)) << prefix;
    if (c.tag == "normal") {
      // The java on the PATH is often a symlink, while the logged command shows the resolved
      // program, so the expectation is resolved too.
      const std::string java = fs::canonical(*shared::platform::find_in_path("java", std::getenv("PATH"))).string();
      const std::string abs = fs::canonical(work).string();
      // The jar is given by its absolute path, but the install target is ".", which means the work
      // folder because the command's cwd is set to it.
      EXPECT_TRUE(has_line_starting(lines, "INFO Running forge installer: Command { cwd: \"" + abs + "\", program: \"" +
                                               java + "\", args: [\"-jar\", \"" + abs +
                                               "/forge-1.20.1-47.2.0-normal-installer.jar\", \"--installClient\", \".\"] }"));
    }
  }
}

// The install profile of an old installer carries the version document it
// writes (`versionInfo`). One that stands alone, without an asset index or a
// client download of its own, can never be played here: the install stops
// before the installer runs, naming the build, and before any Java is looked
// for or downloaded (a missing Java 8 with its service down does not hide
// the refusal). One that inherits from its game version, and a profile of
// today's shape, run as usual.
TEST_F(ForgeInstall, AnInstallerOfAStandaloneDocumentIsRefusedBeforeItRuns) {
  const std::string args = std::string(generator_test::ARGUMENTS_1_7);
  // The document id is built as in "1.7.2-Forge10.12.2.1161-mc172". The members are raw JSON
  // placed among others, so each text passed in ends with a comma.
  auto legacy = [](const std::string& mc, const std::string& v, const std::string& members) {
    return generator_test::legacy_install_profile(mc, v, mc + "-Forge" + v, members);
  };
  struct Case {
    std::string mc;
    std::string v;
    std::string profile;
    bool refused;
    bool without_java = false;  // no Java installed, the Java service down
  };
  // Two of the refused rows carry an "assets" name and are refused all the same, so that name does
  // not count as an asset index. The third refused row also lacks Java, and must still report the
  // age of the build.
  const std::vector<Case> cases = {
      {"1.7.2", "10.12.2.1161-mc172",
       legacy("1.7.2", "10.12.2.1161-mc172", R"("minecraftArguments":")" + args + R"(","assets":"1.7.10",)"), true},
      {"1.6.4", "9.11.1.1345",
       legacy("1.6.4", "9.11.1.1345",
              R"("minecraftArguments":"--username ${auth_player_name} --session ${auth_session} --version ${version_name} )"
              R"(--gameDir ${game_directory} --assetsDir ${game_assets} --tweakClass cpw.mods.fml.common.launcher.FMLTweaker",)"),
       true},
      {"1.7.10", "10.13.2.1291",
       legacy("1.7.10", "10.13.2.1291", R"("minecraftArguments":")" + args + R"(","assets":"1.7.10",)"), true, true},
      {"1.7.10", "10.13.4.1614-1.7.10", generator_test::install_profile_1_7_10_1614(), false},
      {"1.10", "12.18.0.2000-1.10.0", generator_test::install_profile_1_10_2000(), false},
      {"1.20.1", "47.2.0",
       R"({"spec":1,"profile":"forge","version":"1.20.1-forge-47.2.0","icon":"data:image/png;base64,","json":"/version.json",)"
       R"("path":"net.minecraftforge:forge:1.20.1-47.2.0","logo":"/big_logo.png","minecraft":"1.20.1",)"
       R"("welcome":"Welcome to the simple Forge installer.","data":{},"processors":[],"libraries":[]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mc + "-" + c.v);
    const std::string build = c.mc + "-" + c.v;
    // The fake installer would succeed if it were started, so a missing runs.txt later proves that
    // the refusal came first.
    test_support::serve_installer(
        maven, "/forge/net/minecraftforge/forge/" + build + "/forge-" + build + "-installer.jar",
        test_support::fake_installer_jar(FakeInstallerMode::Normal, c.mc + "-forge-" + c.v, c.mc, c.profile));
    VersionMetadata metadata = game(c.without_java ? 8 : 17);
    metadata.id = c.mc;
    forge::InstallEnv e = env();
    // Together with the empty locations and the refused Java service, this makes any lookup of
    // Java fail with a connect error, which the checks below rule out.
    if (c.without_java) e.java.search_path = "";
    test_support::LogRecords log("shared::loader_generator::forge");
    const fs::path work = dir / "works" / build;
    auto r = install(work, c.v, Loader::Forge, metadata, e);
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().detailed();
      // One run is enough here: builds that are accepted start with --installClient and need no
      // retry.
      EXPECT_EQ(lines_of(work / "runs.txt").size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Forge " + build + " is too old for this launcher");
    EXPECT_TRUE(r.error().is(forge::ForgeError::ForgeBuildTooOld));
    EXPECT_FALSE(shared::utils::is_connect_error(r.error()));
    EXPECT_FALSE(fs::exists(work / "runs.txt"));
    // The absent profiles file shows that the refusal comes even before the folder is prepared for
    // the installer.
    EXPECT_FALSE(fs::exists(work / "launcher_profiles.json"));
    EXPECT_FALSE(fs::exists(work / "forge.lock"));
    EXPECT_FALSE(has_line_starting(log.lines(), "INFO Getting java")) << "Java was looked for first";
  }
}

// A build whose installer (or the digest beside it) the repository does not
// have is not found, naming the build, before any Java is looked for; other
// failures of the repository stay what they are.
TEST_F(ForgeInstall, AnInstallerThatIsNotPublishedIsNotFound) {
  const std::string jar = test_support::fake_installer_jar(FakeInstallerMode::Normal, "1.20.1-forge-47.2.0");
  struct Case {
    std::string tag;
    int digest_status;  // 200: the jar's digest
    int jar_status;     // 200: the jar
    bool not_found;
  };
  // Either file missing is enough: "nojar" has a digest but no jar, "gone" a jar but no digest.
  // Status 410 counts like 404, while 503 says nothing about whether the build exists and so stays
  // an HTTP error.
  const std::vector<Case> cases = {
      {"nodigest", 404, 404, true},
      {"nojar", 200, 404, true},
      {"gone", 410, 200, true},
      {"down", 503, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string v = "1.20.1-47.2.0-" + c.tag;
    const std::string path = "/forge/net/minecraftforge/forge/" + v + "/forge-" + v + "-installer.jar";
    if (c.digest_status == 200) {
      maven.on_get(path + ".sha1", test_support::Reply::text(test_support::sha1(jar)));
    } else {
      maven.on_get(path + ".sha1", test_support::Reply::status_code(c.digest_status));
    }
    if (c.jar_status == 200) {
      maven.on_get(path, test_support::Reply::bytes(jar));
    } else {
      maven.on_get(path, test_support::Reply::status_code(c.jar_status));
    }
    test_support::LogRecords log("shared::loader_generator::forge");
    forge::InstallEnv e = env();
    e.java.search_path = "";  // a Java lookup would fail otherwise
    const fs::path work = dir / "works" / c.tag;
    auto r = install(work, "47.2.0-" + c.tag, Loader::Forge, game(), e);
    ASSERT_FALSE(r);
    // The comparison works in both directions, so the 503 case also fails if it is reported as
    // InstallerNotFound.
    EXPECT_EQ(r.error().is(forge::ForgeError::InstallerNotFound), c.not_found) << r.error().detailed();
    if (c.not_found) {
      EXPECT_TRUE(r.error().to_string().starts_with("No installer is published for Forge " + v))
          << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().http_status(), 503) << r.error().detailed();
    }
    // A connect error would mean that the refused Java service had been reached before the missing
    // installer was reported.
    EXPECT_FALSE(shared::utils::is_connect_error(r.error()));
    EXPECT_FALSE(has_line_starting(log.lines(), "INFO Getting java"));
    EXPECT_FALSE(fs::exists(work / ("forge-" + v + "-installer.jar")));
    EXPECT_FALSE(fs::exists(work / "launcher_profiles.json"));
  }
}

// The first install fills the folder. The second gets an environment in which every download and
// Java lookup fails, so it can succeed only from what is on disk.
TEST_F(ForgeInstall, ACompleteWorkDirectoryIsTakenWithoutNetworkOrInstaller) {
  test_support::serve_installer(maven, "/neo/releases/net/neoforged/neoforge/21.1.5/neoforge-21.1.5-installer.jar",
                                test_support::fake_installer_jar(FakeInstallerMode::Normal, "neoforge-21.1.5"));
  const fs::path work = dir / "w";
  auto first = install(work, "21.1.5", Loader::NeoForge);
  ASSERT_TRUE(first) << first.error().detailed();
  EXPECT_EQ(*first, "neoforge-21.1.5");
  const auto requests = maven.requests().size();
  EXPECT_EQ(requests, 2u);  // the digest and the jar

  test_support::LogRecords log("shared::loader_generator::forge");
  forge::InstallEnv offline = env();
  offline.neoforge_maven_url = test_support::refused_url();
  offline.java.search_path = "";
  auto second = install(work, "21.1.5", Loader::NeoForge, game(), offline);
  ASSERT_TRUE(second) << second.error().detailed();
  EXPECT_EQ(*second, "neoforge-21.1.5");
  EXPECT_EQ(maven.requests().size(), requests);
  EXPECT_EQ(lines_of(work / "runs.txt").size(), 1u);
  // The full list is compared, so a single further step that logs would fail the test. The message
  // says "Forge" for NeoForge as well.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Forge 21.1.5 already present, skipping installation"});

  // forge.lock without the profiles: the read's own error.
  fs::create_directories(dir / "bare");
  // The marker alone makes the folder count as complete. The install then reads the profiles and
  // reports ENOENT; it does not fall back to installing again.
  test_support::write_file(dir / "bare/forge.lock", "");
  auto bare = install(dir / "bare", "21.1.5", Loader::NeoForge, game(), offline);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().errno_value(), ENOENT);
}

// The installer comes first (its profile is read before Java is looked
// for); then Java 8, as the game version names none.
TEST_F(ForgeInstall, GameVersionWithoutJavaVersionLooksForJava8) {
  const auto version = serve_forge(FakeInstallerMode::Normal, "nojava", "1.20.1-forge-47.2.0");
  test_support::LogRecords log("shared::loader_generator::forge");
  forge::InstallEnv e = env();
  e.java.search_path = "";  // nothing installed: the download is tried, and refused
  auto r = install(dir / "w", version, Loader::Forge, game(std::nullopt), e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect_failure()) << r.error().detailed();
  // The exact list fixes the order: the installer is fetched, the default of 8 is chosen, the
  // lookup fails, and the download is tried last.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Downloading forge installer",
                                                     "WARN Java version not found, using default", "INFO Getting java 8",
                                                     "INFO Java installation not found, downloading"}));
  EXPECT_EQ(maven.requests().size(), 2u);  // the digest and the jar
  EXPECT_FALSE(fs::exists(dir / "w/runs.txt"));
}

// Three refusals: an id that would lead out of its folder, a loader version that does the same for
// the jar, and a work folder that is in use.
TEST_F(ForgeInstall, HostileIdAndABusyDirectoryAreRefused) {
  const auto hostile = serve_forge(FakeInstallerMode::Normal, "hostile", "../escaped");
  auto r = install(dir / "h", hostile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid name")) << r.error().to_string();
  // Without the marker, a later install does not take the folder with the refused id for a
  // complete one.
  EXPECT_FALSE(fs::exists(dir / "h/forge.lock"));
  // A loader version that would put the jar elsewhere.
  const auto requests = maven.requests().size();
  auto slash = install(dir / "s", "47.2.0/../../x");
  ASSERT_FALSE(slash);
  EXPECT_TRUE(slash.error().to_string().starts_with("Invalid name")) << slash.error().to_string();
  // The version is checked before it becomes part of an address or a path, so the server sees no
  // further request.
  EXPECT_EQ(maven.requests().size(), requests);

  const auto version = serve_forge(FakeInstallerMode::Normal, "busy", "1.20.1-forge-47.2.0");
  fs::create_directories(dir / "busy");
  // The lock is held until the end of the test, and by this very process. The install is refused
  // nevertheless, so a second attempt within one launcher is stopped like one from another
  // process.
  auto held = shared::platform::DirectoryLock::try_lock(dir / "busy");
  ASSERT_TRUE(held);
  const auto before = maven.requests().size();
  auto busy = install(dir / "busy", version);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().to_string().starts_with("Another process is working in")) << busy.error().to_string();
  // The lock is taken before anything is downloaded, so the refused install sends no request.
  EXPECT_EQ(maven.requests().size(), before);
  EXPECT_FALSE(fs::exists(dir / "busy/runs.txt"));
}

TEST_F(ForgeInstall, CancellingKillsTheInstallerAndUnlocksTheDirectory) {
  const auto version = serve_forge(FakeInstallerMode::Sleeps, "sleeps", "1.20.1-forge-47.2.0");
  const fs::path work = dir / "w";
  // A cancellation signal must not be emitted while the coroutine is using its slot on another
  // thread. The strand carries both the coroutine and the emit posted below, so the two cannot
  // overlap.
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal cancel;
  std::promise<bool> aborted;
  auto bar = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
  asio::co_spawn(strand, forge::install_forge(work, dir / "java", version, bar, game(), Loader::Forge, env()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, shared::Result<std::string>) {
                   bool was_aborted = false;
                   // Cancellation arrives as an exception of the coroutine, not as an error inside
                   // the Result, so the code is taken from the rethrown asio::system_error.
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const asio::system_error& err) {
                     was_aborted = err.code() == asio::error::operation_aborted;
                   }
                   aborted.set_value(was_aborted);
                 }));
  const fs::path pid_file = work / "installer.pid";
  // Waits until the installer has written its pid, for at least 15 seconds (3000 rounds of 5 ms)
  // before giving up.
  for (int i = 0; i < 3000 && !(fs::exists(pid_file) && fs::file_size(pid_file) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = std::stoi(test_support::read_file(pid_file));
  // Signal 0 delivers nothing and just tests whether the process exists.
  ASSERT_EQ(::kill(pid, 0), 0);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Blocks until the completion handler has run, which also keeps the locals it captured by
  // reference alive long enough.
  EXPECT_TRUE(aborted.get_future().get());
  // A killed child that nobody has waited for still answers signal 0 with success. ESRCH therefore
  // shows that the install also collected the process before it completed.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(work / "forge.lock"));
  // One attempt without polling is enough: the lock must already be free when the cancelled
  // install reports its end.
  EXPECT_TRUE(shared::platform::DirectoryLock::try_lock(work));
}

// The work folder of the test below, named after the test's process so that
// the child, a new run of this binary, finds it.
fs::path abrupt_work(pid_t test_process) {
  return fs::temp_directory_path() / ("brelvix-abrupt-" + std::to_string(test_process));
}

// The launcher (a child of the test here) ends abruptly while its installer
// runs: the installer holds the work directory's lock until it ends itself.
TEST_F(ForgeInstall, TheLockOutlivesALauncherThatEndsAbruptly) {
  const auto version = serve_forge(FakeInstallerMode::Sleeps, "abrupt", "1.20.1-forge-47.2.0");
  // The fixture's own folder would not do, because the child builds a fixture with a different
  // temporary folder.
  const fs::path work = abrupt_work(::getpid());
  // A destructor does the cleaning so that it also happens when an ASSERT leaves the test early.
  struct Remover {
    fs::path path;
    ~Remover() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remover{work};
  const fs::path pid_file = work / "installer.pid";
  // The child runs this test again in a process of its own (and its own
  // fixture and server) rather than a fork of this one, whose threads a fork
  // would leave behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child alone. This process waits for it and accepts exit code 0,
  // which the child gives once the pid file has content.
  EXPECT_EXIT(install_until_the_installer_runs(abrupt_work(::getppid()), version), ::testing::ExitedWithCode(0), "");
  const pid_t pid = std::stoi(test_support::read_file(pid_file));
  // Declared after the remover and so destroyed before it: the installer is killed first and its
  // folder removed afterwards.
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(pid, SIGKILL); }
  } reaper{pid};
  ASSERT_EQ(::kill(pid, 0), 0);  // the installer goes on
  // With -n, flock does not wait: it exits with 1 when the lock is held elsewhere. Were the lock
  // free, it would run "true" and exit with 0.
  auto other = shared::platform::run_captured({.program = "flock", .args = {"-n", work.string(), "true"}});
  ASSERT_TRUE(other) << other.error().detailed();
  ASSERT_EQ(other->status.code, 1);  // another process cannot take the lock
  auto retry = install(work, version);
  ASSERT_FALSE(retry);  // and no second installer starts there
  EXPECT_TRUE(retry.error().to_string().starts_with("Another process is working in")) << retry.error().to_string();

  ::kill(pid, SIGKILL);
  bool free = false;
  // The installer was started by the child, so this process cannot wait for it. kill returns
  // before the process has let go of its files, hence the polling for at least 10 seconds. A lock
  // gained here is released at once, as the temporary result is not kept.
  for (int i = 0; i < 2000 && !free; ++i) {
    free = shared::platform::DirectoryLock::try_lock(work).has_value();
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(free);  // the installer's end releases it
}

}  // namespace

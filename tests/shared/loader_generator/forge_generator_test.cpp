// The Forge and NeoForge generator: the loader version chosen from the
// catalogs, and whole generations against a fake maven with installer jars
// built here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_generator.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>

#include "platform/process.hpp"
#include "shared/java/download_fixture.hpp"
#include "shared/loader_generator/fixtures.hpp"
#include "support/fake_forge.hpp"
#include "support/log_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace forge = shared::loader_generator::forge;
using forge::Loader;
using test_support::FakeInstallerMode;
using test_support::Reply;

// Keys are "<game version>-<channel>". The gaps are deliberate: 1.19.2 has a "latest" and no
// "recommended", so a choice without a given version fails here. 1.7.2's promoted build is one the
// catalog reader leaves out of the list, and the builds of 1.7.10 and 1.10 lack the suffix their
// list entries carry.
constexpr std::string_view PROMOTIONS =
    R"({"homepage":"x","promos":{"1.20.1-recommended":"47.2.0","1.20.1-latest":"47.3.0","1.19.2-latest":"43.3.0",)"
    R"("1.7.10-recommended":"10.13.4.1614","26.1.2-recommended":"63.0.4","1.7.2-recommended":"10.12.2.1161",)"
    R"("1.7.2-latest":"10.12.2.1161","1.10-latest":"12.18.0.2000"}})";
// Each entry repeats its game version in front of the build. A promoted 10.13.4.1614 has to be
// found as 10.13.4.1614-1.7.10, and 12.18.0.2000 as 12.18.0.2000-1.10.0. The entry 10.13.2.1291 is
// listed here and still must be refused, as it is below 10.13.3.1388.
constexpr std::string_view FORGE_MAVEN =
    R"({"1.20.1":["1.20.1-47.2.0","1.20.1-47.3.0"],"1.19.2":["1.19.2-43.3.0"],)"
    R"("1.7.10":["1.7.10-10.13.2.1291","1.7.10-10.13.4.1614-1.7.10"],)"
    R"("26.1.2":["26.1.2-63.0.2","26.1.2-63.0.4"],"1.7.2":["1.7.2-10.12.2.1155-mc172","1.7.2-10.12.2.1161-mc172"],)"
    R"("1.10":["1.10-12.18.0.2000-1.10.0"]})";
constexpr std::string_view NEOFORGE_MAVEN =
    "<metadata><versioning><versions><version>20.1.5</version><version>21.1.5</version><version>21.1.77</version>"
    "<version>21.10.3</version><version>26.1.2.0-beta</version><version>26.1.2.97</version><version>26.1.20.1</version>"
    "</versions></versioning></metadata>";

// The catalog bases are "/f" for Forge and "/n" for NeoForge. The generation tests put their
// installer jars on the same server, so the paths added there must not collide with these three.
void serve_catalogs(test_support::TestServer& server) {
  server.on_get("/f/net/minecraftforge/forge/promotions_slim.json", Reply::json(std::string(PROMOTIONS)));
  server.on_get("/f/net/minecraftforge/forge/maven-metadata.json", Reply::json(std::string(FORGE_MAVEN)));
  server.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml", Reply::text(std::string(NEOFORGE_MAVEN)));
}

// Runs the choice alone, with no installer involved. Every case shares one server, while the log
// is captured anew for each.
TEST(ForgeVersion, ChosenFromTheCatalogs) {
  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer catalogs;
  serve_catalogs(catalogs);
  struct Case {
    Loader loader;
    std::string mc;
    std::optional<std::string> given;
    std::string expected;  // the version, or the error's text
    bool ok;
    // The complete log of the choice, in order. It is compared as a whole, so an additional line
    // fails the case just as a missing one does.
    std::vector<std::string> log;
    // False where the promotions already settle the outcome: 1.19.2 has no recommended build to
    // look up, so the maven list must not be requested.
    bool maven_fetched = true;  // Forge only
  };
  const std::string not_set = "INFO Version not set, using \"recommended\"";
  // An absent version and an empty one are different inputs. std::nullopt picks a promoted or
  // latest build and logs that it did; "" counts as given, is looked up and fails, which leaves
  // two spaces in its message. With no version given, the failure text also tells the cause apart:
  // "recommended" when there is no promotion (1.19.2), "default" when the promoted build is not in
  // the list (1.7.2).
  const std::vector<Case> cases = {
      {Loader::Forge, "1.20.1", std::nullopt, "47.2.0", true, {not_set}},
      {Loader::Forge, "1.20.1", "47.3.0", "47.3.0", true, {}},
      {Loader::Forge, "1.7.10", "10.13.4.1614", "10.13.4.1614-1.7.10", true, {}},
      {Loader::Forge, "1.7.10", std::nullopt, "10.13.4.1614-1.7.10", true, {not_set}},
      {Loader::Forge, "26.1.2", std::nullopt, "63.0.4", true, {not_set}},
      // The promotion names the build without the suffix its one entry has.
      {Loader::Forge, "1.10", "12.18.0.2000", "12.18.0.2000-1.10.0", true, {}},
      // Builds whose installers write a document that stands alone are not
      // in the catalog: every 1.7.2 build (its promotion names none of them),
      // 1.7.10 below 10.13.3.1388.
      {Loader::Forge, "1.7.2", std::nullopt, "Forge version default not found for minecraft 1.7.2", false,
       {not_set, "ERROR Forge version default not found for minecraft 1.7.2"}},
      {Loader::Forge, "1.7.2", "10.12.2.1161", "Forge version 10.12.2.1161 not found for minecraft 1.7.2", false,
       {"ERROR Forge version 10.12.2.1161 not found for minecraft 1.7.2"}},
      {Loader::Forge, "1.7.10", "10.13.2.1291", "Forge version 10.13.2.1291 not found for minecraft 1.7.10", false,
       {"ERROR Forge version 10.13.2.1291 not found for minecraft 1.7.10"}},
      {Loader::Forge, "1.19.2", std::nullopt, "Forge version recommended not found for minecraft 1.19.2", false,
       {not_set}, false},
      {Loader::Forge, "1.20.1", "1.0", "Forge version 1.0 not found for minecraft 1.20.1", false,
       {"ERROR Forge version 1.0 not found for minecraft 1.20.1"}},
      {Loader::Forge, "1.20.1", "", "Forge version  not found for minecraft 1.20.1", false,
       {"ERROR Forge version  not found for minecraft 1.20.1"}},
      {Loader::NeoForge, "1.21.1", std::nullopt, "21.1.77", true, {"INFO Version not set, using latest"}},
      {Loader::NeoForge, "1.21.1", "21.1.5", "21.1.5", true, {}},
      {Loader::NeoForge, "26.1.2", std::nullopt, "26.1.2.97", true, {"INFO Version not set, using latest"}},
      {Loader::NeoForge, "1.22", std::nullopt, "Forge version neoforge:latest not found for minecraft 1.22", false,
       {"INFO Version not set, using latest"}},
      {Loader::NeoForge, "1.21.1", "21.1.9", "Forge version 21.1.9 not found for minecraft 1.21.1", false,
       {"ERROR Neoforge version 21.1.9 not found for minecraft 1.21.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mc + " " + c.given.value_or("(none)"));
    test_support::LogRecords log("shared::loader_generator::forge");
    // The server's request record grows over the whole table, so the count before the call is
    // subtracted from the count after it to get this case's own fetches.
    const auto maven_before = catalogs.requests_to("/f/net/minecraftforge/forge/maven-metadata.json").size();
    forge::CatalogBases bases{catalogs.url("/f"), catalogs.url("/n"), {}};
    auto r = runtime.block_on(forge::get_forge_version(c.loader, c.mc, c.given, bases));
    // An ASSERT, because the branches below read either the value or the error, and reading the
    // wrong one is not allowed. It prints whichever of the two came back.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().detailed());
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_EQ(r.error().to_string(), c.expected);
      EXPECT_TRUE(r.error().is(forge::ForgeError::ForgeVersionNotFound));
    }
    EXPECT_EQ(log.lines(), c.log);
    if (c.loader == Loader::Forge) {
      const auto maven_after = catalogs.requests_to("/f/net/minecraftforge/forge/maven-metadata.json").size();
      EXPECT_EQ(maven_after - maven_before, c.maven_fetched ? 1u : 0u);
    }
  }
  // The promotions are fetched even for a given version: their failure fails the choice.
  forge::CatalogBases gone{test_support::refused_url(), catalogs.url("/n"), {}};
  auto r = runtime.block_on(forge::get_forge_version(Loader::Forge, "1.20.1", "47.2.0", gone));
  ASSERT_FALSE(r);
  // The failure keeps its kind: a server that cannot be reached is reported as a connect failure,
  // not as a version that was not found.
  EXPECT_TRUE(r.error().is_connect_failure());
}

TEST(ForgeLibraries, OnlyRegularJarFilesAndNoLinksAreFound) {
  test_support::TempDir dir;
  const fs::path root = dir / "libraries";
  // Three of these names must be passed over. The extension is compared with its case, so c.JAR
  // does not count, and std::filesystem takes ".jar" as a name with no extension at all.
  for (const char* f : {"a.jar", "sub/b.jar", "c.JAR", "d.txt", ".jar", "sub/deeper/e.jar"}) {
    test_support::write_file(root / f, "x");
  }
  // This jar lies outside the root and can be reached from it in two ways, through a link to the
  // file and through a link to its folder. Following either would add link.jar or
  // linked/secret.jar to the result.
  test_support::write_file(dir / "outside/secret.jar", "secret");
  fs::create_symlink(dir / "outside/secret.jar", root / "link.jar");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  auto found = forge::find_library_jars(root);
  ASSERT_TRUE(found) << found.error().detailed();
  // Directory iteration has no fixed order, hence the set. The paths come back relative to the
  // root, which lets a caller join them to another libraries folder.
  const std::set<fs::path> got(found->begin(), found->end());
  EXPECT_EQ(got, (std::set<fs::path>{"a.jar", "sub/b.jar", "sub/deeper/e.jar"}));

  // A root that does not exist is an empty result and not an error, so a build without extra
  // libraries needs no special case.
  auto missing = forge::find_library_jars(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  fs::create_directory_symlink(root, dir / "libraries-link");
  // The rule on links covers the root too: the same tree that gave three jars by its real path
  // gives none through a link.
  auto linked_root = forge::find_library_jars(dir / "libraries-link");
  ASSERT_TRUE(linked_root);
  EXPECT_TRUE(linked_root->empty());
}

class ForgeGenerate : public ::testing::Test, public generator_test::Services {
 protected:
  // GTEST_SKIP returns from SetUp, and the test body is then not run. The tools are needed because
  // the installers are real jars built during the test.
  void SetUp() override {
    if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
    serve_catalogs(maven);
  }

  test_support::TestServer maven;

  // Builds a new generator and a new environment for each call, so two calls in one test share
  // nothing but the server and what the first left on disk: the work directory, the copied
  // libraries and the saved documents. Tests that need a changed environment construct the
  // generator themselves.
  shared::Result<shared::loader_generator::GeneratorResult> generate(Loader loader, std::optional<std::string> version) {
    forge::ForgeGenerator generator("G", game_entry(), std::move(version),
                                    std::make_shared<const shared::progress::NoProgressBar<std::string>>(), loader,
                                    forge_env(maven));
    return run(generator.generate(launcher_dir()));
  }
};

TEST_F(ForgeGenerate, ForgeRecommendedBuildIsInstalledCopiedAndSavedAgain) {
  const std::string id = "1.20.1-forge-47.2.0";
  test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
                                test_support::fake_installer_jar(FakeInstallerMode::Normal, id));
  test_support::LogRecords log("shared::loader_generator::forge");
  auto r = generate(Loader::Forge, std::nullopt);
  ASSERT_TRUE(r) << r.error().detailed();
  const fs::path work = dir / ".forge/1.20.1-47.2.0";
  EXPECT_TRUE(fs::exists(work / "forge.lock"));
  // The order matters: the game's own document comes first and the loader's second, and the other
  // tests rely on index 1 being the loader.
  ASSERT_EQ(r->metadata.size(), 2u);
  EXPECT_EQ(r->metadata[0].id, "1.20.1");
  EXPECT_EQ(r->metadata[1].id, id);
  const std::set<fs::path> libs(r->extra_libs.begin(), r->extra_libs.end());
  EXPECT_EQ(libs, (std::set<fs::path>{dir / "libraries/net/fake/a/1/a-1.jar", dir / "libraries/net/fake/b/1/b-1.jar"}));
  EXPECT_EQ(test_support::read_file(dir / "libraries/net/fake/a/1/a-1.jar"),
            test_support::read_file(work / "libraries/net/fake/a/1/a-1.jar"));
  for (const char* absent : {"c.JAR", "d.txt", ".jar"}) EXPECT_FALSE(fs::exists(dir / "libraries/net/fake" / absent));
  // Saved in our own form: the installer's time and type stamps are gone.
  const auto saved = test_support::read_file(dir / "versions" / id / (id + ".json"));
  // The file must equal the serialized result byte for byte, since a later instance may record it
  // by its SHA-1.
  EXPECT_EQ(saved, r->metadata[1].serialize());
  EXPECT_EQ(saved.find("releaseTime"), std::string::npos);
  const auto lines = log.lines();
  const std::vector<std::string> expected_start = {
      "INFO Generating Forge instance \"G\", minecraft version 1.20.1", "INFO Downloading vanilla version metadata",
      "INFO Version not set, using \"recommended\"", "INFO Using Forge version 47.2.0"};
  // Guards the iterator arithmetic on the next line, which takes the first four entries.
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected_start);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO Found 2 extra Forge libs"), lines.end());
  EXPECT_EQ(lines.back(), "INFO Forge version \"G\" generated");

  // Again: the complete work directory is taken as it is, the libraries are copied anew.
  fs::remove(dir / "libraries/net/fake/a/1/a-1.jar");
  auto again = generate(Loader::Forge, "47.2.0");
  ASSERT_TRUE(again) << again.error().detailed();
  EXPECT_TRUE(fs::exists(dir / "libraries/net/fake/a/1/a-1.jar"));
  // Still one request after two generations. The first asked for the recommended build and the
  // second for 47.2.0 by name, and both lead to the same work directory, so the installer is not
  // downloaded again.
  EXPECT_EQ(maven.requests_to("/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar").size(), 1u);
}

TEST_F(ForgeGenerate, NeoForgeWorkDirectoryAndLinksBelowItsLibrariesStayBehind) {
  const std::string id = "neoforge-20.1.5";
  test_support::serve_installer(maven, "/n/releases/net/neoforged/neoforge/20.1.5/neoforge-20.1.5-installer.jar",
                                test_support::fake_installer_jar(FakeInstallerMode::Links, id));
  test_support::LogRecords log("shared::loader_generator::forge");
  auto r = generate(Loader::NeoForge, "20.1.5");
  ASSERT_TRUE(r) << r.error().detailed();
  // The work directory is named "<game version>-<loader version>" for both loaders, although the
  // NeoForge installer's address has the loader version alone.
  EXPECT_TRUE(fs::exists(dir / ".neoforge/1.20.1-20.1.5/forge.lock"));
  EXPECT_EQ(r->metadata.at(1).id, id);
  EXPECT_EQ(r->extra_libs.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "libraries/net/fake/link.jar"));
  EXPECT_FALSE(fs::exists(dir / "libraries/linked"));
  const auto lines = log.lines();
  EXPECT_EQ(lines.front(), "INFO Generating Neoforge instance \"G\", minecraft version 1.20.1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO Found 2 extra Neoforge libs"), lines.end());

  // A build the catalog does not list.
  auto missing = generate(Loader::NeoForge, "20.1.6");
  ASSERT_FALSE(missing);
  // No installer is served for 20.1.6, so this text shows that the catalog lookup ended the
  // generation before a download was tried. The error says "Forge" for either loader; the log
  // lines are what name Neoforge.
  EXPECT_EQ(missing.error().to_string(), "Forge version 20.1.6 not found for minecraft 1.20.1");
}

// The keep rule: a loader document an earlier instance records (by its
// address and SHA-1) is read as it is, never rewritten, even when the work
// directory now holds another document under that id.
TEST_F(ForgeGenerate, ADocumentAnEarlierInstanceRecordsIsReadNotRewritten) {
  const std::string id = "1.20.1-forge-47.2.0";
  test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
                                test_support::fake_installer_jar(FakeInstallerMode::Normal, id));
  auto first = generate(Loader::Forge, "47.2.0");
  ASSERT_TRUE(first) << first.error().detailed();
  const fs::path saved = dir / "versions" / id / (id + ".json");
  // The launcher's saved form, not the installer's document. These bytes are both the SHA-1 to be
  // recorded and the reference for the checks after the second generation.
  const std::string recorded = test_support::read_file(saved);
  // Another document in the work directory (as a newer installer run would leave).
  const fs::path installed = dir / ".forge/1.20.1-47.2.0/versions" / id / (id + ".json");
  std::string changed = test_support::read_file(installed);
  // Both words have 11 letters, so the document stays well formed and keeps its length, and only
  // its content tells the two apart. If the installer's document lost "forgeclient", find would
  // give npos and replace would throw.
  changed.replace(changed.find("forgeclient"), 11, "forgeserver");
  test_support::write_file(installed, changed);

  auto env = forge_env(maven);
  // Address and hash together make the record. The hash matches the file now under versions/, not
  // the altered one in the work directory.
  env.recorded.add("empty-url/versions/" + id + "/" + id + ".json", generator_test::sha1(recorded));
  forge::ForgeGenerator generator("H", game_entry(), "47.2.0",
                                  std::make_shared<const shared::progress::NoProgressBar<std::string>>(), Loader::Forge,
                                  std::move(env));
  auto second = run(generator.generate(launcher_dir()));
  ASSERT_TRUE(second) << second.error().detailed();
  EXPECT_EQ(test_support::read_file(saved), recorded);
  EXPECT_EQ(second->metadata.at(1).serialize(), recorded);
  EXPECT_EQ(second->metadata.at(1).serialize().find("forgeserver"), std::string::npos);

  // Not recorded: the work directory's document is copied and saved again.
  auto third = generate(Loader::Forge, "47.2.0");
  ASSERT_TRUE(third) << third.error().detailed();
  // This is the counterpart of the second generation: with the same files on disk but no record,
  // the altered document wins. So the record decides, not the mere presence of a saved file.
  EXPECT_NE(test_support::read_file(saved).find("forgeserver"), std::string::npos);
}

// A JVM that reads `jar` through one open ZipFile over and over, as a game
// reads its libraries (tests/support/fake_forge/JarReader.java), until `stop`.
class JarReader {
 public:
  // The folder is the channel between the two processes: the JVM creates "ready" in it and stop()
  // creates "stop". It has to exist before the JVM starts, and each reader needs its own.
  JarReader(const fs::path& jar, fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    shared::platform::SpawnOptions options;
    options.program = "java";
    options.args = {(fs::path(BRELVIX_SOURCE_DIR) / "tests/support/fake_forge/JarReader.java").string(), jar.string(),
                    folder_.string()};
    // run_captured returns when the process has ended, so it gets a thread of its own.
    // std::launch::async is required: a deferred task would not start the JVM until get(). The
    // options are captured by value because the local is gone once the constructor returns.
    result_ = std::async(std::launch::async, [options] { return shared::platform::run_captured(options); });
  }
  // Whether it has read the whole jar once (false: it ended first).
  bool wait_ready() {
    while (!fs::exists(folder_ / "ready")) {
      // The wait is both the pause between two looks at the folder and the check that the JVM is
      // still running, so a reader that fails at its start ends the loop.
      if (result_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return false;
    }
    return true;
  }
  // "<passes> <failed reads> <first failure>" after one last pass.
  std::string stop() {
    test_support::write_file(folder_ / "stop", "");
    // Blocks until the JVM has made its last pass and exited. get() empties the future, so stop()
    // can be called once per reader.
    auto r = result_.get();
    if (!r) return r.error().detailed();
    return r->stdout_text + r->stderr_text;
  }

 private:
  fs::path folder_;
  std::future<shared::Result<shared::platform::CapturedOutput>> result_;
};

// A jar of a few MiB that does not compress, so that a copy takes a while.
std::string big_jar(char seed) {
  std::vector<test_support::ArchiveEntry> entries;
  // The seed fixes the whole content. The tests call this again with the same letter to get equal
  // bytes and with another letter to get a different jar, so nothing random or time-based may
  // enter here.
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (int n = 0; n < 8; ++n) {
    std::string content(512 * 1024, '\0');
    for (auto& c : content) {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte of the generator's state. In a generator that wraps at 32 bits the
      // lowest byte repeats after at most 256 steps, which would compress well and make the jar
      // small; 8 entries of 512 KiB are meant to stay near 4 MiB.
      c = static_cast<char>(x >> 24);
    }
    entries.push_back({.name = "data/" + std::to_string(n) + ".bin", .content = std::move(content)});
  }
  return test_support::make_archive("zip", entries);
}

// Tells the ways of writing a file apart. Writing in place keeps the inode and moves the
// modification time; a rename over the file brings another inode. Equality of both means the file
// was left alone.
struct FileIdentity {
  ino_t inode;
  std::int64_t mtime_ns;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
FileIdentity identity_of(const fs::path& p) {
  // lstat looks at the path itself, so a library replaced by a link to an identical file would
  // also show as changed.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The seconds are widened to 64 bits before the multiplication. Nanoseconds are kept because a
  // rewrite within the same second has to be noticed.
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A game of the first instance has the loader's libraries open while a
// second instance of the same build is created: a library with the same
// bytes is left as it is, one with other bytes is replaced by a rename, and
// the game reads its jar whole all the while.
TEST_F(ForgeGenerate, ASecondInstanceOfTheBuildNeverWritesIntoALibraryInUse) {
  const std::string id = "1.20.1-forge-47.2.0";
  test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
                                test_support::fake_installer_jar(FakeInstallerMode::Normal, id));
  // This generation completes the work directory. The next one takes it as it is, which is why the
  // jars planted there below are not replaced by the installer's.
  auto first = generate(Loader::Forge, "47.2.0");
  ASSERT_TRUE(first) << first.error().detailed();
  const fs::path work = dir / ".forge/1.20.1-47.2.0/libraries/net/fake";
  const fs::path same = dir / "libraries/net/fake/a/1/a-1.jar";
  const fs::path changed = dir / "libraries/net/fake/b/1/b-1.jar";
  // The build's a-1.jar as the game has it; b-1.jar differs in the work
  // directory (the launcher's copy was changed meanwhile).
  test_support::write_file(work / "a/1/a-1.jar", big_jar('a'));
  test_support::write_file(same, big_jar('a'));
  test_support::write_file(changed, big_jar('b'));
  test_support::write_file(work / "b/1/b-1.jar", big_jar('c'));
  // Both identities are taken after the last write made by the test itself, so a later difference
  // can come only from the second generation.
  const FileIdentity before = identity_of(same);
  const FileIdentity changed_before = identity_of(changed);

  JarReader reads_same(same, dir / "reader-a");
  JarReader reads_changed(changed, dir / "reader-b");
  // The second generation may start only once both JVMs have their jar open and have read it
  // through; otherwise it could finish before anything was in use.
  ASSERT_TRUE(reads_same.wait_ready()) << reads_same.stop();
  ASSERT_TRUE(reads_changed.wait_ready()) << reads_changed.stop();
  auto second = generate(Loader::Forge, "47.2.0");
  // Both readers are stopped before the result of the generation is asserted, so a failed
  // generation does not leave a JVM running.
  const std::string same_result = reads_same.stop();
  const std::string changed_result = reads_changed.stop();
  ASSERT_TRUE(second) << second.error().detailed();

  for (const auto& result : {same_result, changed_result}) {
    std::istringstream words(result);
    long passes = 0;
    // The starting values fail both checks. If the reader printed an error in place of its counts,
    // nothing is parsed, passes is 0, and the message shows the text.
    long failures = -1;
    words >> passes >> failures;
    EXPECT_GE(passes, 1) << result;
    EXPECT_EQ(failures, 0) << result;
  }
  EXPECT_EQ(identity_of(same), before) << "a library with the same bytes was written again";
  EXPECT_EQ(test_support::read_file(changed), big_jar('c'));
  // A new inode means the name now points to another file. The reader's open descriptor still
  // refers to the old one, which is how it goes on reading a whole jar while the path already
  // holds the new bytes.
  EXPECT_NE(identity_of(changed).inode, changed_before.inode) << "the changed library was rewritten in place";
  const std::set<fs::path> libs(second->extra_libs.begin(), second->extra_libs.end());
  // The library that was not copied is listed as well: the result names what the build needs, not
  // what was written this time.
  EXPECT_EQ(libs, (std::set<fs::path>{same, changed}));
  // Replacing by rename needs a temporary file beside the target. None may remain in either
  // folder, whether the library was replaced or left alone.
  for (const auto& folder : {same.parent_path(), changed.parent_path()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().extension(), ".jar") << "left behind: " << entry.path();
    }
  }
}

}  // namespace

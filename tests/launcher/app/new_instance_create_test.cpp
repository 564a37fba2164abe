// Creating local instances against loopback fakes of the official version
// files and the Fabric meta service, and the new-instance window's
// per-version catalog task.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <thread>

#include "app/new_instance_state.hpp"
#include "http/client.hpp"
#include "loader_generator/forge_install.hpp"
#include "shared/loader_generator/fixtures.hpp"
#include "shared/loader_generator/real_forge_catalog.hpp"
#include "support/fake_forge.hpp"
#include "utils/network.hpp"
#include "version/instance_storage.hpp"

namespace {

using launcher::app::CreateResult;
using launcher::app::CreateStatus;
using launcher::app::NewInstanceParams;
using generator_test::sha1;
using shared::version::version_manifest::MetadataInfo;
using shared::version::version_manifest::VersionInfo;
using test_support::read_file;
using namespace std::chrono_literals;

// Compared as exact bytes and also hashed with sha1, so the order of the keys and the absence of
// spaces are part of what the tests expect. A change in how the extra metadata is written has to
// be matched here.
constexpr std::string_view PLAIN_EXTRA =
    R"({"auth_backend":null,"include":[],"resources_url_base":null,"extra_forge_libs":[],"recommended_xmx":null})";

// `n` Cyrillic letters (two bytes each).
std::string cyrillic(std::size_t n) {
  std::string out;
  // The letter does not fit in one char, so it is appended as a string. This lets the tests tell a
  // limit in bytes from one in letters: 118 letters are 236 bytes, one ASCII letter more makes
  // 237, and 119 letters make 238.
  for (std::size_t i = 0; i < n; ++i) out += "ж";
  return out;
}

// Base of the creation tests. Each test runs the real creation code against the fake servers, then
// compares the returned entry with the files below `dir` and with the requests the servers
// counted. GoogleTest builds a new fixture for each test, so counts and files start afresh in each
// one.
class CreateInstance : public ::testing::Test, public generator_test::Services {
 protected:
  // The wanted version stands second, so a lookup that simply took the first entry would fail. The
  // sum of 1.19.4 belongs to a placeholder text: that entry exists to be passed over, not
  // downloaded.
  std::vector<VersionInfo> manifest() {
    VersionInfo older;
    older.id = "1.19.4";
    older.url = versions_server.url("/v1/packages/1.19.4.json");
    older.sha1 = sha1("unused");
    return {older, game_entry()};
  }
  // Runs the creation to its end on the calling thread's side and hands back its result. It takes
  // `env()` anew for each call, so a test that needs a changed environment calls
  // create_new_instance itself with its own copy.
  CreateResult create(NewInstanceParams params) {
    return run(launcher::app::create_new_instance(std::move(params), manifest(), launcher_dir(), env()));
  }
  // Polls from the test thread, which does nothing for the task but sleep between looks, so the
  // task has to advance on the runtime it was started with. The result is moved on to the caller
  // only once has_result() is true.
  template <class T>
  launcher::app::BackgroundTaskResult<T> wait(launcher::app::BackgroundTask<T>& task) {
    for (auto limit = std::chrono::steady_clock::now() + 10s; !task.has_result();) {
      if (std::chrono::steady_clock::now() > limit) ADD_FAILURE() << "task did not end";
      std::this_thread::sleep_for(1ms);
    }
    return task.take_result();
  }
};

TEST_F(CreateInstance, VanillaEntryNamesTheGameDocumentAndTheExtraMetadata) {
  auto r = create({"1.20.1", "Vanilla", "", "A"});
  ASSERT_TRUE(r) << r.error().detailed();
  // The game document is saved byte for byte as it was served, which is why the entry's sha1 below
  // can be computed from the served text.
  EXPECT_EQ(read_file(dir / "versions/1.20.1/1.20.1.json"), game);
  EXPECT_EQ(read_file(dir / "versions_extra/A.json"), PLAIN_EXTRA);
  EXPECT_EQ(r->id, "1.20.1");
  // The part after "empty-url/" is the file's path relative to the launcher's folder, the same one
  // read through `dir` above.
  EXPECT_EQ(r->url, "empty-url/versions/1.20.1/1.20.1.json");
  EXPECT_EQ(r->sha1, sha1(game));
  EXPECT_EQ(r->name, "A");
  EXPECT_TRUE(r->inherits_from.empty());
  EXPECT_EQ(r->extra_metadata_url, "empty-url/versions_extra/A.json");
  EXPECT_EQ(r->extra_metadata_sha1, sha1(PLAIN_EXTRA));

  // A second instance of the same version shares the document and has its own extra file.
  auto b = create({"1.20.1", "Vanilla", "", "B"});
  ASSERT_TRUE(b) << b.error().detailed();
  EXPECT_EQ(b->url, r->url);
  EXPECT_EQ(b->sha1, r->sha1);
  EXPECT_EQ(b->extra_metadata_url, "empty-url/versions_extra/B.json");
  // The count covers both creations: B found the saved document and asked for nothing, and 1.19.4
  // was not downloaded along with the wanted version.
  EXPECT_EQ(versions_server.requests().size(), 1u);
}

TEST_F(CreateInstance, FabricEntryInheritsExactlyTheGameVersion) {
  // Both rounds use the name F in the same folder, so the second one also shows that a creation
  // goes through when the version file and versions_extra/F.json are already there.
  for (std::string loader_version : {"0.15.7", ""}) {
    SCOPED_TRACE(loader_version);
    // An empty loader version is passed on as given: an empty path segment.
    fabric_server.on_get("/v2/versions/loader/1.20.1//profile/json", test_support::Reply::json(generator_test::fabric_profile()));
    auto r = create({"1.20.1", "Fabric", loader_version, "F"});
    ASSERT_TRUE(r) << r.error().detailed();
    const std::string file = "versions/fabric-loader-0.15.7-1.20.1/fabric-loader-0.15.7-1.20.1.json";
    // The id comes from the profile the server answers with, not from the requested loader
    // version: the round with an empty version gets the same id.
    EXPECT_EQ(r->id, "fabric-loader-0.15.7-1.20.1");
    EXPECT_EQ(r->url, "empty-url/" + file);
    // Hashed from the file on disk, so the entry must describe what was really saved, even if that
    // text differs from the served profile.
    EXPECT_EQ(r->sha1, sha1(read_file(dir / file)));
    // The whole list is compared: exactly one parent, with its id, url and sha1 all matching the
    // saved game document.
    EXPECT_EQ(r->inherits_from,
              (std::vector<MetadataInfo>{{"1.20.1", "empty-url/versions/1.20.1/1.20.1.json", sha1(game)}}));
    EXPECT_EQ(r->extra_metadata_url, "empty-url/versions_extra/F.json");
  }
  EXPECT_TRUE(fabric_server.requests_to("/v2/versions/loader/1.20.1").empty());  // never the list
}

TEST_F(CreateInstance, ChecksComeInOrderBeforeAnythingIsWritten) {
  struct Case {
    NewInstanceParams params;
    std::string error;
  };
  // The first case has both a bad version and a bad loader and expects the version's error, which
  // fixes the order of those two checks. Loader names are matched with their case, so "forge" and
  // "vanilla" are unknown. The Fabric cases name a usable loader version, so only the instance
  // name can stop them. The NUL case gives its length explicitly, as a plain literal would end at
  // "a".
  const std::vector<Case> cases{
      {{"1.99", "Bogus", "", "A"}, "Vanilla version not found"},
      {{"1.20.1", "forge", "", "A"}, "Unknown loader"},
      {{"1.20.1", "vanilla", "", "A"}, "Unknown loader"},
      {{"1.20.1", "Vanilla", "", ""}, "Invalid name: \"\""},
      {{"1.20.1", "Vanilla", "", ".."}, "Invalid name: \"..\""},
      {{"1.20.1", "Fabric", "0.15.7", "a/b"}, "Invalid name: \"a/b\""},
      {{"1.20.1", "Vanilla", "", "a\\b"}, "Invalid name: \"a\\b\""},
      {{"1.20.1", "Vanilla", "", std::string("a\0b", 3)}, "Invalid name: \"a\\x00b\""},
      {{"1.20.1", "Fabric", "0.15.7", std::string(238, 'n')},
       "Invalid name: \"" + std::string(238, 'n') + "\" is longer than 237 bytes"},
      // The folder the launcher keeps deleted instances in, and the one earlier builds kept them in.
      {{"1.20.1", "Vanilla", "", ".deleted_instances"},
       "Invalid name: \".deleted_instances\" is a folder the launcher keeps for itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = create(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The same failure is also checked by its typed value, since callers may test for the kind of
  // error and not for its text.
  EXPECT_TRUE(create({"1.99", "Vanilla", "", "A"}).error().is(shared::loader_generator::VanillaGeneratorError::VersionNotFound));
  // Checked after all the cases, so one request or one created folder from any of them would show
  // up here.
  EXPECT_TRUE(versions_server.requests().empty());
  EXPECT_TRUE(fabric_server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "versions"));
}

// Every file made from the longest name fits the system's limit of a name:
// the instance's extra metadata (and its temporary file while it is written)
// and, through the main window's list, the instance's entry.
TEST_F(CreateInstance, TheLongestNameGoesTheWholeWay) {
  // Both names are 237 bytes, the second with only 119 letters. With ".json" the file name takes
  // 242 bytes, which leaves 13 of the usual 255 for a longer temporary name.
  for (const std::string& name : {std::string(237, 'n'), cyrillic(118) + "n"}) {
    SCOPED_TRACE(name.size());
    auto r = create({"1.20.1", "Vanilla", "", name});
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(read_file(dir / "versions_extra" / (name + ".json")), PLAIN_EXTRA);
    // Only the url is percent-encoded; the file keeps the raw name. A Cyrillic letter grows from
    // two bytes to six characters there, which is harmless because the limit applies to file names
    // and not to the url.
    EXPECT_EQ(r->extra_metadata_url, "empty-url/versions_extra/" + shared::http::percent_encode_path(name) + ".json");
  }
}

TEST_F(CreateInstance, LoaderVersionWithVanillaIsIgnoredWithOneWarning) {
  // Has to exist before the creation starts, or the warning would be logged with nobody collecting
  // it.
  generator_test::LogCapture log;
  auto r = create({"1.20.1", "Vanilla", "0.15.7", "A"});
  ASSERT_TRUE(r) << r.error().detailed();
  // Comparing the whole list for this one log target proves that the warning comes once and that
  // no other line goes with it.
  EXPECT_EQ(log.lines("launcher::app::new_instance_state"),
            std::vector<std::string>{"WARN Ignoring loader version for vanilla version"});
  EXPECT_TRUE(r->inherits_from.empty());
  EXPECT_TRUE(fabric_server.requests().empty());
}

TEST_F(CreateInstance, FailedCreationTellsOfflineFromOtherErrors) {
  auto env_offline = env();
  // Nothing accepts connections at this address, so the request fails before there is any HTTP
  // answer. That is what makes the failure count as offline.
  env_offline.fabric_meta_url = test_support::refused_url("/");
  auto offline = run(launcher::app::create_new_instance({"1.20.1", "Fabric", "0.15.7", "F"}, manifest(), launcher_dir(),
                                                        env_offline));
  ASSERT_FALSE(offline);
  EXPECT_EQ(launcher::app::create_status_of(offline.error()), CreateStatus::Offline);

  // Here the server does answer, with status 500. A reachable server with a bad answer is a
  // general error, not an offline one.
  fabric_server.on_status("/v2/versions/loader/1.20.1/0.15.7/profile/json", 500);
  auto broken = create({"1.20.1", "Fabric", "0.15.7", "F"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(launcher::app::create_status_of(broken.error()), CreateStatus::Error);
  // From here on the errors are built directly, without a creation, to check how create_status_of
  // sorts each kind.
  EXPECT_EQ(launcher::app::create_status_of(shared::Error::text("Unknown loader")), CreateStatus::Error);
  EXPECT_EQ(launcher::app::create_status_of(shared::loader_generator::forge::forge_build_too_old("1.7.10-10.13.2.1291")),
            CreateStatus::TooOld);
  EXPECT_EQ(launcher::app::create_status_of(shared::loader_generator::forge::forge_version_not_found("1.0", "1.20.1")),
            CreateStatus::NotFound);
  // Nothing of a failed creation names the instance: no extra metadata file.
  EXPECT_FALSE(std::filesystem::exists(dir / "versions_extra/F.json"));
}

TEST_F(CreateInstance, FilesOfExistingInstancesAreKept) {
  auto first = create({"1.20.1", "Fabric", "0.15.7", "F"});
  ASSERT_TRUE(first) << first.error().detailed();
  std::string changed = generator_test::fabric_profile();
  // "asm:9.6" is seven characters long, hence the 7. The fixture has to contain that text: if
  // find() came back with npos, replace() would throw std::out_of_range.
  changed.replace(changed.find("asm:9.6"), 7, "asm:9.7");
  fabric_server.on_get("/v2/versions/loader/1.20.1/0.15.7/profile/json", test_support::Reply::json(changed));

  auto env_kept = env();
  // Tells the second creation which files existing entries already describe. Here that is the
  // entry of F, whose sha1 belongs to the profile saved before the server's answer changed.
  env_kept.recorded = shared::loader_generator::RecordedFiles::of({*first});
  auto second = run(launcher::app::create_new_instance({"1.20.1", "Fabric", "0.15.7", "G"}, manifest(), launcher_dir(),
                                                       env_kept));
  ASSERT_TRUE(second) << second.error().detailed();
  // The changed profile has a different sha1, so equal sums show that G was described by the kept
  // file and not by the new answer. Overwriting the file would leave F with a sum that no longer
  // matches.
  EXPECT_EQ(second->sha1, first->sha1);  // the earlier entry still describes the file on disk
  EXPECT_EQ(second->inherits_from, first->inherits_from);
}

TEST_F(CreateInstance, RunsAsABackgroundTaskThatRequestsARepaint) {
  // Shared by both tasks below, so its count adds up: 1 after the first and 2 after the cancelled
  // one.
  launcher::gui::Repaint repaint;
  auto task = launcher::app::start_create_instance(runtime, {"1.20.1", "Vanilla", "", "A"}, manifest(), launcher_dir(),
                                                   env(), repaint);
  auto result = wait(task);
  // There are two layers to check. finished() gives a pointer, tested before use, and the value
  // behind it is the creation's own result, which can still hold an error.
  ASSERT_NE(result.finished(), nullptr);
  ASSERT_TRUE(result.finished()->value) << result.finished()->value.error().detailed();
  EXPECT_EQ(result.finished()->value->name, "A");
  // Read as soon as wait() returns, so the repaint must have been requested by the time the result
  // can be seen. A later request would make this check unreliable.
  EXPECT_EQ(repaint.request_count(), 1u);

  // Cancelled while the profile request hangs: the slot says so and the callback still runs.
  fabric_server.on("/v2/versions/loader/1.20.1/0.15.7/profile/json", test_support::Behaviour::DelayHead);
  auto hanging = launcher::app::start_create_instance(runtime, {"1.20.1", "Fabric", "0.15.7", "F"}, manifest(),
                                                      launcher_dir(), env(), repaint);
  // Holds the cancel back until the server has the request in hand. Without this the task might be
  // cancelled before it had sent anything, and the case of a hanging request would go untested.
  ASSERT_TRUE(fabric_server.wait_until([](const auto& s) { return s.in_flight == 1; }));
  hanging.cancel();
  EXPECT_TRUE(wait(hanging).is_cancelled());
  EXPECT_EQ(repaint.request_count(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "versions_extra/F.json"));
}

TEST_F(CreateInstance, PerVersionTaskBringsTheLoaderList) {
  launcher::gui::Repaint repaint;
  auto task = launcher::app::fetch_per_version_metadata(runtime, repaint, env().fabric_meta_url, "1.20.1");
  auto result = wait(task);
  ASSERT_NE(result.finished(), nullptr);
  ASSERT_TRUE(result.finished()->value) << result.finished()->value.error().detailed();
  // Compared in order, so the list must keep the sequence shown here and not merely hold the same
  // versions.
  EXPECT_EQ(result.finished()->value->fabric_versions.loader_versions(),
            (std::vector<std::string>{"0.15.7", "0.15.6", "0.15.5"}));

  auto offline = launcher::app::fetch_per_version_metadata(runtime, repaint, test_support::refused_url("/"), "1.20.1");
  auto failed = wait(offline);
  // Being offline is a finished task with an error inside, not a cancelled one.
  ASSERT_NE(failed.finished(), nullptr);
  ASSERT_FALSE(failed.finished()->value);
  // The connection error must still be recognisable after passing through the task, or the caller
  // could not tell being offline from a bad answer.
  EXPECT_TRUE(shared::utils::is_connect_error(failed.finished()->value.error()));
  EXPECT_EQ(repaint.request_count(), 2u);
}

// Forge and NeoForge through the driver, with installer jars built here.
class CreateLoaderInstance : public CreateInstance {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so the tests below need no check
    // of their own for the Java tools.
    if (!test_support::can_build_jars()) GTEST_SKIP() << "needs java, javac and jar";
    // These are only the catalogs. 47.2.0 is both listed and recommended while 47.1.0 is only
    // listed; each test registers the installers it needs, and a listed build without one stands
    // for a missing download.
    maven.on_get("/f/net/minecraftforge/forge/promotions_slim.json",
                 test_support::Reply::json(R"({"promos":{"1.20.1-recommended":"47.2.0"}})"));
    maven.on_get("/f/net/minecraftforge/forge/maven-metadata.json",
                 test_support::Reply::json(R"({"1.20.1":["1.20.1-47.2.0","1.20.1-47.1.0"]})"));
    // The NeoForge list gives the build without the game version: 20.1.5 belongs to 1.20.1, and
    // the two are joined as 1.20.1-20.1.5 in the name of the work folder.
    maven.on_get("/n/releases/net/neoforged/neoforge/maven-metadata.xml",
                 test_support::Reply::text("<m><versioning><versions><version>20.1.5</version></versions></versioning></m>"));
  }
  // A new server for each test, so replies and request counts do not carry over from one test to
  // the next.
  test_support::TestServer maven;
};

TEST_F(CreateLoaderInstance, ForgeAndNeoForgeEntriesInheritTheGameVersion) {
  test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
                                test_support::fake_installer_jar(test_support::FakeInstallerMode::Normal, "1.20.1-forge-47.2.0"));
  test_support::serve_installer(maven, "/n/releases/net/neoforged/neoforge/20.1.5/neoforge-20.1.5-installer.jar",
                                test_support::fake_installer_jar(test_support::FakeInstallerMode::Old, "neoforge-20.1.5"));
  struct Case {
    NewInstanceParams params;
    std::string id;
  };
  // The expected ids are the ones handed to the fake installers above. The two loaders form them
  // differently, so the id has to be taken from the installed document and cannot be put together
  // from game version and build.
  const std::vector<Case> cases = {{{"1.20.1", "Forge", "47.2.0", "F"}, "1.20.1-forge-47.2.0"},
                                   {{"1.20.1", "NeoForge", "20.1.5", "N"}, "neoforge-20.1.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.loader);
    auto r = run(launcher::app::create_new_instance(c.params, manifest(), launcher_dir(), forge_env(maven)));
    ASSERT_TRUE(r) << r.error().detailed();
    const std::string file = "versions/" + c.id + "/" + c.id + ".json";
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->url, "empty-url/" + file);
    EXPECT_EQ(r->sha1, sha1(read_file(dir / file)));
    EXPECT_EQ(r->inherits_from,
              (std::vector<MetadataInfo>{{"1.20.1", "empty-url/versions/1.20.1/1.20.1.json", sha1(game)}}));
    EXPECT_EQ(r->extra_metadata_url, "empty-url/versions_extra/" + c.params.name + ".json");
    // The installer works in its own folder, named after the game version and the build, and its
    // libraries are then copied to the shared folder. The next check compares both copies of one
    // library.
    const std::string work = c.params.loader == "Forge" ? ".forge/1.20.1-47.2.0" : ".neoforge/1.20.1-20.1.5";
    EXPECT_EQ(read_file(dir / "libraries/net/fake/b/1/b-1.jar"), read_file(dir / work / "libraries/net/fake/b/1/b-1.jar"));
  }
  // An empty loader version is a given one: not the recommended build.
  auto empty = run(launcher::app::create_new_instance({"1.20.1", "Forge", "", "E"}, manifest(), launcher_dir(), forge_env(maven)));
  ASSERT_FALSE(empty);
  // The two spaces in the message are right: the empty version is printed between them.
  EXPECT_EQ(empty.error().to_string(), "Forge version  not found for minecraft 1.20.1");
}

// A build the catalog lists whose installer the repository does not have
// (47.1.0 here: the jar and its digest answer 404): the creation tells it
// as not found, not as the general error, and leaves nothing of the instance.
TEST_F(CreateLoaderInstance, ABuildWhoseInstallerIsMissingIsNotFound) {
  auto r = run(launcher::app::create_new_instance({"1.20.1", "Forge", "47.1.0", "M"}, manifest(), launcher_dir(),
                                                  forge_env(maven)));
  ASSERT_FALSE(r);
  EXPECT_EQ(launcher::app::create_status_of(r.error()), CreateStatus::NotFound) << r.error().detailed();
  // Exactly one request for the digest: a 404 is taken as final and not tried again.
  EXPECT_EQ(maven.requests_to("/forge/net/minecraftforge/forge/1.20.1-47.1.0/forge-1.20.1-47.1.0-installer.jar.sha1").size(),
            1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "versions_extra/M.json"));
}

// Forge of 1.7.10 and 1.10 from the real catalog, with installers whose
// profiles are laid out as those builds' real ones (their documents
// inherit, and the installers know no "--installClient"), on the Java 8 the
// game versions name: both created, each inheriting its game version.
// 1.7.10's 10.13.2.1291, whose document stands alone, is not in the
// catalog: not found, before any installer is asked for.
TEST_F(CreateLoaderInstance, OldForgeBuildsOfTheRealCatalog) {
  // Replaces the small catalogs that SetUp registered at the same two paths.
  maven.on_get("/f/net/minecraftforge/forge/promotions_slim.json",
               test_support::Reply::json(generator_test::real_forge_promotions()));
  maven.on_get("/f/net/minecraftforge/forge/maven-metadata.json",
               test_support::Reply::json(generator_test::real_forge_maven_metadata()));
  struct Case {
    // `build` carries its game suffix as the catalog lists it, and the game version is put in
    // front again for the installer. For the first case that gives 1.7.10-10.13.4.1614-1.7.10.
    std::string game, assets, build, profile, id;
  };
  const std::vector<Case> cases = {
      {"1.7.10", "1.7.10", "10.13.4.1614-1.7.10", generator_test::install_profile_1_7_10_1614(),
       "1.7.10-Forge10.13.4.1614-1.7.10"},
      {"1.10", "1.10", "12.18.0.2000-1.10.0", generator_test::install_profile_1_10_2000(),
       "1.10-forge1.10-12.18.0.2000-1.10.0"},
  };
  // These game versions are not in manifest(), so the test builds its own list. Each sha1 is taken
  // from the very text the server hands out, so that the download matches its entry.
  std::vector<VersionInfo> versions;
  for (const auto& c : cases) {
    const std::string document = generator_test::old_game_document(c.game, c.assets, versions_server);
    versions_server.on_get("/v1/packages/" + c.game + ".json", test_support::Reply::json(document));
    VersionInfo v;
    v.id = c.game;
    v.url = versions_server.url("/v1/packages/" + c.game + ".json");
    v.sha1 = sha1(document);
    versions.push_back(v);
    const std::string installer = c.game + "-" + c.build;
    test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/" + installer + "/forge-" + installer + "-installer.jar",
                                  test_support::fake_installer_jar(test_support::FakeInstallerMode::Old, c.id, c.game, c.profile));
  }
  auto e = forge_env(maven);
  generator_test::java8_stand_in(dir / "java8");
  // Put in front of the existing search path, separated by a colon, so this Java is met first
  // while the others can still be found.
  e.java.search_path = (dir / "java8").string() + ":" + e.java.search_path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    const std::string name = "Forge " + c.game;
    auto r = run(launcher::app::create_new_instance({c.game, "Forge", c.build, name}, versions, launcher_dir(), e));
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->url, "empty-url/versions/" + c.id + "/" + c.id + ".json");
    // Stops the test here if the list is empty, as the next line reads its first element.
    ASSERT_EQ(r->inherits_from.size(), 1u);
    EXPECT_EQ(r->inherits_from[0].id, c.game);
    const auto work = dir / (".forge/" + c.game + "-" + c.build);
    // Present after a completed installation; the test that cancels a running installer checks
    // that it is absent.
    EXPECT_TRUE(std::filesystem::exists(work / "forge.lock"));
    // Two lines for two runs: the first with "--installClient .", which these installers do not
    // know, and the second with no arguments, which leaves its line empty.
    EXPECT_EQ(read_file(work / "runs.txt"), "--installClient .\n\n");
  }
  // The two creations above have already used this server, so only the growth from here on counts
  // for the refused build.
  const auto before = maven.requests().size();
  auto old = run(launcher::app::create_new_instance({"1.7.10", "Forge", "10.13.2.1291", "Old"}, versions, launcher_dir(), e));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().to_string(), "Forge version 10.13.2.1291 not found for minecraft 1.7.10");
  EXPECT_EQ(launcher::app::create_status_of(old.error()), CreateStatus::NotFound);
  EXPECT_EQ(maven.requests().size(), before + 2);  // the two catalogs, no installer
}

TEST_F(CreateLoaderInstance, CancelWhileTheInstallerRunsKillsIt) {
  // This installer keeps running, which leaves time to cancel while its process is alive.
  test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/1.20.1-47.1.0/forge-1.20.1-47.1.0-installer.jar",
                                test_support::fake_installer_jar(test_support::FakeInstallerMode::Sleeps, "1.20.1-forge-47.1.0"));
  launcher::gui::Repaint repaint;
  auto task = launcher::app::start_create_instance(runtime, {"1.20.1", "Forge", "47.1.0", "S"}, manifest(),
                                                   launcher_dir(), forge_env(maven), repaint);
  const auto pid_file = dir / ".forge/1.20.1-47.1.0/installer.pid";
  // The file can exist before the number is in it, and std::stoi throws on empty text, so the loop
  // also waits for a size above zero. The limit is generous because a Java process has to start
  // first.
  for (auto limit = std::chrono::steady_clock::now() + 20s;
       !(std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0);) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the installer never started";
    std::this_thread::sleep_for(5ms);
  }
  const pid_t pid = std::stoi(read_file(pid_file));
  task.cancel();
  // The wait comes before the process check on purpose: once the task reports that it was
  // cancelled, the installer must already be gone.
  EXPECT_TRUE(wait(task).is_cancelled());
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists and
  // would give 0, so -1 with ESRCH shows that the process was ended and also reaped.
  EXPECT_EQ(::kill(pid, 0), -1);  // no installer left running, not even a zombie
  // errno has to be read right after kill(), since another call in between could change it.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir / ".forge/1.20.1-47.1.0/forge.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "versions_extra/S.json"));
}

// A loader whose document takes the game version's id would be saved over
// the game document every instance of that version shares: refused, naming
// both ids, with the game document and the other instance as they were.
TEST_F(CreateLoaderInstance, ALoaderIdThatIsTheGameVersionsIdIsRefused) {
  // Made first so that the shared game document is on disk and there is an entry whose sha1 can be
  // compared with it at the end.
  auto vanilla = create({"1.20.1", "Vanilla", "", "V"});
  ASSERT_TRUE(vanilla) << vanilla.error().detailed();
  // The argument sets the profile's id to the game version's, and the Forge installer below gets
  // the same id, so both loaders meet the same clash.
  fabric_server.on_get("/v2/versions/loader/1.20.1/0.15.7/profile/json",
                       test_support::Reply::json(generator_test::fabric_profile("1.20.1")));
  test_support::serve_installer(maven, "/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
                                test_support::fake_installer_jar(test_support::FakeInstallerMode::Normal, "1.20.1"));
  for (const NewInstanceParams& params : {NewInstanceParams{"1.20.1", "Fabric", "0.15.7", "F"},
                                          NewInstanceParams{"1.20.1", "Forge", "47.2.0", "G"}}) {
    SCOPED_TRACE(params.loader);
    auto r = run(launcher::app::create_new_instance(params, manifest(), launcher_dir(), forge_env(maven)));
    ASSERT_FALSE(r) << "created " << r->id;
    EXPECT_EQ(r.error().to_string(), "The loader's version id \"1.20.1\" is the id of the version \"1.20.1\" it inherits from");
    // Checked after each refusal, so an overwrite by the first loader is reported under its own
    // name and not only after the second.
    EXPECT_EQ(read_file(dir / "versions/1.20.1/1.20.1.json"), game);
    EXPECT_FALSE(std::filesystem::exists(dir / "versions_extra" / (params.name + ".json")));
  }
  // The vanilla entry's sum still fits the file, so that instance remains usable after both
  // refusals.
  EXPECT_EQ(sha1(read_file(dir / "versions/1.20.1/1.20.1.json")), vanilla->sha1);
  EXPECT_FALSE(std::filesystem::exists(dir / "libraries/net/fake"));  // nothing of the Forge build was copied
}

TEST(NewInstanceName, RefusesWhatCannotBeOneFolderName) {
  // The separators are refused alone and inside a name, and so are control characters: NUL, tab
  // and 0x7f. The last three names are all 238 bytes, though two of them have only 119 and 120
  // letters, so a limit counted in letters would wrongly accept those two.
  const std::vector<std::string> refused{"", ".", "..", "/", "a/b", "\\", "a\\b", std::string("a\0b", 3), "tab\there", "\x7f",
                                         // Too long for a file made from it: 238 bytes.
                                         std::string(238, 'a'), cyrillic(119), cyrillic(118) + "ab"};
  for (const auto& bad : refused) {
    EXPECT_FALSE(launcher::app::is_valid_instance_name(bad)) << bad;
  }
  // The launcher's own folders below instances/, now and in earlier builds.
  for (const std::string& own : {std::string(".deleted_instances"), std::string(launcher::version::DELETED_INSTANCES_DIR)}) {
    EXPECT_FALSE(launcher::app::is_valid_instance_name(own)) << own;
  }
  // Near misses that must stay allowed. Only "." and ".." are special, so "..." is an ordinary
  // name, as is one with a leading dot. The reserved names are matched whole: neither a longer
  // name nor a shorter one that begins alike is refused.
  for (std::string good : {"A", "My pack 1.20", "...", "Сборка", ".hidden", ".deleted_instances_0", ".deleted"}) {
    EXPECT_TRUE(launcher::app::is_valid_instance_name(good)) << good;
  }
  // The longest names: 237 bytes.
  for (const std::string& longest : {std::string(237, 'a'), cyrillic(118) + "a"}) {
    // Prints the size in bytes instead of the name, because the size is what decides here.
    EXPECT_TRUE(launcher::app::is_valid_instance_name(longest)) << longest.size();
  }
}

}  // namespace

// The Fabric generator and loader list against a loopback Fabric meta
// service and version server.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/fabric.hpp"

#include <gtest/gtest.h>

#include "shared/loader_generator/fixtures.hpp"
#include "utils/network.hpp"
#include "version/version_metadata.hpp"

namespace {

namespace lg = shared::loader_generator;
namespace fabric = shared::loader_generator::fabric;
using test_support::read_file;
using test_support::Reply;

// Services' constructor already serves a valid profile here. A test that calls `on_get` or
// `on_status` on this path replaces that reply for its own run only, because each test gets a new
// fixture.
constexpr std::string_view PROFILE_PATH = "/v2/versions/loader/1.20.1/0.15.7/profile/json";
// Relative to the launcher directory. The id appears twice, as folder and as file stem, and it
// comes from the profile's own `id` field, so a profile with another id would be saved elsewhere.
constexpr std::string_view FABRIC_FILE = "versions/fabric-loader-0.15.7-1.20.1/fabric-loader-0.15.7-1.20.1.json";

// Services is a public base so that the case lambdas further down can reach `fabric_server`
// through a plain fixture reference.
class FabricGenerator : public ::testing::Test, public generator_test::Services {
 protected:
  // The qualified return type is needed: inside this class the bare name `FabricGenerator` means
  // the fixture. Each call takes a fresh `env()`, so a test may change one generator's environment
  // without touching the next one's.
  fabric::FabricGenerator generator(std::optional<std::string> loader_version) {
    return {"F", game_entry(), std::move(loader_version), env()};
  }
};

TEST_F(FabricGenerator, WithoutLoaderVersionTakesTheFirstOfTheList) {
  generator_test::LogCapture log;
  auto g = generator(std::nullopt);
  auto r = run(g.generate(launcher_dir()));
  ASSERT_TRUE(r) << r.error().detailed();
  // Order matters here: the game document comes first, then the Fabric one that inherits from it.
  ASSERT_EQ(r->metadata.size(), 2u);
  EXPECT_EQ(r->metadata[0].id, "1.20.1");
  EXPECT_EQ(r->metadata[1].id, "fabric-loader-0.15.7-1.20.1");
  EXPECT_EQ(r->metadata[1].inherits_from, "1.20.1");
  EXPECT_TRUE(r->extra_libs.empty());
  // The game document is kept byte for byte as served, unlike the Fabric file below, which is
  // written out again from the parsed record.
  EXPECT_EQ(read_file(dir / "versions/1.20.1/1.20.1.json"), game);
  // Saved as the record's own members in its key order; keys it does not name are gone.
  const std::string saved = read_file(dir / FABRIC_FILE);
  EXPECT_EQ(saved, r->metadata[1].serialize());
  EXPECT_EQ(saved.find("releaseTime"), std::string::npos);
  EXPECT_EQ(saved.find("md5"), std::string::npos);
  // The whole list is compared, so an added, missing or reordered message under this target fails
  // the test. Records of other targets are filtered out by prefix.
  EXPECT_EQ(log.lines("shared::loader_generator::fabric"),
            (std::vector<std::string>{"INFO Generating Fabric instance \"F\", minecraft version 1.20.1",
                                      "INFO Downloading vanilla version metadata",
                                      "INFO Loader version not specified, using latest version: 0.15.7",
                                      "INFO Downloading Fabric version metadata", "INFO Fabric version \"F\" generated"}));
  EXPECT_EQ(fabric_server.requests_to("/v2/versions/loader/1.20.1").size(), 1u);
}

TEST_F(FabricGenerator, GivenLoaderVersionGoesIntoThePathWithoutAListRequest) {
  auto g = generator("0.15.7");
  auto r = run(g.generate(launcher_dir()));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_TRUE(fabric_server.requests_to("/v2/versions/loader/1.20.1").empty());
  EXPECT_EQ(fabric_server.requests_to(PROFILE_PATH).size(), 1u);

  // Generating again: the game file is not fetched again, the Fabric file is.
  auto again = run(g.generate(launcher_dir()));
  ASSERT_TRUE(again) << again.error().detailed();
  // This counts every request to the version server over both runs, so one means the second run
  // did not contact it at all.
  EXPECT_EQ(versions_server.requests().size(), 1u);
  EXPECT_EQ(fabric_server.requests_to(PROFILE_PATH).size(), 2u);

  // A version the service does not list: the profile request's status error.
  auto unknown = generator("9.9.9");
  auto missing = run(unknown.generate(launcher_dir()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().http_status(), 404);

  // Every path value is percent-encoded.
  auto odd = generator("0.1 /../x+y");
  (void)run(odd.generate(launcher_dir()));
  auto all = fabric_server.requests();
  // Space becomes %20, each slash %2F and the plus %2B, while dots stay as they are. With its
  // slashes encoded, the ".." remains inside a single path segment and cannot climb to another
  // route.
  EXPECT_EQ(all.back().target, "/v2/versions/loader/1.20.1/0.1%20%2F..%2Fx%2By/profile/json");
}

TEST_F(FabricGenerator, EmptyLoaderListFailsWithoutAProfileRequest) {
  fabric_server.on_get("/v2/versions/loader/1.20.1", Reply::json("[]"));
  auto g = generator(std::nullopt);
  auto r = run(g.generate(launcher_dir()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(fabric::FabricGeneratorError::NoVersionsFound));
  EXPECT_EQ(r.error().to_string(), "No Fabric versions found for game version 1.20.1");
  EXPECT_TRUE(fabric_server.requests_to(PROFILE_PATH).empty());
  // The game document is saved before the loader list is requested, so a failure at the list comes
  // too late to prevent it.
  EXPECT_EQ(read_file(dir / "versions/1.20.1/1.20.1.json"), game);  // stays on disk
}

TEST_F(FabricGenerator, ServiceFailuresComeBackUnchanged) {
  struct Case {
    const char* what;
    std::optional<std::string> loader_version;
    // Setup receives both the fixture and the generator, since some cases change the server's
    // replies and others the generator's own environment.
    std::function<void(FabricGenerator&, fabric::FabricGenerator&)> setup;
    std::function<void(const shared::Error&)> check;
  };
  // The loader version selects which request is tested: with `nullopt` the list is asked first and
  // fails there, while "0.15.7" skips the list and goes straight to the profile.
  const std::vector<Case> cases{
      {"list 500", std::nullopt,
       [](auto& t, auto&) { t.fabric_server.on_status("/v2/versions/loader/1.20.1", 500); },
       [](const shared::Error& e) { EXPECT_EQ(e.http_status(), 500); }},
      {"profile 500", "0.15.7", [](auto& t, auto&) { t.fabric_server.on_status(std::string(PROFILE_PATH), 500); },
       [](const shared::Error& e) { EXPECT_EQ(e.http_status(), 500); }},
      {"offline", "0.15.7",
       [](auto&, auto& g) { g.env.fabric_meta_url = test_support::refused_url("/"); },
       [](const shared::Error& e) { EXPECT_TRUE(shared::utils::is_connect_error(e)) << e.detailed(); }},
      // A stalled service ends by the limit for small requests, as unreachable.
      {"list stalls", std::nullopt,
       [](auto& t, auto& g) {
         // 400 ms is shorter than both the 2 s head and chunk timeouts set by `env()` and the 5 s
         // stall, so this limit is the one that ends the request.
         g.env.limits.small_whole = std::chrono::milliseconds(400);
         t.fabric_server.on_get("/v2/versions/loader/1.20.1",
                                Reply::json("[]").with(test_support::Behaviour::StallAfterHeaders, std::chrono::seconds(5)));
       },
       [](const shared::Error& e) { EXPECT_TRUE(shared::utils::is_connect_error(e)) << e.detailed(); }},
      {"profile stalls", "0.15.7",
       [](auto& t, auto& g) {
         g.env.limits.small_whole = std::chrono::milliseconds(400);
         t.fabric_server.on_get(std::string(PROFILE_PATH),
                                Reply::json("{}").with(test_support::Behaviour::StallAfterHeaders, std::chrono::seconds(5)));
       },
       [](const shared::Error& e) { EXPECT_TRUE(shared::utils::is_connect_error(e)) << e.detailed(); }},
      {"list without loader version", std::nullopt,
       [](auto& t, auto&) { t.fabric_server.on_get("/v2/versions/loader/1.20.1", Reply::json(R"([{"loader":{}}])")); },
       [](const shared::Error& e) { EXPECT_NE(e.to_string().find("error decoding response body"), std::string::npos); }},
      {"profile without mainClass", "0.15.7",
       [](auto& t, auto&) { t.fabric_server.on_get(std::string(PROFILE_PATH), Reply::json(R"({"id":"x","libraries":[]})")); },
       [](const shared::Error& e) { EXPECT_NE(e.to_string().find("mainClass"), std::string::npos) << e.detailed(); }},
  };
  // Each case adds its routes over the earlier ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new generator per case keeps a shortened limit or a refused address from leaking into the
    // next case; only the server routes carry over.
    auto g = generator(c.loader_version);
    c.setup(*this, g);
    auto r = run(g.generate(launcher_dir()));
    ASSERT_FALSE(r);
    // An empty context list shows that the generator passes the error on without wrapping it in a
    // message of its own.
    EXPECT_TRUE(r.error().contexts().empty()) << r.error().detailed();
    c.check(r.error());
  }
}

TEST_F(FabricGenerator, HostileProfileIdIsRefusedBeforeItFormsAPath) {
  // The ids are pasted into JSON text, so escapes are decoded twice. The fourth-from-last literal,
  // for example, reaches the server as a, two backslashes, b, and the parser turns it into a
  // single backslash; the last one becomes a control character.
  for (std::string id : {"../../evil", "..", "a\\\\b", "", "a\\u0001b"}) {
    SCOPED_TRACE(id);
    fabric_server.on_get(std::string(PROFILE_PATH), Reply::json(generator_test::fabric_profile(id)));
    auto g = generator("0.15.7");
    auto r = run(g.generate(launcher_dir()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid name")) << r.error().detailed();
  }
  // Joined below "versions", "../../evil" would resolve to a sibling of the launcher directory,
  // which is the place checked here.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil"));
  std::vector<std::string> versions;
  for (const auto& e : std::filesystem::directory_iterator(dir / "versions")) versions.push_back(e.path().filename());
  // The game folder is written before the profile is read, so it is expected; a folder made for
  // any refused id would show up beside it.
  EXPECT_EQ(versions, std::vector<std::string>{"1.20.1"});
}

TEST_F(FabricGenerator, FabricFileRecordedByAnInstanceIsKept) {
  auto first = generator("0.15.7");
  ASSERT_TRUE(run(first.generate(launcher_dir())));
  const std::string earlier = read_file(dir / FABRIC_FILE);
  // The service now serves another profile under the same id.
  std::string changed = generator_test::fabric_profile();
  // 19 is the length of the replaced coordinate. If the fixture's profile stopped containing it,
  // `find` would give npos and `replace` would throw.
  changed.replace(changed.find("org.ow2.asm:asm:9.6"), 19, "org.ow2.asm:asm:9.7");
  fabric_server.on_get(std::string(PROFILE_PATH), Reply::json(changed));

  auto second = generator("0.15.7");
  // The record pairs the file's key, its relative path behind "empty-url/", with the SHA-1 of the
  // content now on disk. It is added to this generator's environment alone.
  second.env.recorded.add("empty-url/" + std::string(FABRIC_FILE), generator_test::sha1(earlier));
  auto r = run(second.generate(launcher_dir()));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(read_file(dir / FABRIC_FILE), earlier);
  // The result must match the kept file too: returning the newly served 9.7 would describe
  // libraries that differ from those on disk.
  EXPECT_EQ(r->metadata[1].libraries[0].name, "org.ow2.asm:asm:9.6");

  // Nobody records it: the new profile replaces it.
  auto third = generator("0.15.7");
  // This generator's fresh environment has no such record, so the same served profile now
  // overwrites the file.
  ASSERT_TRUE(run(third.generate(launcher_dir())));
  EXPECT_NE(read_file(dir / FABRIC_FILE).find("asm:9.7"), std::string::npos);
}

TEST(FabricVersionsMeta, ReadsLoaderVersionsInReplyOrder) {
  auto meta = fabric::FabricVersionsMeta::parse(generator_test::LOADER_LIST);
  ASSERT_TRUE(meta) << meta.error().detailed();
  // Reply order matters because a generator without a loader version takes the first entry. The
  // later entries carry few keys besides `version`, and still parse.
  EXPECT_EQ(meta->loader_versions(), (std::vector<std::string>{"0.15.7", "0.15.6", "0.15.5"}));
  auto wrong = fabric::FabricVersionsMeta::parse(R"([{"loader":"0.1"}])");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("struct FabricVersionLoader"), std::string::npos) << wrong.error().detailed();
  // All trailing slashes of the base are dropped before the path is added, so a base with or
  // without one gives the same address. The empty loader version leaves an empty segment, hence
  // the double slash before "profile".
  EXPECT_EQ(fabric::profile_url("http://h/meta//", "1.20.1", ""), "http://h/meta/v2/versions/loader/1.20.1//profile/json");
}

}  // namespace

// The catalog fetch of the new-instance window against loopback fakes of
// the four services.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include "app/new_instance_state.hpp"
#include "runtime/runtime.hpp"
#include "support/test_server.hpp"
#include "utils/network.hpp"

namespace {

using launcher::app::AllVersionsResult;
using launcher::app::CatalogAddresses;
using test_support::Reply;

// Each path is both a route on the fake server and what a fetched URL must end in. The leading
// /forge and /neo are the base addresses the tests hand out, and the fetch adds the rest itself,
// so a changed prefix here needs the same change wherever a CatalogAddresses is filled.
constexpr std::string_view MANIFEST = "/mc/game/version_manifest_v2.json";
constexpr std::string_view MAVEN = "/forge/net/minecraftforge/forge/maven-metadata.json";
constexpr std::string_view PROMOTIONS = "/forge/net/minecraftforge/forge/promotions_slim.json";
constexpr std::string_view NEOFORGE = "/neo/releases/net/neoforged/neoforge/maven-metadata.xml";

class NewInstanceCatalogFetch : public ::testing::Test {
 protected:
  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer server;

  // Every test starts with four good answers and then spoils only the one it is about.
  NewInstanceCatalogFetch() { serve_all(); }

  // Each catalog answered whole.
  void serve_all() {
    server.on_get(std::string(MANIFEST),
                  Reply::json(R"({"latest":{},"versions":[{"id":"1.21.1","type":"release","url":"http://x/a.json",)"
                              R"("sha1":"0000000000000000000000000000000000000000"}]})"));
    // The list names a build with its game version in front, "1.21.1-52.0.1", while the lookup
    // below passes the two apart: has_version("1.21.1", "52.0.1").
    server.on_get(std::string(MAVEN), Reply::json(R"({"1.21.1":["1.21.1-52.0.1"]})"));
    server.on_get(std::string(PROMOTIONS), Reply::json(R"({"promos":{"1.21.1-latest":"52.0.1"}})"));
    server.on_get(std::string(NEOFORGE),
                  Reply::text("<metadata><versioning><versions><version>21.1.5</version></versions></versioning></metadata>"));
  }

  // The manifest address is the whole URL; the other two are bases, and the Forge one serves both
  // MAVEN and PROMOTIONS. The NeoForge base ends in a slash here and has none in the
  // failing-catalog test, so both spellings must lead to the same path.
  CatalogAddresses addresses() const {
    CatalogAddresses a;
    a.version_manifest_url = server.url(MANIFEST);
    a.forge_files_url = server.url("/forge");
    a.neoforge_maven_url = server.url("/neo/");
    return a;
  }

  AllVersionsResult fetch() { return runtime.block_on(launcher::app::fetch_all_versions(addresses())); }
};

TEST_F(NewInstanceCatalogFetch, AllFourArriveAsTheyAre) {
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().detailed();
  ASSERT_EQ(r->version_manifest.versions.size(), 1u);
  EXPECT_EQ(r->version_manifest.versions[0].id, "1.21.1");
  EXPECT_TRUE(r->forge_maven_metadata.has_version("1.21.1", "52.0.1"));
  EXPECT_EQ(r->forge_promotions.get_latest_version("1.21.1", "latest"), "52.0.1");
  EXPECT_TRUE(r->neoforge_maven_metadata.has_version("21.1.5"));
}

TEST_F(NewInstanceCatalogFetch, EachFailingCatalogFailsTheWholeWhileTheOthersStall) {
  const std::vector<std::string_view> paths = {MANIFEST, MAVEN, PROMOTIONS, NEOFORGE};
  for (std::size_t failing = 0; failing < paths.size(); ++failing) {
    // A server of its own for each round: the requests left stalled end with it, and no route of
    // one round reaches the next.
    test_support::TestServer fresh;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The others never answer: the failure alone must end the work.
      if (i == failing) {
        fresh.on_get(std::string(paths[i]), Reply::status_code(500, "down"));
      } else {
        fresh.on_get(std::string(paths[i]), Reply::misbehave(test_support::Behaviour::DelayHead));
      }
    }
    CatalogAddresses a;
    a.version_manifest_url = fresh.url(MANIFEST);
    a.forge_files_url = fresh.url("/forge");
    a.neoforge_maven_url = fresh.url("/neo");
    auto r = runtime.block_on(launcher::app::fetch_all_versions(a));
    ASSERT_FALSE(r) << paths[failing];
    // The 500 and the path in the URL prove that the error is the failing catalog's own, not one
    // from a stalled neighbour running out of time.
    EXPECT_EQ(r.error().http_status(), 500) << paths[failing] << ": " << r.error().detailed();
    EXPECT_NE(r.error().url().find(paths[failing]), std::string::npos) << r.error().url();
    EXPECT_FALSE(shared::utils::is_connect_error(r.error()));
  }
}

// A catalog whose body stalls ends the fetch by the limit for small
// requests, as unreachable, so that the window shows the error with Retry
// instead of "Loading" for ever.
TEST_F(NewInstanceCatalogFetch, EachStalledCatalogEndsByItsLimit) {
  using namespace std::chrono_literals;
  const std::vector<std::string_view> paths = {MANIFEST, MAVEN, PROMOTIONS, NEOFORGE};
  for (auto stalled : paths) {
    SCOPED_TRACE(stalled);
    // The headers arrive at once, so a limit on waiting for them would not help. Only one over the
    // whole request can end this at 400ms, well before the 5s stall is over.
    server.on_get(std::string(stalled), Reply::json("{}").with(test_support::Behaviour::StallAfterHeaders, 5s));
    auto a = addresses();
    a.limits.small_whole = 400ms;
    auto r = runtime.block_on(launcher::app::fetch_all_versions(a));
    ASSERT_FALSE(r) << "the fetch waited for the stall to end";
    EXPECT_TRUE(shared::utils::is_connect_error(r.error())) << r.error().detailed();
    EXPECT_NE(r.error().url().find(stalled), std::string::npos) << r.error().url();
    // Puts the good answer back, so that the next round has one stalled catalog and not two.
    serve_all();
  }
}

TEST_F(NewInstanceCatalogFetch, UnreadableDocumentAndNoConnection) {
  // Valid JSON without "promos": the server was reached, so this must count as a decoding error
  // and not as a lost connection.
  server.on_get(std::string(PROMOTIONS), Reply::json(R"({"homepage":"x"})"));
  auto bad = fetch();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("error decoding response body"), std::string::npos) << bad.error().detailed();
  EXPECT_FALSE(shared::utils::is_connect_error(bad.error()));

  CatalogAddresses gone;
  {
    // The addresses are taken while the server runs and used after the block has destroyed it, so
    // connections to its port are refused.
    test_support::TestServer closed;
    gone.version_manifest_url = closed.url(MANIFEST);
    gone.forge_files_url = closed.base_url();
    gone.neoforge_maven_url = closed.base_url();
  }
  auto offline = runtime.block_on(launcher::app::fetch_all_versions(gone));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(shared::utils::is_connect_error(offline.error())) << offline.error().detailed();
}

}  // namespace

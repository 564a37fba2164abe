// The Forge and NeoForge catalogs: reading, the questions asked of them, and
// their fetches against loopback fakes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/runtime.hpp"
#include "shared/loader_generator/real_forge_catalog.hpp"
#include "support/test_server.hpp"
#include "utils/network.hpp"

namespace {

namespace forge = shared::loader_generator::forge;
using Strings = std::vector<std::string>;

forge::NeoforgeMavenMetadata neoforge(Strings versions) {
  forge::NeoforgeMavenMetadata m;
  m.versioning.versions.version = std::move(versions);
  return m;
}

TEST(NeoforgeMatchingVersions, PrefixFromTheGameVersionNewestFirst) {
  const auto meta = neoforge({"20.2.88", "20.4.1", "20.4.80-beta", "21.0.1", "21.0.2", "21.1.5", "21.1.77", "21.10.3",
                              "21.11.1-beta", "21.1", "21.1-rc1", "21.1x"});
  struct Case {
    std::string game;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"1.20.4", {"20.4.80-beta", "20.4.1"}},
      {"1.21", {"21.0.2", "21.0.1"}},
      {"1.21.1", {"21.1-rc1", "21.1", "21.1.77", "21.1.5"}},  // not 21.10.x, 21.11.x or 21.1x
      {"1.21.1.9", {"21.1-rc1", "21.1", "21.1.77", "21.1.5"}},
      {"24w14a", {}},
      {"1.19.2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(meta.get_matching_versions(c.game), c.expected) << c.game;
  EXPECT_TRUE(meta.has_version("21.1.5"));
  EXPECT_FALSE(meta.has_version("21.1.6"));
}

// Game versions numbered by year name their NeoForge builds by all of their
// own parts (26.1 is 26.1.0); the 1.x.y versions of the same catalog keep
// theirs.
TEST(NeoforgeMatchingVersions, YearNumberedGameVersionsBesideTheOldScheme) {
  const auto meta = neoforge({"21.1.5", "21.1.77", "21.10.3", "26.1.0.0-beta", "26.1.0.12", "26.1.1.3", "26.1.2.0-beta",
                              "26.1.2.97", "26.1.20.1", "26.2.0.4-beta", "26.2.0.11"});
  struct Case {
    std::string game;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"26.1", {"26.1.0.12", "26.1.0.0-beta"}},
      {"26.1.1", {"26.1.1.3"}},
      {"26.1.2", {"26.1.2.97", "26.1.2.0-beta"}},  // not 26.1.20.1
      {"26.2", {"26.2.0.11", "26.2.0.4-beta"}},
      {"26.3", {}},
      {"26", {}},
      {"1.21.1", {"21.1.77", "21.1.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(meta.get_matching_versions(c.game), c.expected) << c.game;
  EXPECT_EQ(forge::highest_numeric_version_fold(meta.get_matching_versions("26.1.2")), "26.1.2.97");
}

TEST(HighestNumericVersionFold, NumericRunsLastOfEqualKeysWins) {
  struct Case {
    Strings list;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"21.0.9", "21.0.10"}, "21.0.10"},
      {{"21.0.10", "21.0.9"}, "21.0.10"},
      {{"20.4.80", "20.4.80-beta"}, "20.4.80-beta"},
      {{"20.4.80-beta", "20.4.80"}, "20.4.80"},
      {{"1.2"}, "1.2"},
      {{"1.2.3", "1.2"}, "1.2.3"},  // the longer key is the higher
      {{"1.007", "1.6"}, "1.007"},
      {{"1.99999999999.2", "1.3"}, "1.3"},  // the overflowing run is left out: 1.2 < 1.3
  };
  for (const auto& c : cases) EXPECT_EQ(forge::highest_numeric_version_fold(c.list), c.expected) << c.list[0];
}

TEST(ForgeCatalogs, LookupsOnTheForgeDocuments) {
  auto promos = forge::ForgePromotions::parse(
      R"({"homepage":"x","promos":{"1.20.1-recommended":"47.2.0","1.20.1-latest":"47.3.0","1.19-recommended":"41.1.0"}})");
  ASSERT_TRUE(promos) << promos.error().detailed();
  EXPECT_EQ(promos->get_latest_version("1.20.1", "recommended"), "47.2.0");
  EXPECT_EQ(promos->get_latest_version("1.20.1", "latest"), "47.3.0");
  EXPECT_EQ(promos->get_latest_version("1.19", "latest"), std::nullopt);

  auto maven = forge::ForgeMavenMetadata::parse(
      R"({"1.7.10":["1.7.10-10.13.4.1614-1.7.10","1.7.10-10.13.4.1558"],"1.20.1":["1.20.1-47.1.0","1.20.1-47.2.0","x-1"]})");
  ASSERT_TRUE(maven) << maven.error().detailed();
  EXPECT_TRUE(maven->has_version("1.20.1", "47.2.0"));
  EXPECT_FALSE(maven->has_version("1.20.1", "47.2"));
  EXPECT_FALSE(maven->has_version("1.7.10", "47.2.0"));  // listed only under another game version
  EXPECT_FALSE(maven->has_version("1.12.2", "14.23.5.2860"));
  EXPECT_TRUE(maven->has_version("1.7.10", "10.13.4.1614-1.7.10"));
  EXPECT_EQ(forge::forge_versions_newest_first_step(*maven, "1.20.1"), (Strings{"47.2.0", "47.1.0"}));
  EXPECT_EQ(forge::forge_versions_newest_first_step(*maven, "1.7.10"),
            (Strings{"10.13.4.1558", "10.13.4.1614-1.7.10"}));
  EXPECT_TRUE(forge::forge_versions_newest_first_step(*maven, "1.12.2").empty());
}

// A promoted build as the list has it: itself; else with "-<game version>"
// after it; else the one entry that continues it with "-" and any suffix
// (1.9's "-1.9.0", 1.10's "-1.10.0", 1.7.10's "-1710ls"). Two such entries
// name none. The rows are real builds; 1.7.2's are left out whole (their
// installers write a document that stands alone), so its promotion names none.
TEST(ForgeCatalogs, PromotedBuildAsTheListHasIt) {
  auto maven = forge::ForgeMavenMetadata::parse(
      R"({"1.7.10":["1.7.10-10.13.4.1614-1.7.10","1.7.10-10.13.3.1389-1710ls","1.7.10-10.13.3.1388-1.7.10"],)"
      R"("1.20.1":["1.20.1-47.1.0","1.20.1-47.2.0"],)"
      R"("1.7.2":["1.7.2-10.12.2.1155-mc172","1.7.2-10.12.2.1161-mc172"],"1.10":["1.10-12.18.0.2000-1.10.0"],)"
      R"("1.9":["1.9-12.16.0.1865-1.9","1.9-12.16.1.1938-1.9.0"],)"
      R"("1.8":["1.8-11.14.0.1239-1.8","1.8-11.14.0.1239-new","1.8-11.14.4.1563"]})");
  ASSERT_TRUE(maven) << maven.error().detailed();
  struct Case {
    std::string game;
    std::string promoted;
    std::optional<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"1.20.1", "47.2.0", "47.2.0"},
      {"1.7.10", "10.13.4.1614", "10.13.4.1614-1.7.10"},
      {"1.7.10", "10.13.4.1614-1.7.10", "10.13.4.1614-1.7.10"},
      {"1.7.10", "10.13.3.1389", "10.13.3.1389-1710ls"},
      {"1.7.10", "10.13.4", std::nullopt},  // a prefix of a build is no build
      {"1.7.2", "10.12.2.1161", std::nullopt},  // left out with every 1.7.2 build
      {"1.7.2", "10.12.2.116", std::nullopt},
      {"1.10", "12.18.0.2000", "12.18.0.2000-1.10.0"},
      {"1.9", "12.16.1.1938", "12.16.1.1938-1.9.0"},
      {"1.8", "11.14.0.1239", "11.14.0.1239-1.8"},  // the "-<game version>" form first
      {"1.8", "11.14.4", std::nullopt},
      {"1.12.2", "14.23.5.2860", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(maven->listed_version(c.game, c.promoted), c.listed) << c.game << " " << c.promoted;

  // Two entries continue the promoted build: neither is taken.
  auto two = forge::ForgeMavenMetadata::parse(R"({"1.9":["1.9-12.16.1.1938-1.9.0","1.9-12.16.1.1938-beta"]})");
  ASSERT_TRUE(two) << two.error().detailed();
  EXPECT_EQ(two->listed_version("1.9", "12.16.1.1938"), std::nullopt);
}

// Only builds that can be played are in the catalog. Left out: every build
// of a game version before 1.6 (1.1 to 1.5.1 publish no installer, 1.5.2's
// installers are from years before the first document that inherits), and
// every build whose installer writes a version document of its own, with
// no parent, asset index or client download: all of 1.6.x, all of 1.7.2
// (the "-mc172" rebuilds too), 1.7.10's pre-release and 1.7.10 below
// 10.13.3.1388, compared as numbers. The rows are real builds.
TEST(ForgeCatalogs, BuildsWithAStandaloneDocumentAreLeftOut) {
  auto maven = forge::ForgeMavenMetadata::parse(
      R"({"1.1":["1.1-1.3.2.1","1.1-1.3.4.29"],"1.4.7":["1.4.7-6.6.2.534"],)"
      R"("1.5.1":["1.5.1-7.7.0.600","1.5.1-7.7.2.682"],"1.5.2":["1.5.2-7.8.0.684","1.5.2-7.8.1.738"],)"
      R"("1.6.1":["1.6.1-8.9.0.751","1.6.1-8.9.0.775"],)"
      R"("1.6.2":["1.6.2-9.10.0.789","1.6.2-9.10.1.871"],"1.6.3":["1.6.3-9.11.0.878"],)"
      R"("1.6.4":["1.6.4-9.11.1.916","1.6.4-9.11.1.965","1.6.4-9.11.1.1345"],)"
      R"("1.7.2":["1.7.2-10.12.0.967","1.7.2-10.12.1.1060","1.7.2-10.12.2.1121","1.7.2-10.12.2.1155-mc172",)"
      R"("1.7.2-10.12.2.1161-mc172"],"1.7.10_pre4":["1.7.10_pre4-10.12.2.1137-prerelease"],)"
      R"("1.7.10":["1.7.10-10.13.0.1150","1.7.10-10.13.0.1208","1.7.10-10.13.1.1217","1.7.10-10.13.2.1291",)"
      R"("1.7.10-10.13.3.1387-1.7.10","1.7.10-10.13.3.1388-1.7.10","1.7.10-10.13.3.1389-1710ls",)"
      R"("1.7.10-10.13.4.1558-1.7.10","1.7.10-10.13.4.1614-1.7.10"],)"
      R"("1.8":["1.8-11.14.0.1239-1.8","1.8-11.14.4.1563"],"1.12.2":["1.12.2-14.23.5.2859"],)"
      R"("26.1":["26.1-62.0.0","26.1-62.0.9"]})");
  ASSERT_TRUE(maven) << maven.error().detailed();
  struct Case {
    std::string game;
    Strings offered;  // newest first
  };
  const std::vector<Case> cases = {
      {"1.1", {}},
      {"1.4.7", {}},
      {"1.5.1", {}},
      {"1.5.2", {}},
      {"1.6.1", {}},
      {"1.6.2", {}},
      {"1.6.3", {}},
      {"1.6.4", {}},
      {"1.7.2", {}},
      {"1.7.10_pre4", {}},
      {"1.7.10", {"10.13.4.1614-1.7.10", "10.13.4.1558-1.7.10", "10.13.3.1389-1710ls", "10.13.3.1388-1.7.10"}},
      {"1.8", {"11.14.4.1563", "11.14.0.1239-1.8"}},
      {"1.12.2", {"14.23.5.2859"}},
      {"26.1", {"62.0.9", "62.0.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(forge::forge_versions_newest_first_step(*maven, c.game), c.offered) << c.game;
  EXPECT_FALSE(maven->has_version("1.5.2", "7.8.1.738"));
  EXPECT_FALSE(maven->has_version("1.6.4", "9.11.1.1345"));
  EXPECT_FALSE(maven->has_version("1.7.10", "10.13.0.1208"));
  EXPECT_FALSE(maven->has_version("1.7.10", "10.13.2.1291"));
  EXPECT_FALSE(maven->has_version("1.7.2", "10.12.2.1121"));
  EXPECT_FALSE(maven->has_version("1.7.2", "10.12.2.1161-mc172"));
  EXPECT_EQ(maven->listed_version("1.7.2", "10.12.2.1161"), std::nullopt);
}

// The real public catalog against what each of its 5,043 builds' installers
// writes: every build whose document inherits is offered, and none that
// stands alone or publishes no installer. Of the builds whose profiles the
// snapshot lacks, 1.5.2's are left out with their game version and 1.12.2's
// one is offered (every later game version's documents inherit).
TEST(ForgeCatalogs, TheRealCatalogOffersEveryPlayableBuildAndNoOther) {
  auto maven = forge::ForgeMavenMetadata::parse(generator_test::real_forge_maven_metadata());
  ASSERT_TRUE(maven) << maven.error().detailed();
  const auto shapes = generator_test::real_forge_shapes();
  ASSERT_EQ(shapes.size(), 5043u);
  std::size_t offered_rows = 0;
  for (const auto& row : shapes) {
    ASSERT_TRUE(row.build.starts_with(row.game + "-")) << row.build;
    const std::string version = row.build.substr(row.game.size() + 1);
    const bool offered = maven->has_version(row.game, version);
    if (offered) ++offered_rows;
    if (row.shape == "inherits") {
      EXPECT_TRUE(offered) << row.build << " inherits and is not offered";
    } else if (row.shape == "standalone" || row.shape == "no-installer") {
      EXPECT_FALSE(offered) << row.build << " is offered, its installer: " << row.shape;
    } else {
      ASSERT_EQ(row.shape, "installer-not-read") << row.build;
      EXPECT_EQ(offered, row.game == "1.12.2") << row.build;
    }
  }
  std::size_t listed = 0;
  for (const auto& [game, list] : maven->versions) listed += list.size();
  EXPECT_EQ(listed, offered_rows);  // nothing is offered that the shapes do not know

  // The window's lists: none for 1.7.2, 1.7.10's from 10.13.3.1388 on.
  EXPECT_TRUE(forge::forge_versions_newest_first_step(*maven, "1.7.2").empty());
  const auto list1710 = forge::forge_versions_newest_first_step(*maven, "1.7.10");
  ASSERT_EQ(list1710.size(), 38u);
  EXPECT_EQ(list1710.front(), "10.13.4.1614-1.7.10");
  EXPECT_EQ(list1710.back(), "10.13.3.1388-1.7.10");

  // Every promotion of a game version with builds on offer names one of
  // them; the promotions of the others name none.
  auto promos = forge::ForgePromotions::parse(generator_test::real_forge_promotions());
  ASSERT_TRUE(promos) << promos.error().detailed();
  for (const auto& [key, promoted] : promos->promos) {
    const auto dash = key.rfind('-');
    ASSERT_NE(dash, std::string::npos) << key;
    const std::string game = key.substr(0, dash);
    const auto rows = forge::forge_versions_newest_first_step(*maven, game);
    const auto listed_as = maven->listed_version(game, promoted);
    EXPECT_EQ(listed_as.has_value(), !rows.empty()) << key << " " << promoted;
    if (listed_as) {
      EXPECT_NE(std::find(rows.begin(), rows.end(), *listed_as), rows.end()) << key;
    }
  }
  EXPECT_EQ(maven->listed_version("1.7.10", *promos->get_latest_version("1.7.10", "recommended")), "10.13.4.1614-1.7.10");
  EXPECT_EQ(maven->listed_version("1.10", *promos->get_latest_version("1.10", "latest")), "12.18.0.2000-1.10.0");
  EXPECT_EQ(maven->listed_version("1.7.2", *promos->get_latest_version("1.7.2", "recommended")), std::nullopt);
}

TEST(ForgeCatalogs, DocumentsThatDoNotRead) {
  EXPECT_FALSE(forge::ForgePromotions::parse(R"({"homepage":"x"})"));
  EXPECT_FALSE(forge::ForgePromotions::parse(R"({"promos":{},"promos":{}})"));
  auto wrong = forge::ForgePromotions::parse(R"([1])");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("struct ForgePromotions"), std::string::npos) << wrong.error().to_string();

  const std::string body = "<versions><version>21.1.5</version></versions>";
  struct Case {
    std::string xml;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"<metadata><groupId>x</groupId><versioning><latest>1</latest>" + body + "</versioning></metadata>", true},
      {"<odd a='1'><versioning>" + body + "</versioning></odd>", true},
      {"<metadata></metadata>", false},
      {"<metadata><versioning></versioning></metadata>", false},
      {"<metadata><versioning><versions></versions></versioning></metadata>", false},
      {"<metadata><versioning>" + body + "</versioning><versioning>" + body + "</versioning></metadata>", false},
      {"<metadata><versioning>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = forge::NeoforgeMavenMetadata::parse(c.xml);
    EXPECT_EQ(r.has_value(), c.ok) << c.xml;
    if (r) {
      EXPECT_EQ(r->versioning.versions.version, (Strings{"21.1.5"}));
    }
  }
}

class ForgeCatalogFetch : public ::testing::Test {
 protected:
  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer server;

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
};

TEST_F(ForgeCatalogFetch, ReadsTheThreeDocumentsFromTheirPaths) {
  server.on_get("/forge/net/minecraftforge/forge/promotions_slim.json",
                test_support::Reply::json(R"({"promos":{"1.20.1-latest":"47.3.0"}})"));
  server.on_get("/forge/net/minecraftforge/forge/maven-metadata.json",
                test_support::Reply::json(R"({"1.20.1":["1.20.1-47.3.0"]})"));
  server.on_get("/neo/releases/net/neoforged/neoforge/maven-metadata.xml",
                test_support::Reply::text("<metadata><versioning><versions><version>21.1.5</version>"
                                          "<version>21.1.6</version></versions></versioning></metadata>",
                                          "application/xml"));
  auto promos = run(forge::ForgePromotions::fetch(server.url("/forge/")));
  ASSERT_TRUE(promos) << promos.error().detailed();
  EXPECT_EQ(promos->get_latest_version("1.20.1", "latest"), "47.3.0");
  auto maven = run(forge::ForgeMavenMetadata::fetch(server.url("/forge")));
  ASSERT_TRUE(maven) << maven.error().detailed();
  EXPECT_TRUE(maven->has_version("1.20.1", "47.3.0"));
  auto neo = run(forge::NeoforgeMavenMetadata::fetch(server.url("/neo")));
  ASSERT_TRUE(neo) << neo.error().detailed();
  EXPECT_EQ(neo->get_matching_versions("1.21.1"), (Strings{"21.1.6", "21.1.5"}));
}

TEST_F(ForgeCatalogFetch, FailuresStayRecognisable) {
  server.on_get("/f/net/minecraftforge/forge/promotions_slim.json", test_support::Reply::json(R"({"x":1})"));
  server.on_get("/f/net/minecraftforge/forge/maven-metadata.json", test_support::Reply::status_code(503));
  auto promos = run(forge::ForgePromotions::fetch(server.url("/f")));
  ASSERT_FALSE(promos);
  EXPECT_NE(promos.error().to_string().find("error decoding response body"), std::string::npos)
      << promos.error().detailed();
  EXPECT_FALSE(shared::utils::is_connect_error(promos.error()));
  auto maven = run(forge::ForgeMavenMetadata::fetch(server.url("/f")));
  ASSERT_FALSE(maven);
  EXPECT_EQ(maven.error().http_status(), 503);

  const std::string closed = [] {
    test_support::TestServer gone;
    return gone.base_url();
  }();
  auto neo = run(forge::NeoforgeMavenMetadata::fetch(closed));
  ASSERT_FALSE(neo);
  EXPECT_TRUE(shared::utils::is_connect_error(neo.error())) << neo.error().detailed();
}

}  // namespace

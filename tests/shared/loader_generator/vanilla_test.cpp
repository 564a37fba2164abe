// The vanilla generator against a loopback version server.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/vanilla.hpp"

#include <gtest/gtest.h>

#include "shared/loader_generator/fixtures.hpp"
#include "utils/network.hpp"

namespace {

namespace lg = shared::loader_generator;
using generator_test::sha1;
using test_support::read_file;
using test_support::write_file;

// Every test gets a fresh server, directory and generator from this fixture. The tests bend a
// generator through its public `version_info` and `env` members before calling `generate`, so the
// object has to be kept in a variable first.
class VanillaGenerator : public ::testing::Test, public generator_test::Services {
 protected:
  lg::vanilla::VanillaGenerator generator() { return {"A", game_entry(), env()}; }
  std::filesystem::path stored() const { return dir / "versions/1.20.1/1.20.1.json"; }
};

TEST_F(VanillaGenerator, DownloadsTheDocumentOnceAndLogsThreeLines) {
  generator_test::LogCapture log;
  auto g = generator();
  auto r = run(g.generate(launcher_dir()));
  ASSERT_TRUE(r) << r.error().detailed();
  // A vanilla version has no parent document, so the result is a single metadata entry and no
  // extra libraries.
  ASSERT_EQ(r->metadata.size(), 1u);
  EXPECT_EQ(r->metadata[0].id, "1.20.1");
  EXPECT_TRUE(r->extra_libs.empty());
  EXPECT_EQ(read_file(stored()), game);  // stored exactly as served
  EXPECT_EQ(log.lines("shared::loader_generator::vanilla"),
            (std::vector<std::string>{"INFO Generating vanilla version \"A\", minecraft version 1.20.1",
                                      "INFO Downloading version metadata", "INFO Vanilla version \"A\" generated"}));

  // A second instance of the same version: the intact file is read, no request, even offline.
  auto offline = generator();
  // A refused address makes any download fail, so success here can only come from the file on
  // disk. The request count below stays at the one download of the first run.
  offline.version_info.url = test_support::refused_url("/v1/packages/1.20.1.json");
  auto again = run(offline.generate(launcher_dir()));
  ASSERT_TRUE(again) << again.error().detailed();
  EXPECT_EQ(versions_server.requests().size(), 1u);
}

TEST_F(VanillaGenerator, AlteredFileIsReplaced) {
  // The file exists but its bytes do not match the digest of the version entry. Being present is
  // therefore not enough to skip the download.
  write_file(stored(), "{\"altered\":true}");
  auto g = generator();
  auto r = run(g.generate(launcher_dir()));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(read_file(stored()), game);
}

TEST_F(VanillaGenerator, FailuresComeBackUnchangedAfterTwoLogLines) {
  struct Case {
    const char* what;
    std::function<void(lg::vanilla::VanillaGenerator&)> setup;
    std::function<void(const shared::Error&)> check;
  };
  // Each `setup` bends the url of a new generator. The cases share one directory and rely on no
  // intact document being stored there, since `generate` would then succeed without using the url.
  const std::vector<Case> cases{
      {"offline",
       [](auto& g) { g.version_info.url = test_support::refused_url("/v1/packages/1.20.1.json"); },
       [](const shared::Error& e) { EXPECT_TRUE(shared::utils::is_connect_error(e)) << e.detailed(); }},
      {"404",
       [](auto& g) { g.version_info.url += ".missing"; },
       [](const shared::Error& e) { EXPECT_NE(e.detailed().find("404"), std::string::npos) << e.detailed(); }},
      {"500",
       [this](auto& g) {
         versions_server.on_status("/v1/packages/broken.json", 500);
         g.version_info.url = versions_server.url("/v1/packages/broken.json");
       },
       [](const shared::Error& e) { EXPECT_NE(e.detailed().find("500"), std::string::npos) << e.detailed(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    generator_test::LogCapture log;
    auto g = generator();
    c.setup(g);
    auto r = run(g.generate(launcher_dir()));
    ASSERT_FALSE(r);
    // The error is handed on without added context, so callers can still classify it, as the
    // offline case does with `is_connect_error`.
    EXPECT_TRUE(r.error().contexts().empty()) << r.error().detailed();
    c.check(r.error());
    // A successful run logs three lines. A failed one stops short of the closing "generated" line.
    EXPECT_EQ(log.lines("shared::loader_generator::vanilla").size(), 2u);
  }
}

TEST_F(VanillaGenerator, FileRecordedByAnInstanceIsKept) {
  // An earlier instance recorded the stored file; the manifest now lists other bytes.
  const std::string earlier = game.substr(0, game.rfind('}')) + ",\"extra\":1}";
  // The last brace is cut off and a member added, so `{"a":1}` would become `{"a":1,"extra":1}`:
  // still valid JSON, but with a digest other than the manifest's.
  write_file(stored(), earlier);
  auto g = generator();
  // The key is the path below the launcher directory with an `empty-url/` prefix, and the digest
  // is that of the bytes on disk. A matching record outranks the manifest's digest.
  g.env.recorded.add("empty-url/versions/1.20.1/1.20.1.json", sha1(earlier));
  auto r = run(g.generate(launcher_dir()));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(read_file(stored()), earlier);
  EXPECT_TRUE(versions_server.requests().empty());

  // Recorded under another digest: the file is not the recorded one and is replaced.
  auto other = generator();
  // The stored bytes now match neither the record nor the manifest, so the manifest's document is
  // downloaded over them.
  other.env.recorded.add("empty-url/versions/1.20.1/1.20.1.json", sha1("something else"));
  ASSERT_TRUE(run(other.generate(launcher_dir())));
  EXPECT_EQ(read_file(stored()), game);
}

}  // namespace

// The extra metadata document and the instance entry of a generated instance.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include "generate/extra.hpp"
#include "generate/manifest.hpp"
#include "shared/loader_generator/fixtures.hpp"

namespace {

using generator_test::sha1;
using test_support::read_file;
using test_support::write_file;
namespace vm = shared::version::version_metadata;

// Compared byte for byte and by SHA-1, so the key order, the explicit nulls and the absence of
// spaces are all part of what is expected.
constexpr std::string_view PLAIN_EXTRA =
    R"({"auth_backend":null,"include":[],"resources_url_base":null,"extra_forge_libs":[],"recommended_xmx":null})";

class Generate : public ::testing::Test {
 protected:
  // Blocks the test until the coroutine has finished, so the files it writes can be read on the
  // next line.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  shared::runtime::Runtime runtime{1, 1};
  test_support::TempDir dir;
};

TEST_F(Generate, ExtraMetadataIsTheFixedCompactDocument) {
  // Created before the generator runs, since the test expects to find both the start and the end
  // line in it.
  generator_test::LogCapture log;
  shared::generate::extra::ExtraMetadataGenerator g;
  g.name = "A";
  g.extra_forge_libs = {dir / "libraries/x/y.jar"};  // listed libraries are not written
  auto r = run(g.generate(dir.path(), runtime.blocking_executor()));
  ASSERT_TRUE(r) << r.error().detailed();
  const std::string bytes = read_file(dir / "versions_extra/A.json");
  EXPECT_EQ(bytes, PLAIN_EXTRA);
  EXPECT_EQ(bytes.size(), 105u);
  // The returned value equals a default one, so the listed library is missing from the result as
  // well as from the file.
  EXPECT_EQ(*r, shared::version::extra_version_metadata::ExtraVersionMetadata{});
  EXPECT_EQ(log.lines("shared::generate::extra"),
            (std::vector<std::string>{"INFO Generating extra metadata for instance A",
                                      "INFO Extra metadata for instance A generated"}));

  // Written again over an altered file: the same bytes, the same SHA-1.
  write_file(dir / "versions_extra/A.json", "{}");
  ASSERT_TRUE(run(g.generate(dir.path(), runtime.blocking_executor())));
  EXPECT_EQ(sha1(read_file(dir / "versions_extra/A.json")), sha1(PLAIN_EXTRA));
}

TEST_F(Generate, ExtraMetadataWriteFailureLogsOnlyTheFirstLine) {
  // A regular file at this path means that A.json cannot be created below it. Unlike a permission
  // bit, this also stops a test run as root.
  write_file(dir / "versions_extra", "a file where the directory belongs");
  generator_test::LogCapture log;
  shared::generate::extra::ExtraMetadataGenerator g;
  g.name = "A";
  auto r = run(g.generate(dir.path(), runtime.blocking_executor()));
  ASSERT_FALSE(r);
  // The start line is logged before the write is tried; the "generated" line must not follow a
  // failed write.
  EXPECT_EQ(log.lines("shared::generate::extra").size(), 1u);
}

// The metadata list runs from base to child. The last element gives the entry its id, address and
// digest, and those before it become inherits_from.
TEST_F(Generate, EntryNamesEveryFileWithItsDigest) {
  vm::VersionMetadata game;
  game.id = "1.20.1";
  game.main_class = "net.minecraft.client.main.Main";
  vm::VersionMetadata loader = game;
  loader.id = "fabric-loader-0.15.7-1.20.1";
  // The contents are not JSON: the digests come from the bytes on disk at versions/<id>/<id>.json,
  // while the ids come from the structs passed in.
  write_file(dir / "versions/1.20.1/1.20.1.json", "game");
  write_file(dir / "versions/fabric-loader-0.15.7-1.20.1/fabric-loader-0.15.7-1.20.1.json", "loader");

  // No extra metadata file: both extra fields absent.
  auto bare = run(shared::generate::manifest::get_version_info(dir.path(), "F", {game, loader}, std::nullopt,
                                                               runtime.blocking_executor()));
  ASSERT_TRUE(bare) << bare.error().detailed();
  shared::version::version_manifest::VersionInfo expected;
  expected.id = "fabric-loader-0.15.7-1.20.1";
  // Without a base address, "empty-url" takes its place in front of the path.
  expected.url = "empty-url/versions/fabric-loader-0.15.7-1.20.1/fabric-loader-0.15.7-1.20.1.json";
  expected.sha1 = sha1("loader");
  expected.name = "F";
  expected.inherits_from = {{"1.20.1", "empty-url/versions/1.20.1/1.20.1.json", sha1("game")}};
  EXPECT_EQ(*bare, expected);

  // The same name "F" now finds a file in versions_extra, which is what fills the two extra fields
  // checked below.
  write_file(dir / "versions_extra/F.json", PLAIN_EXTRA);
  auto based = run(shared::generate::manifest::get_version_info(dir.path(), "F", {game}, "http://base//",
                                                                runtime.blocking_executor()));
  ASSERT_TRUE(based) << based.error().detailed();
  EXPECT_EQ(based->url, "http://base/versions/1.20.1/1.20.1.json");
  EXPECT_TRUE(based->inherits_from.empty());
  EXPECT_EQ(based->extra_metadata_url, "http://base/versions_extra/F.json");
  EXPECT_EQ(based->extra_metadata_sha1, sha1(PLAIN_EXTRA));

  // An empty list has no last element to describe, and this is reported as an error even though
  // the extra file for "F" exists.
  auto none = run(shared::generate::manifest::get_version_info(dir.path(), "F", {}, std::nullopt,
                                                               runtime.blocking_executor()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "No child metadata");

  // The files of the first two ids exist, so only the last, versions/missing/missing.json, can
  // fail. The absence of extra metadata for "G" is no error, as the first call showed for "F".
  auto unreadable = run(shared::generate::manifest::get_version_info(dir.path(), "G", {loader, game, [] {
                                                                       vm::VersionMetadata m;
                                                                       m.id = "missing";
                                                                       return m;
                                                                     }()},
                                                                     std::nullopt, runtime.blocking_executor()));
  ASSERT_FALSE(unreadable);
  // The kind shows that the failed file access itself is passed on, not a text error like the one
  // for an empty list.
  EXPECT_EQ(unreadable.error().kind(), shared::ErrorKind::System);
}

}  // namespace

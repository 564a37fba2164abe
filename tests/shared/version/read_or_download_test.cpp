// Stored metadata files brought in line with their expected SHA-1 through the
// verifying downloader, against a loopback server.
#include <gtest/gtest.h>

#include "adaptive_download.hpp"
#include "runtime/runtime.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_files.hpp"
#include "support/test_server.hpp"
#include "test_data.hpp"
#include "version/asset_metadata.hpp"
#include "version/version_metadata.hpp"

namespace vm = shared::version::version_metadata;
namespace am = shared::version::asset_metadata;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

namespace {

using test_support::sha1;

// Works on its own copy, so the digest passed in keeps its lower case. The cast to unsigned char
// is needed because toupper has undefined behaviour for a negative char other than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ReadOrDownload : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished. The test bodies can therefore stay
  // ordinary functions, which the ASSERT macros need because they leave with a plain return.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  shared::adaptive_download::Options options() {
    return {.blocking = runtime.blocking_executor(), .connect_timeout = 500ms, .chunk_timeout = 2s, .head_timeout = 2s};
  }
  // Not a coroutine itself: it hands on the awaitable, which does its work once run() drives it.
  // The tests pass named MetadataInfo objects that outlive that call.
  asio::awaitable<shared::Result<vm::VersionMetadata>> read(const shared::version::version_manifest::MetadataInfo& info) {
    return vm::VersionMetadata::read_or_download(info, versions, options());
  }

  // Members are initialised in the order they are declared, and several build on earlier ones:
  // versions needs dir, stored needs versions, and info needs both server and current. Moving one
  // above its source would read an unconstructed object.
  shared::runtime::Runtime runtime{2, 2};
  test_support::TestServer server;
  test_support::TempDir dir;
  fs::path versions = dir / "versions";
  fs::path stored = versions / "1.20.1/1.20.1.json";
  std::string current = version_test::data("modern_1.20.1.json");
  // Also a readable version document, but with another id, so a test that swaps it in is decided
  // by the SHA-1 and not by a parse failure.
  std::string previous = version_test::data("full_metadata.golden.json");
  shared::version::version_manifest::MetadataInfo info{"1.20.1", server.url("/v/1.20.1.json"), sha1(current)};
};

TEST_F(ReadOrDownload, CurrentFileIsReadWithoutARequest) {
  write_file(stored, current);
  // The address cannot even be reached: nothing is fetched.
  auto offline = info;
  offline.url = test_support::refused_url("/v/1.20.1.json");
  auto r = run(read(offline));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->id, "1.20.1");
  EXPECT_TRUE(server.requests().empty());

  // Equal SHA-1 but not a document: the reader's error, still without a request.
  const std::string junk = "{not json";
  // The digest is taken from the junk itself, so the stored file counts as current. The Json error
  // kind then shows that the bytes reached the parser; a download attempt would have ended in a
  // connection error.
  write_file(stored, junk);
  auto junk_info = offline;
  junk_info.sha1 = sha1(junk);
  auto bad = run(read(junk_info));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), shared::ErrorKind::Json);
}

// Follows one file through the states missing, current and different. The running request count
// tells a download from a plain read: 1 after the first call, still 1 after the second, 2 once the
// content differs.
TEST_F(ReadOrDownload, MissingOrDifferentFileIsDownloaded) {
  server.on_get("/v/1.20.1.json", test_support::Reply::json(current));
  auto r = run(read(info));  // missing
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->libraries.size(), 86u);
  EXPECT_EQ(read_file(stored), current);
  EXPECT_EQ(server.requests_to("/v/1.20.1.json").size(), 1u);

  ASSERT_TRUE(run(read(info)));  // now current
  EXPECT_EQ(server.requests_to("/v/1.20.1.json").size(), 1u);

  write_file(stored, previous);  // different
  r = run(read(info));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->id, "1.20.1");
  EXPECT_EQ(read_file(stored), current);
  EXPECT_EQ(server.requests_to("/v/1.20.1.json").size(), 2u);
  // The download must not leave a temporary file next to the finished document.
  EXPECT_TRUE(test_support::temp_files_beside(stored).empty());

  // An expected SHA-1 in capitals never equals the digest: downloaded on every call.
  auto shouting = info;
  // Both calls succeed while the count goes from 2 to 4, so the check of the downloaded body
  // accepts capitals although the comparison with the stored file does not.
  shouting.sha1 = upper(info.sha1);
  ASSERT_TRUE(run(read(shouting)));
  ASSERT_TRUE(run(read(shouting)));
  EXPECT_EQ(server.requests_to("/v/1.20.1.json").size(), 4u);
}

// The body served is a valid document with the wrong digest. It must be rejected before it
// replaces anything, and the single request shows that a mismatch is not retried.
TEST_F(ReadOrDownload, WrongContentIsAnErrorAndKeepsTheStoredFile) {
  server.on_get("/v/1.20.1.json", test_support::Reply::json(previous));  // not what info.sha1 says
  write_file(stored, "stored before");
  auto r = run(read(info));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(stored), "stored before");
  EXPECT_EQ(server.requests_to("/v/1.20.1.json").size(), 1u);

  fs::remove(stored);  // nothing stored: nothing is left behind either
  r = run(read(info));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(stored));
}

// Two ways to fail before a body arrives: an HTTP status, which stays readable through
// http_status(), and an address that refuses the connection. The old file has to survive both,
// even though its own content does not match the expected digest.
TEST_F(ReadOrDownload, DownloadFailuresKeepTheStoredFile) {
  server.on_status("/v/1.20.1.json", 404);
  write_file(stored, "stored before");
  auto r = run(read(info));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status(), 404);
  EXPECT_EQ(read_file(stored), "stored before");

  auto offline = info;
  offline.url = test_support::refused_url("/v/1.20.1.json");
  r = run(read(offline));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Connection timed out");
  EXPECT_EQ(read_file(stored), "stored before");
}

TEST_F(ReadOrDownload, RefusedIdsTouchNothing) {
  // The address would answer with a good document, so the failures below can come only from the
  // id.
  server.on_get("/v/x.json", test_support::Reply::json(current));
  for (const std::string& id : {std::string(".."), std::string("a/b"), std::string(""), std::string("a\nb")}) {
    auto bad = info;
    bad.id = id;
    bad.url = server.url("/v/x.json");
    EXPECT_FALSE(vm::VersionMetadata::get_check_entry(bad, versions)) << id;
    EXPECT_FALSE(run(read(bad))) << id;
  }
  EXPECT_TRUE(server.requests().empty());
  // Not even the parent directory exists, so an id is refused before a path is created from it.
  EXPECT_FALSE(fs::exists(versions));

  // A valid id: the check entry names the file and creates its directory, nothing else.
  auto check = vm::VersionMetadata::get_check_entry(info, versions);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->url, info.url);
  EXPECT_EQ(check->remote_sha1, info.sha1);
  EXPECT_EQ(check->path, stored);
  EXPECT_TRUE(fs::is_directory(versions / "1.20.1"));
  EXPECT_FALSE(fs::exists(stored));
}

TEST_F(ReadOrDownload, AssetIndex) {
  const std::string index = version_test::data("asset_index_5.json");
  const fs::path assets = dir / "assets";
  const fs::path file = assets / "indexes/5.json";
  server.on_get("/i/5.json", test_support::Reply::json(index));
  server.on_get("/i/wrong.json", test_support::Reply::json(R"({"objects":{}})"));
  // AssetIndex takes id, sha1, url, while MetadataInfo above takes id, url, sha1. All are strings,
  // so swapped values would still compile.
  vm::AssetIndex record{"5", sha1(index), server.url("/i/5.json")};
  // The record is taken by value and lives until run() returns, so the coroutine can refer to it
  // throughout.
  const auto read_index = [&](vm::AssetIndex r) { return run(am::AssetsMetadata::read_or_download(r, assets, options())); };

  auto r = read_index(record);  // missing
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->objects.size(), 293u);
  EXPECT_EQ(read_file(file), index);
  ASSERT_TRUE(read_index(record));  // current: no request
  EXPECT_EQ(server.requests_to("/i/5.json").size(), 1u);

  write_file(file, R"({"objects":{}})");  // different: fetched again
  r = read_index(record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->objects.size(), 293u);
  EXPECT_EQ(server.requests_to("/i/5.json").size(), 2u);

  auto wrong = record;
  wrong.url = server.url("/i/wrong.json");
  write_file(file, "stored before");
  // The reply is well-formed JSON, so it is the digest that makes this call fail and leaves the
  // stored text in place.
  EXPECT_FALSE(read_index(wrong));
  EXPECT_EQ(read_file(file), "stored before");

  auto dots = record;
  dots.id = "..";
  auto refused = run(am::AssetsMetadata::read_or_download(dots, dir / "elsewhere", options()));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // One request for the missing file, one for the different file and one for the wrong content
  // make 3. The current file and the refused id add none.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace

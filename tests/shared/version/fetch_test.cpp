// Fetching manifests and version documents from a loopback server.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/test_server.hpp"
#include "test_data.hpp"
#include "utils/network.hpp"
#include "version/version_manifest.hpp"
#include "version/version_metadata.hpp"

namespace vman = shared::version::version_manifest;
namespace vm = shared::version::version_metadata;
using shared::ErrorKind;
using test_support::Reply;

namespace {

// Each test gets a fresh fixture, so routes and request counts do not carry over from one test to
// the next. Members are destroyed in reverse order: the client goes first, then the server, and
// the runtime last.
class VersionFetch : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine has finished. The task is moved because an
    // awaitable cannot be copied.
    return runtime.block_on(std::move(task));
  }
  shared::runtime::Runtime runtime{2, 1};
  test_support::TestServer server;
  std::shared_ptr<shared::http::Client> client = *shared::http::Client::create();
};

TEST_F(VersionFetch, Manifest) {
  server.on_get("/manifest.json", Reply::json(R"({"latest":{},"versions":[{"id":"1.20.1","url":"u","sha1":"s","type":"release"}]})"));
  // Valid JSON whose entry lacks `sha1`, so the request succeeds and only decoding fails.
  server.on_get("/broken.json", Reply::json(R"({"versions":[{"id":"1.20.1","url":"u"}]})"));
  server.on_status("/missing.json", 404);
  server.on_status("/busy.json", 503);

  auto m = run(vman::VersionManifest::fetch(*client, server.url("/manifest.json")));
  ASSERT_TRUE(m) << m.error().detailed();
  ASSERT_EQ(m->versions.size(), 1u);
  EXPECT_EQ(m->versions[0].get_name(), "1.20.1");
  EXPECT_EQ(server.requests_to("/manifest.json").size(), 1u);

  auto broken = run(vman::VersionManifest::fetch(*client, server.url("/broken.json")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Http);
  // Column 38 is the closing brace of the entry, where the missing key becomes certain. The
  // manifest fetch wraps a decoding failure as an Http error with a prefix, unlike the version
  // document fetch below.
  EXPECT_EQ(broken.error().to_string(), "error decoding response body: missing field `sha1` at line 1 column 38");
  EXPECT_FALSE(shared::utils::is_connect_error(broken.error()));

  // An answer with an error status still proves that the server was reached, so it must not count
  // as a connection error, not even 503.
  for (auto [path, status] : {std::pair{"/missing.json", 404}, std::pair{"/busy.json", 503}}) {
    auto r = run(vman::VersionManifest::fetch(*client, server.url(path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status(), status);
    EXPECT_FALSE(shared::utils::is_connect_error(r.error()));
    EXPECT_EQ(server.requests_to(path).size(), 1u);  // nothing retried
  }

  // The counterpart of the cases above: no response arrives at all, and this one does count as a
  // connection error.
  auto offline = run(vman::VersionManifest::fetch(*client, test_support::refused_url("/manifest.json")));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(shared::utils::is_connect_error(offline.error()));
}

// The instance list is read no further than its cap (8 MiB): a server that
// streams without end cannot grow the launcher's memory for the whole
// request limit. A list of exactly the cap (blanks after the JSON) still reads.
TEST_F(VersionFetch, ManifestBodyIsCapped) {
  constexpr std::size_t cap = std::size_t{8} << 20;
  const std::string list = R"({"versions":[{"id":"1.20.1","url":"u","sha1":"s"}]})";
  // Padding is computed from the list's length, so the body is exactly 8388608 bytes here and one
  // byte more in the next two routes. Blanks after the document are legal JSON, so size alone
  // decides the outcome.
  server.on_get("/full.json", Reply::json(list + std::string(cap - list.size(), ' ')));
  server.on_get("/over.json", Reply::json(list + std::string(cap + 1 - list.size(), ' ')));
  // A run of blanks compresses to far less than the cap, so this is refused only if the limit
  // counts decoded bytes rather than those sent over the wire.
  server.on_get("/over-gzip.json", Reply::gzip(list + std::string(cap + 1 - list.size(), ' '), "application/json"));

  auto full = run(vman::VersionManifest::fetch(*client, server.url("/full.json")));
  ASSERT_TRUE(full) << full.error().detailed();
  EXPECT_EQ(full->versions.size(), 1u);

  for (const char* path : {"/over.json", "/over-gzip.json"}) {
    auto over = run(vman::VersionManifest::fetch(*client, server.url(path)));
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind(), ErrorKind::Http) << path;
    EXPECT_NE(over.error().detailed().find("larger than 8388608 bytes"), std::string::npos) << over.error().detailed();
    EXPECT_FALSE(shared::utils::is_connect_error(over.error())) << path;
  }
}

TEST_F(VersionFetch, VersionDocument) {
  server.on_get("/fabric.json", Reply::json(version_test::data("full_metadata.json")));
  // A complete document followed by a stray "x": the object ends at column 41, and the error
  // points at the extra character in column 43.
  server.on_get("/bad.json", Reply::json(R"({"id":"x","libraries":[],"mainClass":"M"} x)"));
  server.on_status("/gone.json", 410);

  auto doc = run(vm::VersionMetadata::fetch(*client, server.url("/fabric.json")));
  ASSERT_TRUE(doc) << doc.error().detailed();
  EXPECT_EQ(doc->serialize(), version_test::data("full_metadata.golden.json"));

  auto bad = run(vm::VersionMetadata::fetch(*client, server.url("/bad.json")));
  ASSERT_FALSE(bad);
  // Here a decoding failure keeps the Json kind and the parser's bare message, so callers see a
  // different kind than for a broken manifest.
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
  EXPECT_EQ(bad.error().to_string(), "trailing characters at line 1 column 43");

  auto gone = run(vm::VersionMetadata::fetch(*client, server.url("/gone.json")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().http_status(), 410);

  auto offline = run(vm::VersionMetadata::fetch(*client, test_support::refused_url("/x.json")));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(shared::utils::is_connect_error(offline.error()));
}

}  // namespace

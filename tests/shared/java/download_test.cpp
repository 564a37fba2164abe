#include "java/download.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared/java/download_fixture.hpp"
#include "shared/java/fake_java.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "utils/network.hpp"

namespace {

namespace fs = std::filesystem;
using shared::java::JavaDownloadError;
using test_support::ArchiveEntry;
using test_support::make_archive;
using test_support::read_file;
using test_support::Reply;
using test_support::runtime_entries;
using test_support::write_file;

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Every progress call, in order: "length N", "inc N", "finish".
struct RecordingBar final : shared::progress::ProgressBar<std::string> {
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  void record(std::string call) const {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  void set_message(std::string m) const override { record("message " + m); }
  void set_length(std::uint64_t n) const override { record(fmt::format("length {}", n)); }
  void inc(std::uint64_t n) const override { record(fmt::format("inc {}", n)); }
  void finish() const override { record("finish"); }
  void set_unit(shared::progress::ProgressUnit) const override { record("unit"); }
};

// A fake package service and archive host, a Java directory and a runtime.
struct DownloadEnv {
  DownloadEnv() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  // The service lists `tar_list` for tar.gz queries and `zip_list` for zip ones.
  void serve_lists(std::string tar_list, std::string zip_list = "[]") {
    server.on("/meta", [tar_list, zip_list](const test_support::RecordedRequest& r) {
      return Reply::json(r.target.find("archive_type=zip") != std::string::npos ? zip_list : tar_list);
    });
  }
  std::string package(const std::string& path, std::optional<std::string> sha256 = std::nullopt) {
    std::string digest = sha256 ? fmt::format(R"(,"sha256_hash":"{}")", *sha256) : "";
    return fmt::format(R"([{{"name":"x","download_url":"{}"{}}},{{"download_url":"ignored"}}])", server.url(path),
                       digest);
  }

  shared::Result<shared::java::JavaInstallation> download(std::string version = "17") {
    shared::java::DownloadSettings settings{.metadata_url = server.url("/meta"), .temp_root = dir / "tmp"};
    fs::create_directories(dir / "tmp");
    return rt.run(shared::java::download_java<std::string>(rt.context(), settings, std::move(version), java_dir(),
                                                           bar));
  }
  fs::path java_dir() const { return dir / "java"; }
  fs::path archive_file(const std::string& type) const { return dir / "tmp" / "temp_java_download" / ("java_download." + type); }

  test_support::TempDir dir;
  test_support::TestServer server;
  test_support::JavaTestRuntime rt;
  std::shared_ptr<RecordingBar> bar = std::make_shared<RecordingBar>();
};

class JavaDownloadTest : public ::testing::Test, public DownloadEnv {};

TEST_F(JavaDownloadTest, QueryStringNamesThePlatformInTheServicesWords) {
  EXPECT_EQ(shared::java::get_java_download_params("17", "tar.gz", "linux", "x86_64").value(),
            "java_version=17&os=linux&arch=x64&archive_type=tar.gz&java_package_type=jre&javafx_bundled=false"
            "&latest=true&release_status=ga");
  EXPECT_EQ(shared::java::get_java_download_params("8", "zip", "osx", "x86_64").value(),
            "java_version=8&os=macos&arch=x64&archive_type=zip&java_package_type=jre&javafx_bundled=false"
            "&latest=true&release_status=ga");
  EXPECT_TRUE(shared::java::get_java_download_params("17", "zip", "plan9", "x86_64")
                  .error()
                  .is(JavaDownloadError::UnsupportedOS));
  EXPECT_TRUE(shared::java::get_java_download_params("17", "zip", "linux", "mips")
                  .error()
                  .is(JavaDownloadError::UnsupportedArchitecture));
}

TEST_F(JavaDownloadTest, TarGzRuntimeReplacesTheOldOneWithProgressInBytes) {
  std::string archive = make_archive("tar.gz", runtime_entries("zulu17.44-jre17.0.8-linux_x64", "17.0.8"));
  server.on_get("/files/zulu17.44-jre17.0.8-linux_x64.tar.gz", Reply::bytes(archive));
  serve_lists(package("/files/zulu17.44-jre17.0.8-linux_x64.tar.gz", sha256_hex(archive)));
  write_file(java_dir() / "17" / "old-runtime.txt", "old");

  auto installed = download();

  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->path, java_dir() / "17" / "bin" / "java");
  EXPECT_EQ(installed->version, "17.0.8");
  EXPECT_FALSE(fs::exists(java_dir() / "17" / "old-runtime.txt"));
  EXPECT_FALSE(fs::exists(java_dir() / "zulu17.44-jre17.0.8-linux_x64"));
  EXPECT_EQ(fs::status(installed->path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  auto queries = server.requests_to("/meta");
  ASSERT_EQ(queries.size(), 1u);  // zip is not asked for
  EXPECT_EQ(queries[0].target,
            "/meta?java_version=17&os=linux&arch=x64&archive_type=tar.gz&java_package_type=jre&javafx_bundled=false"
            "&latest=true&release_status=ga");

  std::lock_guard lock(bar->mutex);
  ASSERT_GE(bar->calls.size(), 3u);
  EXPECT_EQ(bar->calls.front(), fmt::format("length {}", archive.size()));
  EXPECT_EQ(bar->calls.back(), "finish");
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < bar->calls.size(); ++i) {
    ASSERT_TRUE(bar->calls[i].starts_with("inc ")) << bar->calls[i];
    total += std::stoull(bar->calls[i].substr(4));
  }
  EXPECT_EQ(total, archive.size());
  // The archive stays in the private download directory.
  EXPECT_EQ(read_file(archive_file("tar.gz")), archive);
  EXPECT_EQ(fs::status(archive_file("tar.gz").parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(JavaDownloadTest, ZipIsTriedWhenNoTarGzIsListed) {
  auto entries = runtime_entries("jre8", "1.8.0_392");
  entries.push_back({.name = "jre8/bin/java-link", .symlink = "java"});  // links inside the runtime are kept
  std::string archive = make_archive("zip", entries);
  // Chunked: the client does not know the length in advance.
  server.on_get("/files/jre8.zip", Reply::chunked(archive, 700));
  serve_lists("[]", package("/files/jre8.zip"));

  auto installed = download("8");

  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->path, java_dir() / "8" / "bin" / "java");
  EXPECT_EQ(installed->version, "1.8.0_392");
  EXPECT_EQ(fs::read_symlink(java_dir() / "8" / "bin" / "java-link"), "java");
  EXPECT_EQ(server.requests_to("/meta").size(), 2u);
  EXPECT_TRUE(fs::exists(archive_file("zip")));
  std::lock_guard lock(bar->mutex);
  EXPECT_EQ(bar->calls.front(), "length 0");
  EXPECT_EQ(bar->calls.back(), "finish");
}

TEST_F(JavaDownloadTest, DecodedBodyHasNoKnownLengthAndTheNextDownloadRewritesTheArchive) {
  auto big_entries = runtime_entries("rt", "17.0.1");
  std::string noise(200000, '\0');
  std::uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
  big_entries.push_back({.name = "rt/lib/modules", .content = noise});
  std::string big = make_archive("tar.gz", big_entries);
  std::string small = make_archive("tar.gz", runtime_entries("rt", "17.0.2"));
  ASSERT_GT(big.size(), small.size());
  server.on_get("/files/rt.tar.gz", Reply::bytes(big));
  serve_lists(package("/files/rt.tar.gz"));
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(archive_file("tar.gz")), big);

  // The same bytes sent gzip-encoded: the client hands on the decoded body.
  server.on_get("/files/rt.tar.gz", Reply::gzip(small, "application/octet-stream"));
  {
    std::lock_guard lock(bar->mutex);
    bar->calls.clear();
  }
  auto installed = download();
  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->version, "17.0.2");
  EXPECT_EQ(read_file(archive_file("tar.gz")), small);
  EXPECT_FALSE(fs::exists(java_dir() / "17" / "lib" / "modules"));
  std::lock_guard lock(bar->mutex);
  EXPECT_EQ(bar->calls.front(), "length 0");
  EXPECT_EQ(bar->calls.back(), "finish");
}

// Failures that leave the destination as it was: nothing is removed before
// the whole archive has arrived and matched its digest.
TEST_F(JavaDownloadTest, FailuresBeforeTheArchiveIsCompleteLeaveTheDestination) {
  std::string good = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
  struct Case {
    std::string name;
    std::function<void(DownloadEnv&)> setup;
    std::function<bool(const shared::Error&)> expected;
  };
  std::vector<Case> cases = {
      {"both lists empty", [](DownloadEnv& t) { t.serve_lists("[]", "[]"); },
       [](const shared::Error& e) { return e.is(JavaDownloadError::NoJavaVersionsAvailable); }},
      {"reply is an object", [](DownloadEnv& t) { t.serve_lists(R"({"error":"bad"})", "[]"); },
       [](const shared::Error& e) { return e.is(JavaDownloadError::NoVersionsArray); }},
      {"first package without a text address",
       [](DownloadEnv& t) { t.serve_lists(R"([{"download_url":5},{"download_url":"http://x/a.tar.gz"}])"); },
       [](const shared::Error& e) { return e.is(JavaDownloadError::NoDownloadURL); }},
      {"reply is not JSON", [](DownloadEnv& t) { t.serve_lists("not json"); },
       [](const shared::Error& e) { return e.kind() == shared::ErrorKind::Json; }},
      {"query answered with an error status",
       [](DownloadEnv& t) { t.server.on("/meta", Reply::status_code(500, R"([{"download_url":"x"}])")); },
       [](const shared::Error& e) { return e.http_status() == 500; }},
      {"archive answered with an error status",
       [](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::status_code(404, "gone"));
         t.serve_lists(t.package("/files/rt.tar.gz"));
       },
       [](const shared::Error& e) { return e.http_status() == 404; }},
      {"archive cut short",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good).with(test_support::Behaviour::CloseMidBody, {}, 50));
         t.serve_lists(t.package("/files/rt.tar.gz"));
       },
       [](const shared::Error& e) { return e.kind() == shared::ErrorKind::Http; }},
      {"digest mismatch",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good));
         t.serve_lists(t.package("/files/rt.tar.gz", std::string(64, 'a')));
       },
       [](const shared::Error& e) { return e.is(JavaDownloadError::ArchiveDigestMismatch); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadEnv t;
    c.setup(t);
    write_file(t.java_dir() / "17" / "bin" / "java", "old");
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_TRUE(c.expected(result.error())) << result.error().detailed();
    EXPECT_EQ(read_file(t.java_dir() / "17" / "bin" / "java"), "old");
    EXPECT_FALSE(fs::exists(t.java_dir() / "rt"));
  }
}

TEST_F(JavaDownloadTest, EmptyListsAskTwiceAndDownloadNothing) {
  serve_lists("[]", "[]");
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "No Java versions available");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(JavaDownloadTest, FailuresAfterUnpackingLeaveWhatTheTableSays) {
  // The address names another file than the archive's top directory.
  {
    DownloadEnv t;
    t.server.on_get("/files/other.tar.gz", Reply::bytes(make_archive("tar.gz", runtime_entries("rt", "17.0.1"))));
    t.serve_lists(t.package("/files/other.tar.gz"));
    write_file(t.java_dir() / "17" / "bin" / "java", "old");
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value(), ENOENT) << result.error().detailed();
    EXPECT_FALSE(fs::exists(t.java_dir() / "17"));
    EXPECT_TRUE(fs::exists(t.java_dir() / "rt" / "bin" / "java"));
  }
  // An address with another ending than the archive type.
  {
    DownloadEnv t;
    t.server.on_get("/files/rt.tgz", Reply::bytes(make_archive("tar.gz", runtime_entries("rt", "17.0.1"))));
    t.serve_lists(t.package("/files/rt.tgz"));
    write_file(t.java_dir() / "17" / "bin" / "java", "old");
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(JavaDownloadError::NoFileExtensionInURL)) << result.error().detailed();
    EXPECT_FALSE(fs::exists(t.java_dir() / "17"));
    EXPECT_TRUE(fs::exists(t.java_dir() / "rt" / "bin" / "java"));
  }
  // A runtime of another major version stays in the destination.
  {
    DownloadEnv t;
    t.server.on_get("/files/rt.tar.gz", Reply::bytes(make_archive("tar.gz", runtime_entries("rt", "21.0.1"))));
    t.serve_lists(t.package("/files/rt.tar.gz"));
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Invalid downloaded Java");
    EXPECT_TRUE(fs::exists(t.java_dir() / "17" / "bin" / "java"));
  }
}

TEST_F(JavaDownloadTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  fs::create_directories(dir / "outside");
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> extra;
  };
  std::vector<Case> cases = {
      {"dot-dot", {{.name = "rt/../../outside/dotdot", .content = "x"}}},
      {"absolute", {{.name = (dir / "outside" / "absolute").string(), .content = "x"}}},
      {"through a symbolic link",
       {{.name = "rt/escape", .symlink = (dir / "outside").string()}, {.name = "rt/escape/linked", .content = "x"}}},
  };
  for (const auto& type : {std::string("tar.gz"), std::string("zip")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(type + ": " + c.name);
      auto entries = runtime_entries("rt", "17.0.1");
      entries.insert(entries.end(), c.extra.begin(), c.extra.end());
      fs::path archive = dir / ("hostile." + type);
      write_file(archive, make_archive(type, entries));
      fs::path target = dir / ("unpack-" + type + "-" + std::to_string(&c - cases.data()));
      fs::create_directories(target);
      auto result = shared::java::unpack_archive(archive, type, target);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().to_string().starts_with("Failed to unpack")) << result.error().to_string();
      EXPECT_TRUE(fs::is_empty(dir / "outside"));
    }
  }
}

TEST_F(JavaDownloadTest, UnpackedDirectoryNameComesFromTheAddress) {
  using shared::java::unpacked_dir_name;
  EXPECT_EQ(unpacked_dir_name("https://h/a/zulu17.tar.gz?x=1#f", "tar.gz").value(), "zulu17");
  EXPECT_EQ(unpacked_dir_name("https://h/a/zulu%2017.zip", "zip").value(), "zulu%2017");
  EXPECT_TRUE(unpacked_dir_name("https://h/a/", "tar.gz").error().is(JavaDownloadError::NoFileExtensionInURL));
  EXPECT_TRUE(unpacked_dir_name("https://h/a/x.zip", "tar.gz").error().is(JavaDownloadError::NoFileExtensionInURL));
  EXPECT_FALSE(unpacked_dir_name("https://h/a/..tar.gz", "tar.gz"));  // would name the Java directory's parent
  EXPECT_FALSE(unpacked_dir_name("not a url", "zip"));
}

TEST_F(JavaDownloadTest, RefusedConnectionIsAConnectError) {
  shared::java::DownloadSettings settings{.metadata_url = test_support::refused_url("/meta"), .temp_root = dir.path()};
  auto result = rt.run(shared::java::download_java<std::string>(rt.context(), settings, "17", java_dir(), bar));
  ASSERT_FALSE(result);
  EXPECT_TRUE(shared::utils::is_connect_error(result.error())) << result.error().detailed();
}

TEST_F(JavaDownloadTest, SomethingElseAtTheDownloadDirectoryFailsTheDownload) {
  std::string archive = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
  server.on_get("/files/rt.tar.gz", Reply::bytes(archive));
  serve_lists(package("/files/rt.tar.gz"));
  write_file(dir / "tmp" / "temp_java_download", "a file");
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(java_dir() / "17"));
}

}  // namespace

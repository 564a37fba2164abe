/*
 * Runs the Java runtime download against a loopback server that plays both the package service and
 * the archive host. A download asks for a list of packages, looks up the first one's detail record
 * for digest and size, receives the archive, unpacks it in a folder of its own and puts the
 * runtime into a directory named after the version. DownloadEnv supplies the server, the
 * directories and a recording progress bar; replies have to be registered before `download` is
 * called. Tests then compare the result, the files left on disk and the requests the server
 * logged.
 */
#include "java/download.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "shared/java/download_fixture.hpp"
#include "shared/java/fake_java.hpp"
#include "support/restricted_thread.hpp"
#include "support/sparse_tar.hpp"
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

// Gives the digest as lower-case hex, two digits for each of its 32 bytes. The zero padding
// matters: byte 10 has to become "0a", or the text would fall short of 64 digits.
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
  // Mutable because the overridden progress methods are const and still have to record. Progress
  // can arrive on the runtime's threads, so tests take this lock as well before they read `calls`.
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
  // Recorded although no test expects it, so that a call in the wrong place breaks the checks on
  // the order of calls.
  void set_unit(shared::progress::ProgressUnit) const override { record("unit"); }
};

// A fake package service and archive host, a Java directory and a runtime.
struct DownloadEnv {
  // Applies to the whole process. libarchive converts entry names by the C locale's character
  // type, so it is set before an archive is made or unpacked.
  DownloadEnv() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  // The service lists `tar_list` for tar.gz queries and `zip_list` for zip ones.
  void serve_lists(std::string tar_list, std::string zip_list = "[]") {
    // The lists are captured by value because the handler runs later, when this function's
    // arguments are gone. A query that does not name zip gets the tar.gz list.
    server.on("/meta/", [tar_list, zip_list](const test_support::RecordedRequest& r) {
      return Reply::json(r.target.find("archive_type=zip") != std::string::npos ? zip_list : tar_list);
    });
  }
  // A list of the service's shape (no digest) naming the package `uuid` at
  // `path`, whose detail record gives `archive`'s digest and size.
  std::string package(const std::string& path, const std::string& archive, const std::string& uuid = "uuid-1") {
    // Has a side effect besides the returned list: it registers the detail record. Calling it
    // again with the same id replaces that record, which lets a test switch to another archive.
    // The doubled braces are fmt's way of writing a literal one.
    serve_detail(uuid, fmt::format(R"({{"package_uuid":"{}","sha256_hash":"{}","size":{}}})", uuid,
                                   sha256_hex(archive), archive.size()));
    return listed(path, uuid);
  }
  // The second package has an unusable address and id, so a download that took any but the first
  // entry would fail.
  std::string listed(const std::string& path, const std::string& uuid = "uuid-1") {
    return fmt::format(
        R"([{{"availability_type":"CA","distro_version":[17,44,15,0],"download_url":"{}","java_version":[17,0,8],)"
        R"("latest":true,"name":"x.tar.gz","openjdk_build_number":7,"package_uuid":"{}","product":"zulu"}},)"
        R"({{"download_url":"ignored","package_uuid":"ignored"}}])",
        server.url(path), uuid);
  }
  // A route of its own beside the list's "/meta/", so the server's log counts list queries and
  // detail requests separately.
  void serve_detail(const std::string& uuid, std::string record) { server.on("/meta/" + uuid, Reply::json(record)); }

  // Makes only the temporary root; the private directory below it is left for the download to
  // create. Blocks until the download has ended, so the files and the log can be checked straight
  // after it.
  shared::Result<shared::java::JavaInstallation> download(std::string version = "17") {
    shared::java::DownloadSettings settings{.metadata_url = server.url("/meta/"), .temp_root = dir / "tmp"};
    fs::create_directories(dir / "tmp");
    return rt.run(shared::java::download_java<std::string>(rt.context(), settings, std::move(version), java_dir(),
                                                           bar));
  }
  fs::path java_dir() const { return dir / "java"; }
  // The names in the Java directory.
  std::set<std::string> java_dir_entries() const {
    // Includes hidden names such as the lock file, but not "." and "..". The iterator throws if
    // the Java directory does not exist. A set makes the comparison independent of the order the
    // file system lists names in.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(java_dir())) names.insert(e.path().filename().string());
    return names;
  }
  // Has to match the name the download itself uses under `temp_root`: some tests put files there
  // beforehand to see what the download does with them.
  fs::path download_dir() const { return dir / "tmp" / "temp_java_download"; }

  // Members are destroyed in reverse order, so the runtime ends first, then the server, and the
  // directory they work in goes last.
  test_support::TempDir dir;
  test_support::TestServer server;
  test_support::JavaTestRuntime rt;
  std::shared_ptr<RecordingBar> bar = std::make_shared<RecordingBar>();
};

// Inherits the environment so that tests can use its members directly. Tests that run a table of
// failures make a fresh DownloadEnv for each case instead, so that no file or route carries over.
class JavaDownloadTest : public ::testing::Test, public DownloadEnv {};

TEST_F(JavaDownloadTest, QueryStringNamesThePlatformInTheServicesWords) {
  EXPECT_EQ(shared::java::get_java_download_params("17", "tar.gz", "linux", "x86_64").value(),
            "java_version=17&os=linux&arch=x64&archive_type=tar.gz&java_package_type=jre&javafx_bundled=false"
            "&latest=true&release_status=ga");
  // "osx" becomes "macos" and "x86_64" becomes "x64", while "linux" above is passed on unchanged.
  EXPECT_EQ(shared::java::get_java_download_params("8", "zip", "osx", "x86_64").value(),
            "java_version=8&os=macos&arch=x64&archive_type=zip&java_package_type=jre&javafx_bundled=false"
            "&latest=true&release_status=ga");
  // Each of the two failing calls has one unknown part, so the error shows which part was refused.
  EXPECT_TRUE(shared::java::get_java_download_params("17", "zip", "plan9", "x86_64")
                  .error()
                  .is(JavaDownloadError::UnsupportedOS));
  EXPECT_TRUE(shared::java::get_java_download_params("17", "zip", "linux", "mips")
                  .error()
                  .is(JavaDownloadError::UnsupportedArchitecture));
}

TEST_F(JavaDownloadTest, TarGzRuntimeReplacesTheOldOneWithProgressInBytes) {
  // The archive's top directory has to carry the file name from the address without its ending:
  // that is where the download looks for the runtime after unpacking.
  std::string archive = make_archive("tar.gz", runtime_entries("zulu17.44-jre17.0.8-linux_x64", "17.0.8"));
  server.on_get("/files/zulu17.44-jre17.0.8-linux_x64.tar.gz", Reply::bytes(archive));
  serve_lists(package("/files/zulu17.44-jre17.0.8-linux_x64.tar.gz", archive));
  // A directory without bin/java does not pass the check of a runtime in place, so the download
  // goes on and replaces it.
  write_file(java_dir() / "17" / "old-runtime.txt", "old");

  auto installed = download();

  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->path, java_dir() / "17" / "bin" / "java");
  EXPECT_EQ(installed->version, "17.0.8");
  EXPECT_FALSE(fs::exists(java_dir() / "17" / "old-runtime.txt"));
  EXPECT_FALSE(fs::exists(java_dir() / "zulu17.44-jre17.0.8-linux_x64"));
  EXPECT_EQ(fs::status(installed->path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  auto queries = server.requests_to("/meta/");
  ASSERT_EQ(queries.size(), 1u);  // zip is not asked for
  EXPECT_EQ(queries[0].target,
            "/meta/?java_version=17&os=linux&arch=x64&archive_type=tar.gz&java_package_type=jre&javafx_bundled=false"
            "&latest=true&release_status=ga");
  // The digest comes from the package's own record.
  EXPECT_EQ(server.requests_to("/meta/uuid-1").size(), 1u);

  std::lock_guard lock(bar->mutex);
  // At least a length, one step and the finish; with fewer calls the checks on the first, last and
  // middle ones would not mean anything.
  ASSERT_GE(bar->calls.size(), 3u);
  EXPECT_EQ(bar->calls.front(), fmt::format("length {}", archive.size()));
  EXPECT_EQ(bar->calls.back(), "finish");
  std::uint64_t total = 0;
  // Skips the first call and the last, which are checked above; all between them have to be steps.
  // Writing the bound as `i + 1 < size` avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < bar->calls.size(); ++i) {
    ASSERT_TRUE(bar->calls[i].starts_with("inc ")) << bar->calls[i];
    // Drops the four characters of "inc " and reads the number after them.
    total += std::stoull(bar->calls[i].substr(4));
  }
  EXPECT_EQ(total, archive.size());
  // The archive's own file in the private download directory is gone with the download.
  EXPECT_TRUE(fs::is_empty(download_dir()));
  // Full rights for the owner and none for group or others, because the directory lies under a
  // temporary root that other users may be able to reach.
  EXPECT_EQ(fs::status(download_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(JavaDownloadTest, ZipIsTriedWhenNoTarGzIsListed) {
  auto entries = runtime_entries("jre8", "1.8.0_392");
  // The target is relative to the link's own directory, so it stays inside the runtime wherever
  // that is moved.
  entries.push_back({.name = "jre8/bin/java-link", .symlink = "java"});  // links inside the runtime are kept
  std::string archive = make_archive("zip", entries);
  // Chunked: the client does not know the length in advance.
  server.on_get("/files/jre8.zip", Reply::chunked(archive, 700));
  serve_lists("[]", package("/files/jre8.zip", archive));

  auto installed = download("8");

  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->path, java_dir() / "8" / "bin" / "java");
  EXPECT_EQ(installed->version, "1.8.0_392");
  EXPECT_EQ(fs::read_symlink(java_dir() / "8" / "bin" / "java-link"), "java");
  // One query for tar.gz, which lists nothing, and then one for zip.
  EXPECT_EQ(server.requests_to("/meta/").size(), 2u);
  EXPECT_TRUE(fs::is_empty(download_dir()));
  std::lock_guard lock(bar->mutex);
  // A chunked reply announces no size, and an unknown length is reported as 0.
  EXPECT_EQ(bar->calls.front(), "length 0");
  EXPECT_EQ(bar->calls.back(), "finish");
}

TEST_F(JavaDownloadTest, DecodedBodyHasNoKnownLengthAndTheNextDownloadReplacesTheRuntime) {
  auto big_entries = runtime_entries("rt", "17.0.1");
  std::string noise(200000, '\0');
  std::uint32_t x = 12345;
  // Takes the top byte of each state, since the low bits of such a generator repeat after short
  // periods and would compress. The arithmetic is unsigned, so its overflow wraps and is well
  // defined.
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
  big_entries.push_back({.name = "rt/lib/modules", .content = noise});
  std::string big = make_archive("tar.gz", big_entries);
  std::string small = make_archive("tar.gz", runtime_entries("rt", "17.0.2"));
  ASSERT_GT(big.size(), small.size());
  server.on_get("/files/rt.tar.gz", Reply::bytes(big));
  serve_lists(package("/files/rt.tar.gz", big));
  ASSERT_TRUE(download());
  // This file is in the first archive only. Its absence after the second download shows that the
  // old tree was replaced and not merged with the new one.
  EXPECT_TRUE(fs::exists(java_dir() / "17" / "lib" / "modules"));

  // The same bytes sent gzip-encoded: the client hands on the decoded body.
  // It replaces a runtime that no longer passes the check (one that does is
  // used as it is).
  write_file(java_dir() / "17" / "bin" / "java", test_support::java_script("16.0.2"));
  // The file needs its execute bit so that it is refused for the version it prints and not for
  // failing to start.
  fs::permissions(java_dir() / "17" / "bin" / "java", fs::perms::owner_all);
  server.on_get("/files/rt.tar.gz", Reply::gzip(small, "application/octet-stream"));
  // The digest and size are those of the decoded archive, while the body travels compressed once
  // more. A download that checked the bytes on the wire would fail here.
  serve_lists(package("/files/rt.tar.gz", small));
  {
    std::lock_guard lock(bar->mutex);
    // Without this the first recorded call would still be the length of the first download.
    bar->calls.clear();
  }
  auto installed = download();
  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->version, "17.0.2");
  EXPECT_FALSE(fs::exists(java_dir() / "17" / "lib" / "modules"));
  std::lock_guard lock(bar->mutex);
  // The size announced for an encoded body is that of the compressed bytes, so it cannot serve as
  // the length of the decoded ones.
  EXPECT_EQ(bar->calls.front(), "length 0");
  EXPECT_EQ(bar->calls.back(), "finish");
}

// Failures that leave the destination as it was: nothing is removed before
// the whole archive has arrived and matched its digest.
TEST_F(JavaDownloadTest, FailuresBeforeTheArchiveIsCompleteLeaveTheDestination) {
  // The cases capture this by reference, so it has to stay in place until the loop below has run
  // them.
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
       [](DownloadEnv& t) { t.server.on("/meta/", Reply::status_code(500, R"([{"download_url":"x"}])")); },
       [](const shared::Error& e) { return e.http_status() == 500; }},
      {"archive answered with an error status",
       [](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::status_code(404, "gone"));
         // The record fits the body of the error reply, so digest and size would both match; the
         // status alone has to fail the download.
         t.serve_lists(t.package("/files/rt.tar.gz", "gone"));
       },
       [](const shared::Error& e) { return e.http_status() == 404; }},
      {"archive cut short",
       [&good](DownloadEnv& t) {
         // The server promises the whole archive and closes after 50 bytes. The failure has to
         // come up as one of the transfer, before any digest is compared.
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good).with(test_support::Behaviour::CloseMidBody, {}, 50));
         t.serve_lists(t.package("/files/rt.tar.gz", good));
       },
       [](const shared::Error& e) { return e.kind() == shared::ErrorKind::Http; }},
      // The digest and size come from the package's detail record, never from the list.
      {"digest mismatch",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good));
         t.serve_lists(t.listed("/files/rt.tar.gz"));
         // The digest has the right form and length and the size is correct, so nothing but the
         // comparison of the digest can fail.
         t.serve_detail("uuid-1", fmt::format(R"({{"sha256_hash":"{}","size":{}}})", std::string(64, 'a'), good.size()));
       },
       [](const shared::Error& e) { return e.is(JavaDownloadError::ArchiveDigestMismatch); }},
      {"size mismatch",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good));
         t.serve_lists(t.listed("/files/rt.tar.gz"));
         // The reverse of the case before: the digest is right and the size is one byte short.
         t.serve_detail("uuid-1", fmt::format(R"({{"sha256_hash":"{}","size":{}}})", sha256_hex(good), good.size() - 1));
       },
       [](const shared::Error& e) { return e.is(JavaDownloadError::ArchiveSizeMismatch); }},
      {"detail record without a digest, digest in the list",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good));
         // The list offers the correct digest and the detail record has none. The download has to
         // refuse, not fall back on the list.
         t.serve_lists(fmt::format(R"([{{"download_url":"{}","package_uuid":"uuid-1","sha256_hash":"{}"}}])",
                                   t.server.url("/files/rt.tar.gz"), sha256_hex(good)));
         t.serve_detail("uuid-1", fmt::format(R"({{"package_uuid":"uuid-1","size":{}}})", good.size()));
       },
       [](const shared::Error& e) { return e.is(JavaDownloadError::NoArchiveDigest); }},
      {"detail record answered with an error status",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good));
         t.serve_lists(t.listed("/files/rt.tar.gz"));
         t.server.on("/meta/uuid-1", Reply::status_code(404, "{}"));
       },
       [](const shared::Error& e) { return e.http_status() == 404; }},
      {"package without an id",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good));
         t.serve_lists(fmt::format(R"([{{"download_url":"{}"}}])", t.server.url("/files/rt.tar.gz")));
       },
       [](const shared::Error& e) { return e.is(JavaDownloadError::NoPackageId); }},
      {"package id that is no plain name",
       [&good](DownloadEnv& t) {
         t.server.on_get("/files/rt.tar.gz", Reply::bytes(good));
         t.serve_lists(t.listed("/files/rt.tar.gz", "../uuid-1?x"));
         // A valid record is served for the plain id, so the failure comes from the id in the
         // list, whose slash, dots and question mark would change the address it is put into.
         t.serve_detail("uuid-1", fmt::format(R"({{"sha256_hash":"{}","size":{}}})", sha256_hex(good), good.size()));
       },
       [](const shared::Error& e) { return e.is(JavaDownloadError::NoPackageId); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides nothing but the fixture's own environment: the case gets its own server, directories
    // and routes.
    DownloadEnv t;
    c.setup(t);
    // Not a runnable program, so it fails the check of a runtime in place and the download goes
    // ahead. A valid one would end it before the failure under test.
    write_file(t.java_dir() / "17" / "bin" / "java", "old");
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_TRUE(c.expected(result.error())) << result.error().detailed();
    EXPECT_EQ(read_file(t.java_dir() / "17" / "bin" / "java"), "old");
    // The archive's top directory must not show up in the Java directory either.
    EXPECT_FALSE(fs::exists(t.java_dir() / "rt"));
  }
}

// Two downloads of one version at once (the main window's and a loader
// installer's): each receives an archive of its own, one unpacks, the other
// waits for it and takes the runtime it then finds in place.
TEST_F(JavaDownloadTest, TwoDownloadsOfOneVersionAtOnceShareOneRuntime) {
  // The two archives differ in version, so the result tells which one was unpacked.
  const std::string first = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
  const std::string second = make_archive("tar.gz", runtime_entries("rt", "17.0.2"));
  server.on_get("/files/a/rt.tar.gz", Reply::bytes(first));
  server.on_get("/files/b/rt.tar.gz", Reply::bytes(second));
  const std::string list_a = package("/files/a/rt.tar.gz", first, "uuid-a");
  const std::string list_b = package("/files/b/rt.tar.gz", second, "uuid-b");
  // The first query to arrive gets the first list and later ones the second. It is atomic because
  // the two downloads may ask at the same moment.
  auto lists = std::make_shared<std::atomic<int>>(0);
  server.on("/meta/", [=](const test_support::RecordedRequest&) {
    return Reply::json(lists->fetch_add(1) == 0 ? list_a : list_b);
  });

  // The slow service: neither download goes on before both archives have arrived.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived_cv;
    int arrived = 0;
    // The first to arrive waits, which releases the mutex, and the second makes the condition true
    // for both. If the second never comes, the wait ends after 20 seconds and the count check
    // below fails instead of the test hanging.
    void arrive() {
      std::unique_lock lock(mutex);
      ++arrived;
      arrived_cv.notify_all();
      arrived_cv.wait_for(lock, std::chrono::seconds(20), [this] { return arrived == 2; });
    }
  };
  auto meeting = std::make_shared<Meeting>();
  // `finish` is called once the archive has been received, so meeting there holds both downloads
  // between receiving and unpacking.
  shared::java::DownloadProgress progress{.set_length = [](std::uint64_t) {}, .inc = [](std::uint64_t) {},
                                          .finish = [meeting] { meeting->arrive(); }};
  // The meeting blocks the thread that calls `finish`. Several threads are needed, or the first
  // download could keep the second from ever arriving.
  shared::runtime::Runtime runtime(4, 4);
  shared::java::Context context{.blocking = runtime.blocking_executor(), .search_locations = {}};
  shared::java::DownloadSettings settings{.metadata_url = server.url("/meta/"), .temp_root = dir / "tmp"};
  fs::create_directories(dir / "tmp");
  auto start = [&] {
    // The policy is given so that each download gets a thread at once. A deferred call would start
    // only at `get`, and the two would run one after the other.
    return std::async(std::launch::async, [&] {
      return runtime.block_on(shared::java::download_java(context, settings, "17", java_dir(), progress));
    });
  };
  auto one = start();
  auto other = start();
  auto a = one.get();
  auto b = other.get();

  ASSERT_TRUE(a) << a.error().detailed();
  ASSERT_TRUE(b) << b.error().detailed();
  // Read without the lock, which is fine once both futures have delivered. A 2 shows that the
  // downloads really overlapped and that neither used a runtime found at its start.
  EXPECT_EQ(meeting->arrived, 2);
  EXPECT_EQ(server.requests_to("/files/a/rt.tar.gz").size(), 1u);
  EXPECT_EQ(server.requests_to("/files/b/rt.tar.gz").size(), 1u);
  EXPECT_EQ(a->path, java_dir() / "17" / "bin" / "java");
  EXPECT_EQ(b->path, a->path);
  EXPECT_EQ(b->version, a->version);  // one runtime, unpacked once
  // The release file and the version printed by bin/java agree, so the directory comes from one
  // archive and is no mixture of the two.
  EXPECT_EQ(read_file(java_dir() / "17" / "release"), "JAVA_VERSION=\"" + a->version + "\"\n");
  EXPECT_FALSE(fs::exists(java_dir() / "rt"));
  EXPECT_TRUE(fs::is_empty(download_dir()));  // each archive file is gone with its download
}

// A download killed in its unpack leaves its private folder in the Java
// directory and its archive in the download directory. The next download of
// that version removes the ones no running download holds, and leaves those
// of other versions and the archive of a download still receiving it.
TEST_F(JavaDownloadTest, LeftoversOfAKilledDownloadGoWithTheNextDownloadOfTheVersion) {
  const std::string slow = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
  const std::string fast = make_archive("tar.gz", runtime_entries("rt", "17.0.2"));
  // Sends half of the archive and then nothing more until the server stops, which keeps this
  // download in its receiving stage for the whole test.
  server.on_get("/files/a/rt.tar.gz", Reply::bytes(slow).with(test_support::Behaviour::StallMidBody, {}, slow.size() / 2));
  server.on_get("/files/b/rt.tar.gz", Reply::bytes(fast));
  const std::string list_a = package("/files/a/rt.tar.gz", slow, "uuid-a");
  const std::string list_b = package("/files/b/rt.tar.gz", fast, "uuid-b");
  // The download started first gets the stalling archive and the next one the complete archive, so
  // the order in which they are started below matters.
  auto lists = std::make_shared<std::atomic<int>>(0);
  server.on("/meta/", [=](const test_support::RecordedRequest&) {
    return Reply::json(lists->fetch_add(1) == 0 ? list_a : list_b);
  });
  // What killed downloads left: of 17 (one named as before versions were in the name), and of 21.
  fs::create_directories(download_dir());
  // The same rights the download gives this directory when it makes it itself.
  fs::permissions(download_dir(), fs::perms::owner_all);
  // The version is part of the folder's name, which is how the next download tells leftovers of 17
  // from those of 21.
  const fs::path killed_unpack = java_dir() / ".17.unpack.k1ll3d";
  write_file(killed_unpack / "zulu17/bin/java", "half");
  write_file(java_dir() / ".21.unpack.0ther1/zulu21/release", "half");
  write_file(download_dir() / "java_download.17.k1ll3d.tar.gz", "half an archive");
  write_file(download_dir() / "java_download.k1ll3d.zip", "half an archive");
  write_file(download_dir() / "java_download.21.0ther1.tar.gz", "half an archive");
  // Taken before any download starts, so that a name seen later and missing here belongs to the
  // running one.
  const std::set<std::string> leftovers_before = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(download_dir())) names.insert(e.path().filename().string());
    return names;
  }();

  shared::runtime::Runtime runtime(4, 4);
  shared::java::Context context{.blocking = runtime.blocking_executor(), .search_locations = {}};
  shared::java::DownloadSettings settings{.metadata_url = server.url("/meta/"), .temp_root = dir / "tmp"};
  shared::java::DownloadProgress progress{.set_length = [](std::uint64_t) {}, .inc = [](std::uint64_t) {},
                                          .finish = [] {}};
  // Used for both downloads: once on a thread of its own and once directly on the test's thread.
  auto run = [&] { return runtime.block_on(shared::java::download_java(context, settings, "17", java_dir(), progress)); };
  // A download that is still receiving its archive.
  auto running = std::async(std::launch::async, run);
  auto archives = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(download_dir())) names.insert(e.path().filename().string());
    return names;
  };
  // The list, the detail record and the archive: from the third request on, the first download is
  // receiving.
  ASSERT_TRUE(server.wait_until([](const test_support::ServerStats& s) { return s.requests >= 3; }));
  std::set<std::string> live;
  // The server may count the request before the client has created its file, so this looks again
  // every 2 ms, for about 10 seconds at most.
  for (int i = 0; i < 5000 && live.empty(); ++i) {
    for (const auto& name : archives()) {
      if (!leftovers_before.contains(name)) live.insert(name);
    }
    if (live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(live.size(), 1u);

  // Has to finish while the other download of 17 is still receiving, so receiving an archive must
  // not keep a second download of the version waiting.
  auto installed = run();
  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->version, "17.0.2");
  EXPECT_FALSE(fs::exists(killed_unpack)) << "the killed unpack of 17 stayed";
  EXPECT_TRUE(fs::exists(java_dir() / ".21.unpack.0ther1/zulu21/release"));
  // The running download's file stays, and so does the leftover of 21. Both leftovers that may
  // belong to 17 are gone, including the one without a version in its name.
  std::set<std::string> expected = live;
  expected.insert("java_download.21.0ther1.tar.gz");
  EXPECT_EQ(archives(), expected);

  // Ends the stalled body, which lets the first download fail.
  server.stop();
  // Waits for that download to end. Its archive is removed as it ends, so the last listing has to
  // come after this.
  EXPECT_FALSE(running.get());
  EXPECT_EQ(archives(), (std::set<std::string>{"java_download.21.0ther1.tar.gz"}));
}

// The launcher's start removes every archive a killed download left, of
// any version (also one the system has, which no download would ask for
// again), and leaves the one a running download (here held by this
// process, as another launcher's would be) is receiving, and other files.
TEST_F(JavaDownloadTest, AStartRemovesEveryArchiveNoDownloadHolds) {
  fs::create_directories(download_dir());
  // Leftovers are known by their names: an optional version, a part of six letters or digits, then
  // the archive type.
  const std::vector<std::string> killed = {"java_download.17.k1ll3d.tar.gz", "java_download.k1ll3d.zip",
                                           "java_download.21.0ther1.tar.gz", "java_download.8.Ab3xY9.zip"};
  // The first is kept because it is locked and the others because of their names: one has no
  // six-character part, one is another kind of file, and one has eight characters where six
  // belong.
  const std::vector<std::string> kept = {"java_download.17.h3ld00.tar.gz", "java_download.17.tar.gz", "notes.txt",
                                         "java_download.17.toolong1.tar.gz"};
  for (const auto& name : killed) write_file(download_dir() / name, "half an archive");
  for (const auto& name : kept) write_file(download_dir() / name, "kept");
  // A flock belongs to the open file and not to the process. The removal opens the file anew and
  // is refused the lock just as if another program held it.
  const int held = ::open((download_dir() / "java_download.17.h3ld00.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Runs while the descriptor is still open: closing it gives up the lock, and the file would then
  // count as a leftover.
  shared::java::remove_archive_leftovers(download_dir());
  ::close(held);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(download_dir())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>(kept.begin(), kept.end()));
  shared::java::remove_archive_leftovers(dir / "nothing here");  // no folder: nothing to do
}

// A runtime already in place that passes the check (a game or an installer
// may be running on it) is used as it is: the service is not asked, nothing
// in it is touched. One that fails the check is replaced.
TEST_F(JavaDownloadTest, ARuntimeInPlaceThatPassesTheCheckIsUsedAsItIs) {
  const std::string archive = make_archive("tar.gz", runtime_entries("rt", "17.0.8"));
  server.on_get("/files/rt.tar.gz", Reply::bytes(archive));
  serve_lists(package("/files/rt.tar.gz", archive));
  struct Case {
    std::string name;
    std::string version_in_place;
    // Whether the runtime in place should be kept; the checks at the end of the loop all follow
    // from it.
    bool used;
  };
  const std::vector<Case> cases = {
      {"fits", "17.0.5", true},
      {"fits through a link", "17.0.6", true},
      {"another major version", "11.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so a case compares the number of requests before and
    // after instead of the total.
    const std::size_t asked_before = server.requests().size();
    // `remove_all` deletes a link without following it. The directory a link led to stays, which
    // is why the runtime's own directory is removed separately below.
    fs::remove_all(java_dir());
    const fs::path runtime = c.name == "fits through a link" ? dir / "jdk" : java_dir() / "17";
    fs::remove_all(runtime);
    write_file(runtime / "bin" / "java", test_support::java_script(c.version_in_place));
    fs::permissions(runtime / "bin" / "java", fs::perms::owner_all);
    // A marker that no archive contains: it is still there only if the runtime was left untouched.
    write_file(runtime / "in-use.txt", "open");
    if (runtime != java_dir() / "17") {
      fs::create_directories(java_dir());
      fs::create_directory_symlink(runtime, java_dir() / "17");
    }

    auto installed = download();

    ASSERT_TRUE(installed) << installed.error().detailed();
    // The path goes through the version's directory even where that is a link; the link is not
    // resolved.
    EXPECT_EQ(installed->path, java_dir() / "17" / "bin" / "java");
    EXPECT_EQ(installed->version, c.used ? c.version_in_place : "17.0.8");
    // No request at all if the runtime is used, and at least one if it is replaced.
    EXPECT_EQ(server.requests().size() == asked_before, c.used);
    EXPECT_EQ(fs::exists(java_dir() / "17" / "in-use.txt"), c.used);
  }
}

// The archive is unpacked into a folder of its own: entries beside the
// runtime's directory never reach another version's runtime or anything
// else in the Java directory, and nothing of them stays.
TEST_F(JavaDownloadTest, TheArchiveIsUnpackedInAFolderOfItsOwn) {
  auto entries = runtime_entries("rt", "17.0.8");
  // A complete runtime directory for version 8 next to the wanted one. Unpacked straight into the
  // Java directory, it would overwrite the runtime put there below.
  entries.push_back({.name = "8/", .mode = 0755, .directory = true});
  entries.push_back({.name = "8/bin/", .mode = 0755, .directory = true});
  entries.push_back({.name = "8/bin/java", .content = "replaced", .mode = 0755});
  entries.push_back({.name = "stray.txt", .content = "x"});
  const std::string archive = make_archive("tar.gz", entries);
  server.on_get("/files/rt.tar.gz", Reply::bytes(archive));
  serve_lists(package("/files/rt.tar.gz", archive));
  write_file(java_dir() / "8" / "bin" / "java", test_support::java_script("1.8.0_392"));

  auto installed = download();

  ASSERT_TRUE(installed) << installed.error().detailed();
  EXPECT_EQ(installed->version, "17.0.8");
  EXPECT_EQ(read_file(java_dir() / "8" / "bin" / "java"), test_support::java_script("1.8.0_392"));
  // Neither the stray file nor the unpack folder is left. The lock file of 17 stays after the
  // download, so it belongs in the expected set.
  EXPECT_EQ(java_dir_entries(), (std::set<std::string>{"8", "17", ".17.lock"}));
}

// Whatever is at the destination and fails the check is removed as it is: a
// link (to nothing, or to a runtime elsewhere) goes as a link, and what it
// points to stays.
TEST_F(JavaDownloadTest, ALinkAtTheDestinationIsReplacedAsALink) {
  const std::string archive = make_archive("tar.gz", runtime_entries("rt", "17.0.8"));
  server.on_get("/files/rt.tar.gz", Reply::bytes(archive));
  serve_lists(package("/files/rt.tar.gz", archive));
  write_file(dir / "old-jdk" / "bin" / "java", test_support::java_script("11.0.2"));
  fs::permissions(dir / "old-jdk" / "bin" / "java", fs::perms::owner_all);
  // The first target does not exist and the second holds a runtime of the wrong version. A plain
  // existence check follows links and reports the first as absent, though the link itself still
  // occupies the name.
  for (const fs::path& target : {dir / "removed-jdk", dir / "old-jdk"}) {
    SCOPED_TRACE(target.filename().string());
    fs::remove_all(java_dir());
    fs::create_directories(java_dir());
    fs::create_directory_symlink(target, java_dir() / "17");

    auto installed = download();

    ASSERT_TRUE(installed) << installed.error().detailed();
    EXPECT_EQ(installed->version, "17.0.8");
    EXPECT_FALSE(fs::is_symlink(java_dir() / "17"));
    // Checked for both targets. Removal that followed the link would have emptied this directory
    // in the second round.
    EXPECT_EQ(read_file(dir / "old-jdk" / "bin" / "java"), test_support::java_script("11.0.2"));
  }
}

TEST_F(JavaDownloadTest, EmptyListsAskTwiceAndDownloadNothing) {
  serve_lists("[]", "[]");
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "No Java versions available");
  // One list query per archive type, and no request for a detail record or an archive.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(JavaDownloadTest, FailuresAfterUnpackingLeaveWhatTheTableSays) {
  // The address names another file than the archive's top directory.
  {
    DownloadEnv t;
    std::string archive = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
    // The address ends in "other.tar.gz" while the archive unpacks to "rt", so the directory
    // looked for does not exist and the error is ENOENT.
    t.server.on_get("/files/other.tar.gz", Reply::bytes(archive));
    t.serve_lists(t.package("/files/other.tar.gz", archive));
    write_file(t.java_dir() / "17" / "bin" / "java", "old");
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value(), ENOENT) << result.error().detailed();
    // Unpacked in a folder of its own, which is gone; the destination stays.
    EXPECT_EQ(read_file(t.java_dir() / "17" / "bin" / "java"), "old");
    // The unpack folder is gone as well; only the old runtime and the lock file are left.
    EXPECT_EQ(t.java_dir_entries(), (std::set<std::string>{"17", ".17.lock"}));
  }
  // An address with another ending than the archive type.
  {
    DownloadEnv t;
    std::string archive = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
    // The content is a valid tar.gz archive, but the ending in the address has to be the archive
    // type itself, so ".tgz" is not accepted.
    t.server.on_get("/files/rt.tgz", Reply::bytes(archive));
    t.serve_lists(t.package("/files/rt.tgz", archive));
    write_file(t.java_dir() / "17" / "bin" / "java", "old");
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(JavaDownloadError::NoFileExtensionInURL)) << result.error().detailed();
    EXPECT_EQ(read_file(t.java_dir() / "17" / "bin" / "java"), "old");
    EXPECT_EQ(t.java_dir_entries(), (std::set<std::string>{"17", ".17.lock"}));
  }
  // A runtime of another major version stays in the destination.
  {
    DownloadEnv t;
    // The archive is complete and matches its record. The version is checked only after the
    // runtime is in place, so this failure comes later than the others here.
    std::string archive = make_archive("tar.gz", runtime_entries("rt", "21.0.1"));
    t.server.on_get("/files/rt.tar.gz", Reply::bytes(archive));
    t.serve_lists(t.package("/files/rt.tar.gz", archive));
    auto result = t.download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Invalid downloaded Java");
    // The runtime stays though the download failed. It does not pass the check for 17, so another
    // download would replace it.
    EXPECT_TRUE(fs::exists(t.java_dir() / "17" / "bin" / "java"));
  }
}

TEST_F(JavaDownloadTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  // The directory has to exist, or a write that escaped could fail for want of it and the test
  // would pass for the wrong reason.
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
      // The extra entries follow the ordinary ones, so "rt/" already exists when the unpacking
      // reaches them.
      entries.insert(entries.end(), c.extra.begin(), c.extra.end());
      fs::path archive = dir / ("hostile." + type);
      write_file(archive, make_archive(type, entries));
      // `c` refers to an element of the vector, so the pointer difference is its index. Together
      // with the type it gives each run an empty directory of its own, such as "unpack-zip-1".
      fs::path target = dir / ("unpack-" + type + "-" + std::to_string(&c - cases.data()));
      fs::create_directories(target);
      auto result = shared::java::unpack_archive(archive, type, target);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().to_string().starts_with("Failed to unpack")) << result.error().to_string();
      EXPECT_TRUE(fs::is_empty(dir / "outside"));
    }
  }
}

// Container and sandbox profiles commonly refuse unshare and chdir.
TEST_F(JavaDownloadTest, UnpackingNeedsNoChangeOfWorkingDirectory) {
  for (const std::string type : {"tar.gz", "zip"}) {
    SCOPED_TRACE(type);
    const fs::path archive = dir / ("rt." + type);
    // Called on the archive directly, without a server, so that nothing but the unpacking runs
    // under the restriction.
    write_file(archive, make_archive(type, runtime_entries("rt", "17.0.1")));
    const fs::path target = dir / ("unpack-" + type);
    fs::create_directories(target);
    auto unpacked = test_support::run_without_chdir([&] { return shared::java::unpack_archive(archive, type, target); });
    ASSERT_TRUE(unpacked) << unpacked.error().detailed();
    EXPECT_EQ(read_file(target / "rt" / "release"), "JAVA_VERSION=\"17.0.1\"\n");
    // The execute bit has to survive in both formats, or the unpacked java could not be started.
    EXPECT_EQ(fs::status(target / "rt" / "bin" / "java").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

// A few KiB of sparse tar would otherwise make a file of a GiB of holes.
TEST_F(JavaDownloadTest, SparseFilesAreRefused) {
  // The entry claims 1 << 30 bytes, one GiB, though the archive itself is tiny.
  write_file(dir / "holes.tar.gz", test_support::sparse_tar("rt/lib/holes", std::int64_t{1} << 30, true));
  fs::create_directories(dir / "unpack");
  auto unpacked = shared::java::unpack_archive(dir / "holes.tar.gz", "tar.gz", dir / "unpack");
  ASSERT_FALSE(unpacked);
  // The reason is looked for in the detailed text, so a failure for some other cause does not
  // count.
  EXPECT_NE(unpacked.error().detailed().find("sparse"), std::string::npos) << unpacked.error().detailed();
  EXPECT_FALSE(fs::exists(dir / "unpack" / "rt" / "lib" / "holes"));
}

TEST_F(JavaDownloadTest, UnpackedDirectoryNameComesFromTheAddress) {
  using shared::java::unpacked_dir_name;
  // The query and the fragment are cut off first, then the archive ending, and what is left of the
  // last path part is the name.
  EXPECT_EQ(unpacked_dir_name("https://h/a/zulu17.tar.gz?x=1#f", "tar.gz").value(), "zulu17");
  // Escapes are not decoded: the name keeps its "%20" as written.
  EXPECT_EQ(unpacked_dir_name("https://h/a/zulu%2017.zip", "zip").value(), "zulu%2017");
  // An address ending in a slash has no file name to take an ending from.
  EXPECT_TRUE(unpacked_dir_name("https://h/a/", "tar.gz").error().is(JavaDownloadError::NoFileExtensionInURL));
  EXPECT_TRUE(unpacked_dir_name("https://h/a/x.zip", "tar.gz").error().is(JavaDownloadError::NoFileExtensionInURL));
  EXPECT_FALSE(unpacked_dir_name("https://h/a/..tar.gz", "tar.gz"));  // would name the Java directory's parent
  EXPECT_FALSE(unpacked_dir_name("not a url", "zip"));
}

TEST_F(JavaDownloadTest, RefusedConnectionIsAConnectError) {
  // Built by hand because `download` points at the running server, while this needs an address
  // that refuses connections.
  shared::java::DownloadSettings settings{.metadata_url = test_support::refused_url("/meta"), .temp_root = dir.path()};
  auto result = rt.run(shared::java::download_java<std::string>(rt.context(), settings, "17", java_dir(), bar));
  ASSERT_FALSE(result);
  EXPECT_TRUE(shared::utils::is_connect_error(result.error())) << result.error().detailed();
}

// A service that stops answering ends the download by a limit instead of
// holding it until Cancel: the list and the detail record by the limit for
// small requests (as unreachable), the archive by the stall limit.
TEST_F(JavaDownloadTest, StalledRequestsEndByTheirLimits) {
  using namespace std::chrono_literals;
  const std::string archive = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
  struct Case {
    const char* what;
    std::function<void(DownloadEnv&)> setup;
    bool unreachable;
  };
  // The headers come at once and the body only after 5 seconds. That is far beyond the limits set
  // below, so a download without limits would succeed late and be caught by the ASSERT.
  const auto stall = [](std::string body) {
    return Reply::json(std::move(body)).with(test_support::Behaviour::StallAfterHeaders, 5s);
  };
  const std::vector<Case> cases = {
      {"the list", [&](DownloadEnv& t) { t.server.on("/meta/", stall(t.package("/files/rt.tar.gz", archive))); }, true},
      {"the detail record",
       [&](DownloadEnv& t) {
         t.serve_lists(t.package("/files/rt.tar.gz", archive));
         t.server.on("/meta/uuid-1", stall(R"({"package_uuid":"uuid-1","sha256_hash":")" + sha256_hex(archive) +
                                           R"(","size":)" + std::to_string(archive.size()) + "}"));
       },
       true},
      {"the archive",
       [&](DownloadEnv& t) {
         t.serve_lists(t.package("/files/rt.tar.gz", archive));
         // Half of the archive arrives before the pause, so the limit has to notice that data has
         // stopped and not merely that it never began.
         t.server.on_get("/files/rt.tar.gz",
                         Reply::bytes(archive).with(test_support::Behaviour::StallMidBody, 5s, archive.size() / 2));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadEnv env;
    c.setup(env);
    shared::java::DownloadSettings settings{.metadata_url = env.server.url("/meta/"), .temp_root = env.dir / "tmp"};
    // Both limits are shortened to 400 ms, well under the 5 second stall, so that the test ends
    // quickly.
    settings.limits.small_whole = 400ms;
    settings.limits.stall = 400ms;
    fs::create_directories(env.dir / "tmp");
    auto result =
        env.rt.run(shared::java::download_java<std::string>(env.rt.context(), settings, "17", env.java_dir(), env.bar));
    ASSERT_FALSE(result) << "the download waited for the stall to end";
    EXPECT_TRUE(result.error().is_timeout() || shared::utils::is_connect_error(result.error()))
        << result.error().detailed();
    // Tells the two kinds of timeout apart: for the list and the detail record it counts as being
    // unable to connect, for the archive it does not.
    EXPECT_EQ(shared::utils::is_connect_error(result.error()), c.unreachable) << result.error().detailed();
    EXPECT_FALSE(fs::exists(env.java_dir() / "17"));
  }
}

TEST_F(JavaDownloadTest, SomethingElseAtTheDownloadDirectoryFailsTheDownload) {
  std::string archive = make_archive("tar.gz", runtime_entries("rt", "17.0.1"));
  server.on_get("/files/rt.tar.gz", Reply::bytes(archive));
  serve_lists(package("/files/rt.tar.gz", archive));
  // A plain file has the name the download needs for its private directory, so the archive has
  // nowhere to go. The package and its record are valid, so nothing else stands in the way.
  write_file(dir / "tmp" / "temp_java_download", "a file");
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(java_dir() / "17"));
}

}  // namespace

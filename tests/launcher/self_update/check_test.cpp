// The update check and the download against a loopback update server.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <cerrno>
#include <chrono>

#include "build_version.hpp"
#include "config/build_config.hpp"
#include "runtime/runtime.hpp"
#include "support/launcher_process.hpp"
#include "support/test_server.hpp"
#include "launcher/self_update/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace update_test;
using test_support::Behaviour;
using test_support::Reply;
using update::DownloadStatus;
using update::UpdateStatus;

// Stands for the identifier of the running copy: check() passes it on, so a reply holding the same
// 40 characters means there is nothing to download. BodiesAreBounded also builds on its length
// when it pads the version file.
constexpr std::string_view kBuild = "0123456789abcdef0123456789abcdef01234567";
// Short, so that the silent-server cases end quickly.
constexpr auto kResponseLimit = 300ms;
// A byte every 50 ms: no pause near the limit, two seconds for the whole.
const Reply trickle = Reply::bytes(std::string(40, 't')).with(Behaviour::Trickle, 50ms, 1);

// A test puts replies on the server, takes a source() that points at them, changes the limits it
// cares about on that copy, and runs check() or download() to the end on the runtime. What came of
// it is then read from the status, the log, the bar and the update folder.
class UpdateServer : public ::testing::Test {
 protected:
  // The server's files live below /launcher, as on the real server.
  update::UpdateSource source() const {
    // The base ends in a slash on purpose or not, the result is the same: version_url strips
    // trailing slashes before it appends the file name, as UpdateAddresses shows.
    const std::string base = server.url("/launcher/");
    // Fields not named here keep their defaults. That includes signed_archives, which the
    // signature tests have to switch on themselves, and the limits for the whole request and for
    // the archive.
    return {.version_url = update::version_url(base),
            .update_url = update::update_url(base, update::LAUNCHER_FILE_NAME()),
            .response_limit = kResponseLimit,
            .temp_dir = temp_dir()};
  }
  // The path is copied into the callable, so a source stays usable without referring back to the
  // fixture.
  std::function<shared::Result<fs::path>()> temp_dir() const {
    return [dir = temp.path()] { return shared::Result<fs::path>(dir); };
  }
  // The files left in the update folder.
  std::vector<std::string> update_folder() const {
    // A folder that does not exist gives an end iterator and an error code instead of an
    // exception, so an empty list means either no folder or nothing in it. The order of directory
    // entries is unspecified; the tests compare with an empty list or a single name only.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp.path() / "launcher_update", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // Both paths have to match what source() builds from the base and the platform's file names,
  // otherwise the replies are registered where no request arrives.
  static constexpr std::string_view kVersionPath = "/launcher/version_linux.txt";
  static constexpr std::string_view kArchivePath = "/launcher/brelvix_launcher_linux.tar.gz";

  UpdateStatus check(update::UpdateSource s, bool just_updated = false) {
    return runtime.block_on(update::check_for_update(std::move(s), std::string(kBuild), just_updated));
  }
  // Hands over whatever bar the fixture holds at this moment, so a test that replaces the bar gets
  // a fresh recording for its next download.
  DownloadStatus download(update::UpdateSource s) { return runtime.block_on(update::download_update(std::move(s), bar)); }

  // Declared first and therefore destroyed last: the server, the folder and the bar go before the
  // runtime does.
  shared::runtime::Runtime runtime{2, 1};
  test_support::TempDir temp;
  test_support::TestServer server;
  std::shared_ptr<RecordingBar> bar = std::make_shared<RecordingBar>();
  // Collects over the whole test. Tests with several steps either count the messages so far and
  // look at the difference, or expect the running total.
  LogWatch log;
};

// Identifiers have no order: after trimming, the published text is either equal to the running one
// or it calls for a download. That holds for different letter case, an extra character and an
// empty file alike.
TEST_F(UpdateServer, ThePublishedIdentifierDecides) {
  struct Case {
    std::string name;
    Reply reply;
    UpdateStatus status;
  };
  // The blanks around the second identifier include multi-byte ones. Trimming only ASCII white
  // space would leave them in place, and the comparison would wrongly ask for a download.
  const std::vector<Case> cases = {
      {"same, with a line break", Reply::text(std::string(kBuild) + "\n"), UpdateStatus::UpToDate},
      {"same, with Unicode blanks", Reply::text("\xC2\xA0 " + std::string(kBuild) + "\t\xE3\x80\x80\r\n"),
       UpdateStatus::UpToDate},
      {"upper case", Reply::text("0123456789ABCDEF0123456789ABCDEF01234567"), UpdateStatus::NeedDownloading},
      {"empty", Reply::text(""), UpdateStatus::NeedDownloading},
      {"older", Reply::text("ffffffffffffffffffffffffffffffffffffffff\n"), UpdateStatus::NeedDownloading},
      {"longer", Reply::text(std::string(kBuild) + "0"), UpdateStatus::NeedDownloading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same path again replaces the reply before it, which is what lets one server
    // serve the whole table.
    server.on_get(std::string(kVersionPath), c.reply);
    EXPECT_EQ(check(source()), c.status);
  }
  // Neither outcome is an error, so after all the cases the log is still untouched.
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(UpdateServer, TheVersionTextIsDecodedLossilyAndTrimmed) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // a, b and c are hex digits. The bytes are one that UTF-8 does not allow and a three-byte
  // sequence cut off after two.
  server.on_get(std::string(kVersionPath), Reply::text(" \xFF" "abc\xE2\x82 \n"));
  auto version = runtime.block_on(update::fetch_new_version(source()));
  ASSERT_TRUE(version.has_value()) << version.error().detailed();
  // Each invalid run becomes one replacement character, so the two leftover bytes at the end give
  // one, not two. The outer blanks and the line break are gone.
  EXPECT_EQ(*version, "\xEF\xBF\xBD" "abc\xEF\xBF\xBD");
}

// The failures fall into two groups. A server that cannot be reached or does not finish in time is
// NoConnection and logs nothing; other failures are CheckFailed with one logged error.
TEST_F(UpdateServer, FailuresOfTheCheck) {
  struct Case {
    std::string name;
    // A function, not a finished source, because the reply must be registered when the case runs.
    // Registered while the table is built, the last reply would serve every case.
    std::function<update::UpdateSource()> setup;
    UpdateStatus status;
    std::string logged;  // empty: nothing logged
  };
  // The returned function runs after this call has ended, so it holds its own copy of the reply.
  auto serving = [this](Reply reply) {
    return [this, reply] {
      server.on_get(std::string(kVersionPath), reply);
      return source();
    };
  };
  // Status 523 counts as an unreachable server, unlike 404. The trickling body pauses only 50 ms
  // at a time, but its 40 bytes need about 2 s against a limit of 300 ms, so it ends as
  // NoConnection too.
  const std::vector<Case> cases = {
      {"404", serving(Reply::status_code(404, "no such file")), UpdateStatus::CheckFailed, "HTTP status 404"},
      {"523", serving(Reply::status_code(523)), UpdateStatus::NoConnection, ""},
      {"refused",
       [] {
         auto s = update::UpdateSource{.version_url = test_support::refused_url("/version_linux.txt")};
         return s;
       },
       UpdateStatus::NoConnection, ""},
      {"no response head", serving(Reply::text("x").with(Behaviour::DelayHead)), UpdateStatus::NoConnection, ""},
      {"body stalls", serving(Reply::misbehave(Behaviour::StallMidBody)), UpdateStatus::NoConnection, ""},
      {"body trickles", serving(trickle), UpdateStatus::NoConnection, ""},
      {"body broken off", serving(Reply::misbehave(Behaviour::CloseMidBody)), UpdateStatus::CheckFailed,
       "Error checking for updates:\n"},
      {"no update address", [] { return update::UpdateSource{}; }, UpdateStatus::CheckFailed,
       "Auto update URL not set"},
      {"plain HTTP elsewhere", [] { return update::UpdateSource{.version_url = "http://example.org/version.txt"}; },
       UpdateStatus::CheckFailed, "Update address is neither HTTPS nor loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log still holds the messages of earlier cases; this count is used below to cut them off.
    const auto before = log.messages().size();
    auto s = c.setup();
    // Set again here because the cases that build their own source do not go through source() and
    // would wait for the default limit.
    s.response_limit = kResponseLimit;
    EXPECT_EQ(check(s), c.status);
    auto messages = log.messages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
    if (c.logged.empty()) {
      // The text after the expectation is evaluated only when it fails, so front() is called only
      // on a list that has an element.
      EXPECT_TRUE(messages.empty()) << messages.front();
    } else {
      // Must be an ASSERT: the lines below index the first message. A failure here ends the test,
      // along with the cases still to come.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].starts_with("ERROR - Error checking for updates:\n")) << messages[0];
      EXPECT_NE(messages[0].find(c.logged), std::string::npos) << messages[0];
    }
  }
}

// The copy an update has just started asks nothing: the program that
// started it waits for its window, and a publishing slip cannot loop.
TEST_F(UpdateServer, ACopyJustInstalledByAnUpdateDoesNotCheckAgain) {
  // Differs from kBuild, so an ordinary check would ask for a download. The last line of the test
  // confirms that with the same reply.
  server.on_get(std::string(kVersionPath), Reply::text("ffffffffffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(check(source(), /*just_updated=*/true), UpdateStatus::UpToDate);
  // The answer came without asking the server; a check that asked and then ignored the reply would
  // leave a request here.
  EXPECT_TRUE(server.requests().empty());
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "INFO - This copy was installed by an update a moment ago: not checking for updates in this start");
  EXPECT_EQ(check(source(), false), UpdateStatus::NeedDownloading);
}

// A release that gave its place back (its program did not start) is not
// downloaded again while it is the one published; another identifier
// forgets it, and is installed as usual.
TEST_F(UpdateServer, AReleaseThatGaveItsPlaceBackIsNotInstalledAgainUntilAnotherIsPublished) {
  const std::string bad(40, 'b');
  // The record lies in the temporary folder itself, next to the update folder and not inside it.
  // It holds the bare identifier, while the server's reply ends in a line break, so the two match
  // only after trimming.
  const fs::path record = temp / "launcher_given_back";
  test_support::write_file(record, bad);
  server.on_get(std::string(kVersionPath), Reply::text(bad + "\n"));
  EXPECT_EQ(check(source()), UpdateStatus::UpToDate);
  // Asked twice because a check must not use up the record: the second start has to skip the
  // release just as the first did. Each check logs its own message, hence two.
  EXPECT_EQ(check(source()), UpdateStatus::UpToDate);
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("INFO - The published release " + bad + " gave its place back")) << messages[0];
  EXPECT_TRUE(fs::exists(record));

  // The download goes with the identifier the check saw published.
  auto published = std::make_shared<std::string>();
  server.on_get(std::string(kVersionPath), Reply::text(std::string(40, 'c')));
  // The optional last argument receives the identifier that was read, which the caller can see
  // through the shared string once the check is over.
  EXPECT_EQ(runtime.block_on(update::check_for_update(source(), std::string(kBuild), false, published)),
            UpdateStatus::NeedDownloading);
  EXPECT_EQ(*published, std::string(40, 'c'));
  EXPECT_FALSE(fs::exists(record));
  // With the record gone, the release once given back is treated like any other and offered again.
  server.on_get(std::string(kVersionPath), Reply::text(bad));
  EXPECT_EQ(check(source()), UpdateStatus::NeedDownloading);
}

// However slowly a server sends the small files, the check and the download
// end within the whole-request limit, as an unreachable server, so the
// window offers its way on to the launcher.
TEST_F(UpdateServer, TricklingSmallFilesCountAsAnUnreachableServer) {
  // A byte every 100 ms: never silent for the stall limit, whole after seconds.
  auto trickle = [](std::string body) {
    return Reply::bytes(std::move(body)).with(Behaviour::Trickle, std::chrono::milliseconds(100), 1);
  };
  auto s = source();
  // Raised far above the time the bodies take, so that only the limit for the whole request can
  // end them. At 100 ms a byte, the identifier needs about 4 s and the 64-byte signature about 6.4
  // s, both beyond 1 s.
  s.response_limit = 20s;
  s.request_limit = 1s;
  server.on_get(std::string(kVersionPath), trickle(std::string(kBuild)));
  // If the body were read to its end it would equal kBuild and give UpToDate, so this result shows
  // the request was cut short.
  EXPECT_EQ(check(s), UpdateStatus::NoConnection);

  s.signed_archives = true;
  // The archive arrives at once and only the signature is slow. The empty folder below therefore
  // shows that a complete archive is removed when its signature does not come.
  server.on_get(std::string(kArchivePath), Reply::bytes("archive"));
  server.on_get(std::string(kArchivePath) + ".sig", trickle(std::string(64, 's')));
  auto status = download(s);
  EXPECT_EQ(status.kind, DownloadStatus::NoConnection);
  EXPECT_TRUE(update_folder().empty()) << update_folder().front();
  EXPECT_TRUE(log.messages().empty()) << log.messages().front();
  EXPECT_EQ(update::REQUEST_LIMIT, 30s);
}

TEST_F(UpdateServer, DownloadsTheArchiveIntoAFileInTheUpdateFolderWithProgress) {
  const std::string archive(700 * 1024, 'a');
  server.on_get(std::string(kArchivePath), Reply::bytes(archive));
  auto status = download(source());
  ASSERT_EQ(status.kind, DownloadStatus::Downloaded);
  ASSERT_TRUE(status.package.has_value());
  EXPECT_EQ(status.package->archive, temp.path() / "launcher_update/brelvix_launcher_linux.tar.gz");
  EXPECT_EQ(test_support::read_file(status.package->archive), archive);
  // The exact list also shows that the .part file, under which the download is written, no longer
  // exists under that name.
  EXPECT_EQ(update_folder(), std::vector<std::string>{"brelvix_launcher_linux.tar.gz"});
  EXPECT_FALSE(status.package->signature.has_value());
  // The length is 700 * 1024 = 716800. The expected list has one inc for the whole body; the
  // position carries the number of bytes.
  EXPECT_EQ(bar->calls(), (std::vector<std::string>{"length 716800", "message DownloadingUpdate", "inc", "finish"}));
  EXPECT_EQ(bar->position(), archive.size());
  // One request in all: with signed_archives off, no signature is asked for.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, kArchivePath);
}

TEST_F(UpdateServer, ABodyWithoutAnnouncedLengthSetsTheLengthToZero) {
  // A chunked reply carries no Content-Length, so the total is unknown until the body ends. The
  // position still counts the bytes.
  server.on_get(std::string(kArchivePath), Reply::chunked(std::string(100000, 'b'), 4096));
  auto status = download(source());
  ASSERT_EQ(status.kind, DownloadStatus::Downloaded);
  EXPECT_EQ(bar->calls(), (std::vector<std::string>{"length 0", "message DownloadingUpdate", "inc", "finish"}));
  EXPECT_EQ(bar->position(), 100000u);
}

TEST_F(UpdateServer, FailuresOfTheDownload) {
  struct Case {
    std::string name;
    std::function<update::UpdateSource()> setup;
    DownloadStatus::Kind status;
    bool logged;
  };
  auto serving = [this](Reply reply) {
    return [this, reply] {
      server.on_get(std::string(kArchivePath), reply);
      return source();
    };
  };
  const std::vector<Case> cases = {
      {"body broken off", serving(Reply::misbehave(Behaviour::CloseMidBody)), DownloadStatus::DownloadFailed, true},
      {"404", serving(Reply::status_code(404)), DownloadStatus::DownloadFailed, true},
      {"refused", [] { return update::UpdateSource{.update_url = test_support::refused_url("/a.tar.gz")}; },
       DownloadStatus::NoConnection, false},
      {"body stalls", serving(Reply::misbehave(Behaviour::StallMidBody)), DownloadStatus::NoConnection, false},
      {"body trickles", serving(trickle), DownloadStatus::NoConnection, false},
      {"no update address", [] { return update::UpdateSource{}; }, DownloadStatus::DownloadFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bar for each case, since the calls of an earlier one would otherwise stay in the
    // list searched for "finish".
    bar = std::make_shared<RecordingBar>();
    const auto before = log.messages().size();
    auto s = c.setup();
    s.response_limit = kResponseLimit;
    auto status = download(s);
    EXPECT_EQ(status.kind, c.status);
    EXPECT_FALSE(status.package.has_value());
    // A download that stops part-way leaves the bar where it was.
    auto calls = bar->calls();
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "finish") == calls.end());
    const auto messages = log.messages();
    ASSERT_EQ(messages.size() - before, c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(messages.back().starts_with("ERROR - Unknown error downloading update:\n")) << messages.back();
    }
  }
}

// Two launchers of one install (two data folders) updating at once: the
// second does not write into the first's download, and a download whose
// file cannot be given its name says why.
TEST_F(UpdateServer, ADownloadHasItsFolderToItself) {
  const std::string archive(64 * 1024, 'a');
  // Something in the archive's place that a file cannot replace.
  server.on_get(std::string(kArchivePath), Reply::bytes(archive));
  // A folder with something in it, under the archive's final name. The body arrives in full, and
  // the failure comes only when the finished file is to take that name.
  const fs::path in_the_way = temp.path() / "launcher_update/brelvix_launcher_linux.tar.gz/in_the_way";
  fs::create_directories(in_the_way);
  auto blocked = download(source());
  EXPECT_EQ(blocked.kind, DownloadStatus::DownloadFailed);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_NE(log.messages().back().find("Is a directory"), std::string::npos) << log.messages().back();
  // The message must carry the error of the failed step; an error code of zero would be printed as
  // "Success".
  EXPECT_EQ(log.messages().back().find("Success"), std::string::npos) << log.messages().back();
  fs::remove_all(in_the_way.parent_path());

  // The first download stops half-way (until the server stops).
  server.on_get(std::string(kArchivePath), Reply::bytes(archive).with(Behaviour::StallMidBody, 0ms, 1000));
  auto slow = source();
  // Long enough that the stalled download is still running, and still holds the folder, while the
  // second one is tried.
  slow.response_limit = 60s;
  // Started without waiting, unlike download(), which would block this thread until the end. The
  // future is collected after the server has stopped.
  auto first = asio::co_spawn(asio::make_strand(runtime.executor()), update::download_update(slow, bar),
                              asio::use_future);
  const fs::path part = temp.path() / "launcher_update/brelvix_launcher_linux.tar.gz.part";
  // Until the file exists, file_size reports the error through ec and returns the largest value,
  // which is not 1000, so the wait simply goes on.
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == 1000;
  })) << "the first download never wrote its first piece";

  // Different content of the same size: if the second download wrote into the first's file, its
  // letters would show up there.
  server.on_get(std::string(kArchivePath), Reply::bytes(std::string(archive.size(), 'b')));
  const auto before = log.messages().size();
  auto second = download(source());
  EXPECT_EQ(second.kind, DownloadStatus::DownloadFailed);
  ASSERT_EQ(log.messages().size() - before, 1u);
  EXPECT_NE(log.messages().back().find("Another launcher is updating from"), std::string::npos) << log.messages().back();
  EXPECT_EQ(test_support::read_file(part), archive.substr(0, 1000)) << "the second download wrote into the first's file";
  // Must come before first.get(): stopping the server breaks off the stalled body, which could
  // otherwise keep get() waiting for up to 60 s.
  server.stop();
  EXPECT_NE(first.get().kind, DownloadStatus::Downloaded);
}

TEST_F(UpdateServer, SignedArchivesComeWithTheirSignature) {
  auto s = source();
  s.signed_archives = true;
  server.on_get(std::string(kArchivePath), Reply::bytes("archive"));
  server.on_get(std::string(kArchivePath) + ".sig", Reply::bytes("signature"));
  auto status = download(s);
  ASSERT_EQ(status.kind, DownloadStatus::Downloaded);
  EXPECT_EQ(test_support::read_file(status.package->archive), "archive");
  ASSERT_TRUE(status.package->signature.has_value());
  EXPECT_EQ(text_of(*status.package->signature), "signature");

  // Without its signature the download has failed.
  server.on_status(std::string(kArchivePath) + ".sig", 404);
  // The archive itself is still served, so the missing signature alone makes the download fail.
  EXPECT_EQ(download(s).kind, DownloadStatus::DownloadFailed);
}

// Nothing the server sends grows the process without a bound: the version
// file is read up to 4 KiB, the archive up to its limit, and what came of
// a refused archive is removed.
TEST_F(UpdateServer, BodiesAreBounded) {
  // 40 characters and 4056 blanks make exactly 4096 bytes, the largest version file accepted.
  // Trimming then leaves kBuild.
  const std::string padded = std::string(kBuild) + std::string(4096 - kBuild.size(), ' ');
  server.on_get(std::string(kVersionPath), Reply::text(padded));
  EXPECT_EQ(check(source()), UpdateStatus::UpToDate);
  // One blank more, 4097 bytes, and sent in chunks without an announced length, so the limit has
  // to be applied to the bytes as they are read.
  server.on_get(std::string(kVersionPath), Reply::chunked(padded + " ", 1000));
  EXPECT_EQ(check(source()), UpdateStatus::CheckFailed);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find("The version file from url"), std::string::npos) << log.messages()[0];
  EXPECT_NE(log.messages()[0].find("is larger than 4096 bytes"), std::string::npos) << log.messages()[0];

  // The signature, as large as its limit and a byte more.
  auto signed_source = source();
  signed_source.signed_archives = true;
  server.on_get(std::string(kArchivePath), Reply::bytes("archive"));
  server.on_get(std::string(kArchivePath) + ".sig", Reply::bytes(std::string(update::SIGNATURE_LIMIT, 's')));
  EXPECT_EQ(download(signed_source).kind, DownloadStatus::Downloaded);
  // Clears away the accepted archive, so that the check for an empty folder below speaks only of
  // the refused download.
  fs::remove_all(temp.path() / "launcher_update");
  server.on_get(std::string(kArchivePath) + ".sig", Reply::chunked(std::string(update::SIGNATURE_LIMIT + 1, 's'), 1000));
  EXPECT_EQ(download(signed_source).kind, DownloadStatus::DownloadFailed);
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_NE(log.messages()[1].find("The update signature from url"), std::string::npos) << log.messages()[1];
  EXPECT_NE(log.messages()[1].find("is larger than 4096 bytes"), std::string::npos) << log.messages()[1];
  EXPECT_TRUE(update_folder().empty()) << update_folder().front();

  EXPECT_EQ(update::ARCHIVE_LIMIT, 1u << 30);
  const std::string big(3 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"announced", Reply::bytes(big)},
      {"not announced", Reply::chunked(big, 64 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bar = std::make_shared<RecordingBar>();
    server.on_get(std::string(kArchivePath), c.reply);
    auto s = source();
    // 1048576 bytes against a body of 3 MiB. One case can be refused by its announced length, the
    // other only by counting what arrives.
    s.archive_limit = 1024 * 1024;
    s.response_limit = 10s;  // no stall here, however slow the build
    const auto before = log.messages().size();
    auto status = download(s);
    EXPECT_EQ(status.kind, DownloadStatus::DownloadFailed);
    ASSERT_EQ(log.messages().size(), before + 1);
    EXPECT_NE(log.messages().back().find("is larger than 1048576 bytes"), std::string::npos) << log.messages().back();
    // Bytes past the limit are not reported as progress either.
    EXPECT_LE(bar->position(), 1024u * 1024u);
    EXPECT_TRUE(update_folder().empty()) << update_folder().front();
  }

  // An announced length past the limit fails before a byte is read: this
  // server sends its first bytes and then holds the rest back.
  bar = std::make_shared<RecordingBar>();
  server.on_get(std::string(kArchivePath), Reply::bytes(big).with(Behaviour::StallMidBody, {}, 100));
  auto s = source();
  s.archive_limit = 1024 * 1024;
  // A download that went on to read would take the 100 bytes sent and then wait up to a minute,
  // ending as a stalled server. The position of 0 below shows that the announced length decided.
  s.response_limit = 60s;
  const auto before = log.messages().size();
  EXPECT_EQ(download(s).kind, DownloadStatus::DownloadFailed);
  ASSERT_EQ(log.messages().size(), before + 1);
  EXPECT_NE(log.messages().back().find("is larger than 1048576 bytes"), std::string::npos) << log.messages().back();
  EXPECT_EQ(bar->position(), 0u);
  EXPECT_TRUE(update_folder().empty()) << update_folder().front();
}

TEST(UpdateAddresses, FromTheBaseAndThePlatform) {
  EXPECT_EQ(update::LAUNCHER_FILE_NAME(), "brelvix_launcher_linux.tar.gz");
  EXPECT_EQ(update::version_url("https://h.example/launcher"), "https://h.example/launcher/version_linux.txt");
  EXPECT_EQ(update::version_url("https://h.example/launcher//"), "https://h.example/launcher/version_linux.txt");
  EXPECT_EQ(update::update_url("https://h.example/launcher", "f.tar.gz"), "https://h.example/launcher/f.tar.gz");
  EXPECT_EQ(update::version_url(""), std::nullopt);
  EXPECT_EQ(update::update_url("", "f.tar.gz"), std::nullopt);
  // The build's own, from its settings.
  EXPECT_EQ(update::VERSION_URL(), update::version_url(launcher::build_config::update_base_url));
  EXPECT_EQ(update::UPDATE_URL(), update::update_url(launcher::build_config::update_base_url,
                                                     "brelvix_launcher_linux.tar.gz"));
  EXPECT_EQ(launcher::build_config::version.size(), 40u);
}

TEST(UpdateAddresses, OnlyHttpsOrLoopback) {
  const std::pair<std::string, bool> cases[] = {
      {"https://updates.example.org/launcher/version_linux.txt", true},
      {"HTTPS://updates.example.org/x", true},
      {"http://127.0.0.1:4000/launcher/version_linux.txt", true},
      {"http://127.9.8.7/x", true},
      {"http://localhost:80/x", true},
      {"http://[::1]:8080/x", true},
      {"http://updates.example.org/x", false},
      {"http://127.0.0.1.example.org/x", false},
      {"http://127.0.0.1@example.org/x", false},
      {"https://user@example.org/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.256/x", false},
      {"http://127.0.0.1:x/", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"https:///x", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    auto checked = update::check_update_address(url);
    EXPECT_EQ(checked.has_value(), allowed);
    if (!checked) {
      EXPECT_TRUE(checked.error().is(update::UpdateError::InsecureUrl));
    }
  }
}

TEST(UpdateErrors, TheReadOnlyRule) {
  using shared::Error;
  // The rule goes by the system error code: EACCES, EPERM and EXDEV count, even below added
  // context. EROFS does not, despite its meaning, and neither does a plain text that merely reads
  // like a permission error.
  const std::pair<Error, bool> cases[] = {
      {Error::system(EACCES), true},
      {Error::system(EPERM, "/Applications/x.app"), true},
      {Error::system(EXDEV), true},
      {Error::system(EACCES).context("Failed to move").context("outer"), true},
      {Error::system(EROFS), false},
      {Error::system(ENOENT), false},
      {Error::text("Permission denied (os error 13)"), false},
      {Error::module(update::UpdateError::AutoUpdateUrlNotSet), false},
  };
  for (const auto& [error, read_only] : cases) {
    SCOPED_TRACE(error.detailed());
    EXPECT_EQ(update::is_read_only_error(error), read_only);
  }
  EXPECT_EQ(Error::module(update::UpdateError::AutoUpdateUrlNotSet).to_string(), "Auto update URL not set");
}

}  // namespace

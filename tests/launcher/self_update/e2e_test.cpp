// The real start-up update, end to end: an installed copy of this build's
// program asks the demo server, which offers a signed archive of a newer
// build (a copy of the program with another identifier); the program
// downloads it, swaps it in and starts it, and the new program goes on to
// its main window without updating again. Archives that were tampered with,
// come without a signature or were signed by another key are refused, and a
// new program that cannot be started gives its place back to the old one.
// An updater killed at any rename of the swap leaves a program that starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_version.hpp"
#include "config/build_config.hpp"
#include "platform/process.hpp"
#include "support/demo_server.hpp"
#include "support/held_display.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"
#include "launcher/self_update/fixture.hpp"

namespace {

#ifdef BRELVIX_DEMO_SERVER_EXE

using namespace std::chrono_literals;
using namespace update_test;
using test_support::LauncherProcess;
using test_support::read_file;

constexpr std::string_view kNewer = "1111111111111111111111111111111111111111";
constexpr std::string_view kPublishedElse = "2222222222222222222222222222222222222222";

// Processes other than `except` running the executable at `path`.
std::vector<pid_t> processes_running(const fs::path& path, pid_t except) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const auto exe = fs::read_symlink(it->path() / "exe", link_ec);
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!link_ec && exe == path && pid != except) pids.push_back(pid);
  }
  return pids;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// How the swap is tried when its updater is killed at each rename: a
// release that starts or one that cannot, in a fresh work folder or in one
// that holds the mark a good earlier update left.
struct KillSetup {
  bool release_starts = true;
  bool after_an_earlier_update = false;
};

class UpdateEndToEndOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/test)";
    // The program as installed (without its debug information, to keep the archive small).
    fs::create_directories(executable.parent_path());
    auto stripped = shared::platform::run_captured(
        {.program = "strip", .args = {"-o", executable.string(), BRELVIX_LAUNCHER_EXE},
         .stdout_to = shared::platform::Stream::Pipe, .stderr_to = shared::platform::Stream::Pipe},
        60s);
    ASSERT_TRUE(stripped && stripped->status.success()) << (stripped ? stripped->stderr_text : "");
    original = read_file(executable);
    ASSERT_NE(original.find(build_config::version), std::string::npos);
  }

  // Whatever still runs the installed program when a case failed half-way.
  void TearDown() override {
    for (pid_t pid : processes_running(executable, -1)) ::kill(pid, SIGKILL);
  }

  // The installed program with every copy of its identifier replaced by `id`.
  std::string program_of(std::string_view id) const {
    std::string bytes = original;
    for (auto at = bytes.find(build_config::version); at != std::string::npos;
         at = bytes.find(build_config::version, at)) {
      bytes.replace(at, id.size(), id);
    }
    return bytes;
  }
  // A release archive whose update.app holds `program`, as a file for the demo server.
  fs::path offer(const std::string& program, std::vector<Entry> more = {}) {
    const fs::path path = root / "offer.tar.gz";
    std::vector<Entry> entries = {directory("update.app"), directory("update.app/Contents"),
                                  directory("update.app/Contents/MacOS"),
                                  file("update.app/Contents/MacOS/brelvix_launcher", program, 0755)};
    entries.insert(entries.end(), more.begin(), more.end());
    const Bytes archive = make_tar_gz(entries);
    test_support::write_file(path, text_of(archive));
    return path;
  }

  // Starts the demo server with `args` and the installed program with the update step on.
  void start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    server.emplace(root / "demo.log", std::move(args));
    ASSERT_TRUE(server->ready()) << server->error();
    env["BRELVIX_SKIP_UPDATE"] = "<unset>";
    launcher.emplace(home.path(), std::vector<std::string>{}, std::move(env), executable);
  }
  // Another start of the installed program, as the player makes it.
  std::unique_ptr<LauncherProcess> start_again() {
    return std::make_unique<LauncherProcess>(home.path(), std::vector<std::string>{},
                                             std::map<std::string, std::string>{{"BRELVIX_SKIP_UPDATE", "<unset>"}},
                                             executable);
  }
  // The old program has swapped the bundles and started the new copy, which
  // now hangs connecting to `display`, before its window.
  pid_t new_copy_hung_before_its_window(test_support::HeldDisplay& display) {
    EXPECT_TRUE(test_support::eventually([&] { return display.waiting() == 1; }, 60s)) << "the old program never connected";
    display.pass_waiting();
    std::vector<pid_t> copies;
    EXPECT_TRUE(test_support::eventually([&] {
      copies = processes_running(executable, launcher->pid());
      return copies.size() == 1 && display.waiting() == 1;
    }, 90s)) << "no new copy waits for its window";
    return copies.empty() ? -1 : copies[0];
  }
  // The program that took over from the one started, with a window of its own.
  pid_t successor() {
    std::vector<pid_t> others;
    EXPECT_TRUE(test_support::eventually([&] {
      others = processes_running(executable, launcher->pid());
      return !launcher->running() && others.size() == 1 && test_support::visible_window(others[0]).has_value();
    }, 30s)) << "processes running the installed program: " << others.size();
    return others.empty() ? -1 : others[0];
  }
  // Ends `pid` (a successor) with Ctrl-C and the first program with it; what both wrote.
  std::string end(pid_t pid) {
    if (pid > 0) {
      ::kill(pid, SIGINT);
      EXPECT_TRUE(test_support::eventually([&] { return processes_running(executable, -1).empty(); }, 20s));
    }
    return launcher->wait().stderr_text;
  }
  void killed_at_each_rename_of_the_swap(KillSetup setup);

  // The update's working folder, beside the installed bundle.
  fs::path work() const { return root / "install/.Brelvix Launcher.app.update"; }
  fs::path backup() const { return work() / "launcher_backup"; }
  fs::path given_back() const { return work() / "launcher_given_back"; }

  test_support::TempDir root;
  test_support::TempDir home;
  fs::path executable = root / "install/Brelvix Launcher.app/Contents/MacOS/brelvix_launcher";
  std::string original;
  std::optional<test_support::DemoServer> server;
  std::optional<LauncherProcess> launcher;
};

TEST_F(UpdateEndToEndOnDisplay, TheProgramInstallsTheNewerBuildAndStartsIt) {
  const std::string newer = program_of(kNewer);
  start({"--update-archive", offer(newer).string(), "--update-version", std::string(kNewer)});

  ASSERT_TRUE(launcher->wait_for_stderr("The new launcher has started: removed the previous one", 60s));
  const pid_t next = successor();
  EXPECT_TRUE(read_file(executable) == newer) << "the installed program is not the newer build";
  EXPECT_FALSE(fs::exists(backup()));
  test_support::screenshot_window(next, "update_e2e_updated.png");
  const std::string log = end(next);
  // One download; the new program found itself up to date.
  const std::string served = server->log();
  EXPECT_EQ(count(served, "GET /brelvix_launcher_linux.tar.gz 200"), 1u) << served;
  EXPECT_EQ(count(served, "GET /brelvix_launcher_linux.tar.gz.sig 200"), 1u) << served;
  // The new program asked nothing: it was installed a moment ago.
  EXPECT_EQ(count(served, "GET /version_linux.txt 200"), 1u) << served;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(UpdateEndToEndOnDisplay, ANewBuildThatIsNotThePublishedOneDoesNotUpdateAgain) {
  // The server publishes an identifier no archive has (a publishing slip).
  start({"--update-archive", offer(program_of(kNewer)).string(), "--update-version", std::string(kPublishedElse)});

  ASSERT_TRUE(launcher->wait_for_stderr("not checking for updates in this start", 60s));
  ASSERT_TRUE(launcher->wait_for_stderr("The new launcher has started", 20s));
  const pid_t next = successor();
  EXPECT_NE(read_file(executable).find(kNewer), std::string::npos);
  end(next);
  const std::string served = server->log();
  EXPECT_EQ(count(served, "GET /brelvix_launcher_linux.tar.gz 200"), 1u) << served;
  EXPECT_EQ(count(served, "GET /version_linux.txt 200"), 1u) << served;
}

TEST_F(UpdateEndToEndOnDisplay, ArchivesNotSignedByTheBuildsKeyAreRefused) {
  const fs::path other_key = root / "other.pem";
  TestKey other;
  test_support::write_file(other_key, other.private_pem());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"tampered with", {"--update-tamper"}, "Error replacing launcher:\nThe update signature is not one of this archive"},
      {"no signature", {"--update-unsigned"}, "Unknown error downloading update:\n"},
      {"signed by another key", {"--update-signing-key", other_key.string()},
       "Error replacing launcher:\nThe update signature is not one of this archive"},
      // An older signed release pushed again under a new identifier.
      {"signed as another release", {"--update-signed-version", std::string(kPublishedElse)},
       "Error replacing launcher:\nThe update signature is not one of this archive as release \"" +
           std::string(kNewer) + "\""},
  };
  const fs::path archive = offer(program_of(kNewer));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--update-archive", archive.string(), "--update-version", std::string(kNewer)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    start(args);
    ASSERT_TRUE(launcher->wait_for_stderr(c.logged, 60s));
    // The old program goes on: its window offers the way to the launcher.
    EXPECT_TRUE(test_support::eventually([&] { return test_support::visible_window(launcher->pid()).has_value(); }));
    EXPECT_TRUE(launcher->running());
    EXPECT_TRUE(read_file(executable) == original) << "the installed program changed";
    EXPECT_FALSE(fs::exists(backup())) << "a refused update left a backup folder";
    if (c.name == "tampered with") test_support::screenshot_window(launcher->pid(), "update_e2e_refused.png");
    launcher->send_signal(SIGINT);
    EXPECT_EQ(launcher->wait().status, 0);
    EXPECT_EQ(count(server->log(), "GET /version_linux.txt 200"), 1u) << server->log();
    launcher.reset();
    server.reset();
  }
}

TEST_F(UpdateEndToEndOnDisplay, ANewProgramThatCannotBeStartedGivesThePlaceBackToTheOldOne) {
  // A release whose executable is damaged: it cannot be started at all.
  std::string damaged = program_of(kNewer);
  damaged.replace(1, 3, "XXX");  // no ELF header any more
  start({"--update-archive", offer(damaged).string(), "--update-version", std::string(kNewer)});

  ASSERT_TRUE(launcher->wait_for_stderr("Failed to start the new launcher; putting the old one back", 60s));
  // The old program, started again, does not fetch the same release again.
  ASSERT_TRUE(launcher->wait_for_stderr("not checking for updates in this start", 30s));
  const pid_t next = successor();
  EXPECT_TRUE(read_file(executable) == original) << "the installed program is not the old one";
  end(next);
  EXPECT_EQ(count(server->log(), "GET /brelvix_launcher_linux.tar.gz 200"), 1u) << server->log();
}

// A release counts as started only once its program has reached its main
// window: one that dies before (writing nothing, or in the middle of its
// start-up, as a build that crashes creating its window) gives its place
// back to the old program, which is started again and reaches its window.
TEST_F(UpdateEndToEndOnDisplay, ANewProgramThatDiesInItsStartGivesThePlaceBackToTheOldOne) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<Entry> more;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"dies writing nothing", "#!/bin/sh\nexit 3\n", {}, "ended with status 3 before it started"},
      // The newer build itself, run without a display: it gets as far as its
      // update window, which cannot be made.
      {"dies during its start-up",
       "#!/bin/sh\nexec env -u DISPLAY \"$(dirname \"$0\")/brelvix_launcher.real\" \"$@\"\n",
       {file("update.app/Contents/MacOS/brelvix_launcher.real", program_of(kNewer), 0755)},
       "before it started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({"--update-archive", offer(c.program, c.more).string(), "--update-version", std::string(kNewer)});
    ASSERT_TRUE(launcher->wait_for_stderr("Failed to start the new launcher; putting the old one back", 90s));
    EXPECT_TRUE(launcher->wait_for_stderr(c.logged, 5s));
    ASSERT_TRUE(launcher->wait_for_stderr("not checking for updates in this start", 30s));
    const pid_t next = successor();
    EXPECT_TRUE(read_file(executable) == original) << "the installed program is not the old one";
    EXPECT_FALSE(fs::exists(backup()));
    end(next);
    EXPECT_EQ(count(server->log(), "GET /brelvix_launcher_linux.tar.gz 200"), 1u) << server->log();
    // The release is noted as one that gave its place back (the next case
    // offers the same identifier again, so the note goes).
    EXPECT_TRUE(fs::exists(given_back()));
    fs::remove(given_back());
    launcher.reset();
    server.reset();
  }
}

// An updater of an earlier build installs this one. It records the release
// and swaps the bundles as every build does, then starts the new copy marked
// as just updated but names no folder to it, and waits for its mark where
// its build keeps the update's records: the launcher's temporary folder (the
// builds before the folder beside the bundle), or beside the bundle (the
// builds since, up to this one); the earlier build ends a copy whose mark
// does not come. The copy marks its start there and removes the old build,
// which is not put back.
TEST_F(UpdateEndToEndOnDisplay, AnUpdaterOfAnEarlierBuildInstallsThisOne) {
  struct Case {
    std::string name;
    fs::path records;
  };
  const std::vector<Case> cases = {
      {"records in the temporary folder", home / ".cache/brelvix_launcher"},
      {"records beside the bundle", work()},
  };
  const std::string newer = program_of(kNewer);
  const fs::path archive = offer(newer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mark = c.records / "launcher_started";
    std::optional<LauncherProcess> copy;
    auto options = update::default_replace_options([&] { return shared::Result<fs::path>(c.records); }, {}, "");
    options.current_executable = [&] { return shared::Result<fs::path>(executable); };
    options.exit_program = [] {};
    // The earlier build's start of the new copy: its mark or its end (a copy
    // that logs that it cannot finish its start will not mark it).
    options.relaunch = [&](const fs::path& exe, const std::vector<std::string>& args,
                           const std::vector<int>&) -> shared::Result<void> {
      std::error_code ec;
      fs::remove(mark, ec);
      copy.emplace(home.path(), args,
                   std::map<std::string, std::string>{{"BRELVIX_SKIP_UPDATE", "<unset>"}, {"BRELVIX_JUST_UPDATED", "1"}},
                   exe);
      bool gone = false;
      if (!test_support::eventually([&] {
            gone = copy->wait_for_stderr("Failed to finish the start", 0ms) || !copy->running();
            return fs::exists(mark) || gone;
          }, 120s)) {
        return shared::fail_text("The new launcher did not reach its window");
      }
      if (!fs::exists(mark)) {
        return shared::fail_text("The new launcher did not mark its start where it was waited for; it wrote:\n" +
                                 copy->wait(5s).stderr_text);
      }
      return {};
    };
    const fs::path downloaded = c.records / "launcher_update/brelvix_launcher_linux.tar.gz";
    fs::create_directories(downloaded.parent_path());
    fs::copy_file(archive, downloaded, fs::copy_options::overwrite_existing);

    auto replaced = update::replace_launcher({downloaded, std::nullopt, std::string(kNewer)}, options);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().detailed();
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->wait_for_stderr("The new launcher has started: removed the previous one kept in", 30s));
    EXPECT_EQ(read_file(mark), kNewer);
    EXPECT_FALSE(fs::exists(c.records / "launcher_backup")) << "the old build is still kept";
    EXPECT_TRUE(read_file(executable) == newer) << "the installed program is not the newer build";
    EXPECT_TRUE(test_support::eventually([&] { return test_support::visible_window(copy->pid()).has_value(); }, 30s));
    copy->send_signal(SIGINT);
    const auto run = copy->wait();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderr_text.find("ERROR"), std::string::npos) << run.stderr_text;
    // The earlier build as installed again, for the next case.
    copy.reset();
    fs::remove_all(c.records);
    test_support::write_file(executable, original);
    fs::permissions(executable, fs::perms(0755));
  }
}

// A second start while the new copy is on its way to its window (the claim
// passed to it without a gap) waits for that window and raises it: nothing
// is downloaded again, and the update stays.
TEST_F(UpdateEndToEndOnDisplay, ASecondStartDuringTheSwapWaitsForTheNewWindow) {
  test_support::HeldDisplay display;
  ASSERT_TRUE(display.ready());
  display.hold();
  const std::string newer = program_of(kNewer);
  start({"--update-archive", offer(newer).string(), "--update-version", std::string(kNewer)}, display.environment());
  const pid_t copy = new_copy_hung_before_its_window(display);
  ASSERT_GT(copy, 0);
  EXPECT_TRUE(read_file(executable) == newer);

  auto second = start_again();
  ASSERT_TRUE(second->wait_for_stderr("has not reached its window yet: waiting for it", 60s));
  EXPECT_TRUE(second->running());
  display.release();
  const auto second_run = second->wait(60s);
  EXPECT_EQ(second_run.status, 0);
  EXPECT_NE(second_run.stderr_text.find("asked it to show its window"), std::string::npos) << second_run.stderr_text;
  ASSERT_TRUE(launcher->wait_for_stderr("The new launcher has started: removed the previous one", 60s));
  EXPECT_TRUE(test_support::eventually([&] { return test_support::visible_window(copy).has_value(); }, 30s));
  EXPECT_TRUE(read_file(executable) == newer) << "the update was undone";
  EXPECT_FALSE(fs::exists(backup()));
  const std::string log = end(copy);
  EXPECT_EQ(count(server->log(), "GET /brelvix_launcher_linux.tar.gz 200"), 1u) << server->log();
  EXPECT_EQ(log.find("Error downloading update"), std::string::npos) << log;
}

// The old program is gone (force-quit while it waited) and the new copy
// hangs before its window, holding the claim: the next start waits for it,
// ends it once it has had the start limit, puts the old bundle back and
// starts it; a start after that does not install the release again while it
// is the one published.
TEST_F(UpdateEndToEndOnDisplay, ACopyHungBeforeItsWindowIsEndedByTheNextStart) {
  test_support::HeldDisplay display;
  ASSERT_TRUE(display.ready());
  display.hold();
  start({"--update-archive", offer(program_of(kNewer)).string(), "--update-version", std::string(kNewer)},
        display.environment());
  const pid_t hung = new_copy_hung_before_its_window(display);
  ASSERT_GT(hung, 0);
  launcher->send_signal(SIGKILL);

  auto second = start_again();
  ASSERT_TRUE(second->wait_for_stderr("has not reached its window yet: waiting for it", 60s));
  ASSERT_TRUE(second->wait_for_stderr("has not reached its window within 60 s: ending it", 120s));
  ASSERT_TRUE(second->wait_for_stderr("putting the previous one back", 30s));
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(hung) / "exe"); }));
  std::vector<pid_t> others;
  ASSERT_TRUE(test_support::eventually([&] {
    others = processes_running(executable, second->pid());
    return !second->running() && others.size() == 1 && test_support::visible_window(others[0]).has_value();
  }, 60s)) << "no old program with a window";
  EXPECT_TRUE(read_file(executable) == original) << "the installed program is not the old one";
  EXPECT_FALSE(fs::exists(backup()));
  ::kill(others[0], SIGINT);
  EXPECT_TRUE(test_support::eventually([&] { return processes_running(executable, -1).empty(); }, 20s));

  // The release that gave its place back is not fetched again.
  auto third = start_again();
  ASSERT_TRUE(third->wait_for_stderr("gave its place back at its last start: not installing it again", 60s));
  EXPECT_TRUE(test_support::eventually([&] { return test_support::visible_window(third->pid()).has_value(); }, 30s));
  third->send_signal(SIGINT);
  EXPECT_EQ(third->wait().status, 0);
  EXPECT_EQ(count(server->log(), "GET /brelvix_launcher_linux.tar.gz 200"), 1u) << server->log();
  EXPECT_TRUE(read_file(executable) == original);
}


// An install folder on a file system of its own (a games disk, /opt apart
// from /home; here a tmpfs), the cache on the home's disk: the update works
// beside the installed bundle, so it swaps and starts the new build.
TEST_F(UpdateEndToEndOnDisplay, AnInstallOnAnotherFileSystemThanTheCacheUpdates) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root: the install on another file system is not tried";
  const fs::path install = root / "install";
  auto mounted = shared::platform::run_captured({.program = "mount", .args = {"-t", "tmpfs", "-o", "size=512m", "tmpfs",
                                                                              install.string()},
                                                 .stdout_to = shared::platform::Stream::Pipe,
                                                 .stderr_to = shared::platform::Stream::Pipe},
                                                30s);
  if (!mounted || !mounted->status.success()) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << (mounted ? mounted->stderr_text : "");
  }
  struct Unmount {
    fs::path at;
    ~Unmount() {
      (void)shared::platform::run_captured({.program = "umount", .args = {"-l", at.string()},
                                            .stdout_to = shared::platform::Stream::Null,
                                            .stderr_to = shared::platform::Stream::Null},
                                           30s);
    }
  } unmount{install};
  fs::create_directories(executable.parent_path());
  test_support::write_file(executable, original);
  fs::permissions(executable, fs::perms(0755));
  const std::string newer = program_of(kNewer);
  start({"--update-archive", offer(newer).string(), "--update-version", std::string(kNewer)});

  ASSERT_TRUE(launcher->wait_for_stderr("The new launcher has started: removed the previous one", 60s));
  const pid_t next = successor();
  EXPECT_TRUE(read_file(executable) == newer) << "the installed program is not the newer build";
  const std::string log = end(next);
  EXPECT_EQ(log.find("read-only"), std::string::npos) << log;
}

// Whether a process holds `path` open.
bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == path) return true;
  }
  return false;
}

// A good release whose main window hangs (its account store is a FIFO that
// never ends), its updater gone after its update window: the copy has not
// started, so the next start waits for it, ends it after the start limit and
// puts the old build back, which reaches its window.
TEST_F(UpdateEndToEndOnDisplay, ACopyHungAfterItsUpdateWindowIsEndedByTheNextStart) {
  const fs::path store = home / ".local/share/brelvix_launcher/auth_data.json";
  fs::create_directories(store.parent_path());
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  // Held open for writing, so a reader's open goes through and its read waits.
  const int writer = ::open(store.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  start({"--update-archive", offer(program_of(kNewer)).string(), "--update-version", std::string(kNewer)});
  pid_t hung = -1;
  ASSERT_TRUE(test_support::eventually([&] {
    for (pid_t pid : processes_running(executable, launcher->pid())) {
      if (holds_open(pid, store)) hung = pid;
    }
    return hung > 0;
  }, 90s)) << "the new copy never reached its main window's account store";
  EXPECT_TRUE(launcher->running()) << "the updater took a hung copy for a started one";
  launcher->send_signal(SIGKILL);

  auto second = start_again();
  ASSERT_TRUE(second->wait_for_stderr("has not reached its window yet: waiting for it", 60s));
  ASSERT_TRUE(second->wait_for_stderr("has not reached its window within 60 s: ending it", 120s));
  // The store becomes a plain missing file again for the builds started next.
  fs::remove(store);
  ::close(writer);
  ASSERT_TRUE(second->wait_for_stderr("putting the previous one back", 30s));
  std::vector<pid_t> others;
  ASSERT_TRUE(test_support::eventually([&] {
    others = processes_running(executable, second->pid());
    return !second->running() && others.size() == 1 && test_support::visible_window(others[0]).has_value();
  }, 60s)) << "no old program with a window";
  EXPECT_TRUE(read_file(executable) == original) << "the installed program is not the old one";
  EXPECT_FALSE(fs::exists(backup()));
  ::kill(others[0], SIGINT);
  EXPECT_TRUE(test_support::eventually([&] { return processes_running(executable, -1).empty(); }, 20s));
}

// The bytes of `id` at `at` in the program `pid` runs: whether it runs the
// release of that identifier (`program_of`).
bool runs_release(pid_t pid, std::size_t at, std::string_view id) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes(id.size(), '\0');
  const bool read = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(id.size());
  ::close(fd);
  return read && bytes == id;
}

// Serves a held display: every program that connects goes on, except one
// running the release `refused`, which is killed there, as a release that
// crashes making its window (before it has marked its start).
class WindowGate {
 public:
  WindowGate(test_support::HeldDisplay& display, std::size_t at, std::string refused)
      : thread_([this, &display, at, refused = std::move(refused)] {
          while (!stop_) {
            for (pid_t pid : display.pass_waiting_except([&](pid_t p) { return runs_release(p, at, refused); })) {
              ::kill(pid, SIGKILL);
              ++killed_;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~WindowGate() {
    stop_ = true;
    thread_.join();
  }
  int killed() const { return killed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> killed_{0};
  std::thread thread_;
};

// The updater killed at each rename of the swap, as a logout or a power cut
// would kill it (strace's fault injection ends it on the n-th rename that
// names the installed bundle, the new one or the backup): whatever step it
// dies at, the install path holds a whole program, and the next start
// reaches a window. With a release that cannot start (killed when it makes
// its window), that window is the old build's, whether the work folder was
// fresh or holds the mark a good earlier update left.


void UpdateEndToEndOnDisplay::killed_at_each_rename_of_the_swap(KillSetup setup) {
  auto probe = shared::platform::run_captured({.program = "strace", .args = {"-o", "/dev/null", "true"},
                                               .stdout_to = shared::platform::Stream::Null,
                                               .stderr_to = shared::platform::Stream::Null},
                                              30s);
  if (!probe || !probe->status.success()) GTEST_SKIP() << "strace cannot trace processes here";
  std::optional<test_support::HeldDisplay> display;
  std::optional<WindowGate> gate;
  std::map<std::string, std::string> env{{"BRELVIX_SKIP_UPDATE", "<unset>"}};
  if (!setup.release_starts) {
    display.emplace();
    ASSERT_TRUE(display->ready());
    display->hold();
    gate.emplace(*display, original.find(build_config::version), std::string(kNewer));
    env.merge(display->environment());
  }
  const fs::path temp = work();
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  const std::string newer = program_of(kNewer);
  const fs::path archive = offer(newer);
  auto text_of_file = [](const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? read_file(path) : std::string();
  };
  // Each rename is the n-th call of its system call (strace counts each apart).
  int kills = 0;
  for (const std::string call : {"rename", "renameat", "renameat2"}) {
    bool killed = true;
    for (int n = 1; killed && n <= 5; ++n) {
      SCOPED_TRACE(call + " number " + std::to_string(n) + " killed");
      // The installed build was itself installed by an update, whose copy
      // marked its start as a real one does.
      if (setup.after_an_earlier_update) {
        fs::create_directories(temp);
        ASSERT_TRUE(update::finish_start(temp, build_config::version).has_value());
      }
      const fs::path trace = root / (call + "_" + std::to_string(n) + ".trace");
      server.emplace(root / "demo.log", std::vector<std::string>{"--update-archive", archive.string(), "--update-version",
                                                                 std::string(kNewer)});
      ASSERT_TRUE(server->ready()) << server->error();
      launcher.emplace(home.path(),
                       std::vector<std::string>{"-f", "-o", trace.string(), "-e", "trace=rename,renameat,renameat2", "-e",
                                                "inject=" + call + ":signal=KILL:when=" + std::to_string(n),
                                                "-P", bundle.string(), "-P", (temp / "launcher_update/update.app").string(),
                                                "-P", (temp / "launcher_backup").string(), executable.string()},
                       env, "/usr/bin/strace");
      // The updater (the process that makes the swap's renames; a copy it
      // starts may be killed too, by the window gate) was killed, or it
      // ended: its new copy, or the old one put back in its place, started.
      auto updater_ended = [&](std::string_view how) {
        // Each line is "<pid> <what>", the pid padded with blanks.
        std::set<std::string> renaming, ended;
        std::istringstream lines(text_of_file(trace));
        for (std::string line; std::getline(lines, line);) {
          const auto space = line.find(' ');
          const auto what = line.find_first_not_of(' ', space);
          if (space == std::string::npos || what == std::string::npos) continue;
          const std::string pid = line.substr(0, space);
          if (line.compare(what, 6, "rename") == 0) renaming.insert(pid);
          if (line.compare(what, std::string::npos, "+++ " + std::string(how) + " +++") == 0) ended.insert(pid);
        }
        return std::any_of(renaming.begin(), renaming.end(), [&](const std::string& pid) { return ended.contains(pid); });
      };
      bool done = false;
      ASSERT_TRUE(test_support::eventually([&] {
        killed = updater_ended("killed by SIGKILL");
        done = !killed && updater_ended("exited with 0");
        return killed || done;
      }, 180s)) << "the update neither ended nor was killed\n" << text_of_file(trace);
      std::unique_ptr<LauncherProcess> next;
      if (killed) {
        ++kills;
        EXPECT_TRUE(test_support::eventually([&] { return !launcher->running(); }, 30s))
            << "the traced updater lives on; the renames:\n" << text_of_file(trace);
        const std::string installed = text_of_file(executable);
        ASSERT_TRUE(installed == original || installed == newer)
            << "no whole program at the install path; the renames:\n" << text_of_file(trace);
        // The next start, as the player makes it.
        next = std::make_unique<LauncherProcess>(home.path(), std::vector<std::string>{}, env, executable);
      }
      // A launcher reaches its window: the new copy the update started, or
      // after a kill the next start (the old program updating again, or the
      // new one); with a release that cannot start, the old program.
      pid_t shown = -1;
      EXPECT_TRUE(test_support::eventually([&] {
        for (pid_t pid : processes_running(executable, -1)) {
          if (test_support::visible_window(pid)) shown = pid;
        }
        return shown > 0;
      }, 150s)) << "no launcher reaches its window; the renames:\n" << text_of_file(trace) << "\nthe next start wrote:\n"
                 << (next ? next->wait(5s).stderr_text : std::string("(none)")) << "\nthe updater wrote:\n"
                 << launcher->wait(5s).stderr_text;
      if (!setup.release_starts) {
        EXPECT_FALSE(runs_release(shown, original.find(build_config::version), kNewer))
            << "the release that cannot start has a window";
        EXPECT_TRUE(text_of_file(executable) == original) << "the old build is not back at the install path";
        EXPECT_FALSE(fs::exists(temp / "launcher_backup")) << "a bundle is still kept";
      }
      // Every launcher at the install path ends on Ctrl-C, including one
      // that comes back there after the first signal (a release whose
      // restored predecessor was the one that got it swaps itself back).
      EXPECT_TRUE(test_support::eventually([&] {
        const auto running = processes_running(executable, -1);
        for (pid_t pid : running) ::kill(pid, SIGINT);
        return running.empty();
      }, 20s));
      next.reset();
      launcher.reset();
      server.reset();
      // A fresh install for the next step.
      for (pid_t pid : processes_running(executable, -1)) ::kill(pid, SIGKILL);
      fs::remove_all(bundle);
      fs::remove_all(temp);
      fs::create_directories(executable.parent_path());
      test_support::write_file(executable, original);
      fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    EXPECT_FALSE(killed) << "the update never got past the " << call << " calls";
  }
  EXPECT_GE(kills, 2) << "the swap's renames were not reached";
  if (gate) {
    EXPECT_GT(gate->killed(), 0) << "the release that cannot start was never started";
  }
}

TEST_F(UpdateEndToEndOnDisplay, AnUpdaterKilledAtAnyRenameOfTheSwapLeavesALauncherThatStarts) {
  killed_at_each_rename_of_the_swap({.release_starts = true});
}

TEST_F(UpdateEndToEndOnDisplay, AnUpdaterKilledAtAnyRenameOfTheSwapToAReleaseThatCannotStartLeavesTheOldBuild) {
  killed_at_each_rename_of_the_swap({.release_starts = false});
}

TEST_F(UpdateEndToEndOnDisplay, AfterOneEarlierUpdateAnUpdaterKilledAtAnyRenameOfTheSwapToAReleaseThatCannotStartLeavesTheOldBuild) {
  killed_at_each_rename_of_the_swap({.release_starts = false, .after_an_earlier_update = true});
}

#endif

}  // namespace

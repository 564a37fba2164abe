// The bundle replacement against a fake installed bundle in a temporary folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <random>
#include <unistd.h>

#include "build_version.hpp"
#include "config/build_config.hpp"
#include "platform/process.hpp"
#include "support/launcher_process.hpp"
#include "launcher/self_update/fixture.hpp"

namespace {

using namespace update_test;
using update::UpdatePackage;
using test_support::read_file;
using test_support::write_file;

class ReplaceLauncher : public ::testing::Test {
 protected:
  void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  shared::Result<void> replace(Bytes archive, std::optional<Bytes> signature = std::nullopt) {
    return update::replace_launcher(UpdatePackage{install.downloaded(archive), std::move(signature)}, options);
  }

  // Nothing of the archive landed outside the update folder.
  void expect_nothing_outside() {
    EXPECT_FALSE(fs::exists(install.temp / "escaped")) << "written through a link";
    EXPECT_FALSE(fs::exists(install.temp / "evil")) << "written above the update folder";
    EXPECT_FALSE(fs::exists(install.root / "evil"));
    EXPECT_FALSE(fs::exists(fs::path("/tmp/brelvix-update-test-evil")));
  }

  FakeInstall install;
  update::ReplaceOptions options = install.options({"--launch", "-x y"});
};

TEST_F(ReplaceLauncher, SwapsInTheNewBundleKeepsTheExecutableBitAndRestartsWithTheSameArguments) {
  // Leftovers of an earlier attempt are cleared first.
  write_file(install.update_dir / "update.app/stale.txt", "stale");
  write_file(install.backup_dir / "stale.txt", "stale");
  auto entries = bundle_entries();
  entries.push_back(file("README.txt", "another top-level entry"));

  // Zeros after the gzip stream (a writer filling its last block) are no damage.
  Bytes archive = make_tar_gz(entries);
  archive.resize(archive.size() + 10240, 0);

  auto replaced = replace(archive);

  ASSERT_TRUE(replaced.has_value()) << replaced.error().detailed();
  EXPECT_EQ(read_file(install.executable), "#!/bin/sh\necho new\n");
  const auto perms = fs::status(install.executable).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(read_file(install.bundle / "Contents/Resources/new.txt"), "new resource");
  EXPECT_EQ(fs::read_symlink(install.bundle / "Contents/Resources/current"), "new.txt");
  EXPECT_FALSE(fs::exists(install.bundle / "Contents/Resources/old.txt"));
  EXPECT_FALSE(fs::exists(install.bundle / "stale.txt"));
  // The old bundle stays in the backup until the new program has started;
  // the update folder keeps the archive's other entries.
  EXPECT_EQ(read_file(install.backup_dir / "Contents/MacOS" / kExecutable), "old");
  EXPECT_FALSE(fs::exists(install.update_dir / "update.app"));
  EXPECT_EQ(read_file(install.update_dir / "README.txt"), "another top-level entry");
  // The same path, now in the new bundle, with the same arguments; then the exit.
  EXPECT_EQ(install.relaunches, 1);
  EXPECT_EQ(install.relaunched_exe, install.executable);
  EXPECT_EQ(install.relaunched_content, "#!/bin/sh\necho new\n");
  EXPECT_EQ(install.relaunched_args, (std::vector<std::string>{"--launch", "-x y"}));
  EXPECT_EQ(install.exits, 1);

  // The new program, once started, removes the backup; a second start finds none.
  LogWatch log;
  auto removed = update::remove_backup(install.temp);
  ASSERT_TRUE(removed.has_value()) << removed.error().detailed();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(install.backup_dir));
  EXPECT_TRUE(fs::exists(install.bundle / "Contents/MacOS" / kExecutable));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("INFO - The new launcher has started")) << log.messages()[0];
  removed = update::remove_backup(install.temp);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
}

// A release whose program cannot be started gives its place back: the old
// bundle returns and is started, with the mark that keeps it from updating
// again in that start.
TEST(ReplaceLauncherStart, ANewProgramThatCannotBeStartedGivesThePlaceBackToTheOldOne) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct Case {
    std::string name;
    std::string new_program;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"not an executable", "\x7f" "ELF damaged beyond use", "Failed to start the new launcher"},
      {"ends before it runs, as without a library", "#!/bin/sh\nexit 127\n",
       "The new launcher ended with status 127 before it started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstall install;
    // The old program is a script that notes how it was started, and marks that it runs.
    const fs::path started = install.root / "old-started";
    write_file(install.executable, "#!/bin/sh\nprintf '%s %s %s' \"$BRELVIX_JUST_UPDATED\" \"$BRELVIX_UPDATE_WORK_DIR\" "
                                   "\"$*\" > '" +
                                       started.string() + "'\n: > '" + (install.temp / "launcher_started").string() +
                                       "'\n");
    fs::permissions(install.executable, fs::perms(0755));
    auto options = install.options({"--launch"});
    options.relaunch =
        update::default_replace_options([dir = install.temp] { return shared::Result<fs::path>(dir); }, {}, "")
            .relaunch;
    LogWatch log;

    auto replaced = update::replace_launcher(
        {install.downloaded(make_tar_gz(bundle_entries(c.new_program))), std::nullopt, std::string(40, '1')}, options);

    ASSERT_TRUE(replaced.has_value()) << replaced.error().detailed();
    EXPECT_EQ(install.exits, 1);
    // The release is not to be installed again while it is the one published.
    ASSERT_TRUE(fs::exists(install.temp / "launcher_given_back"));
    EXPECT_EQ(read_file(install.temp / "launcher_given_back"), std::string(40, '1'));
    ASSERT_TRUE(fs::exists(started));
    // Told where its updater waits for its mark.
    EXPECT_EQ(read_file(started), "1 " + install.temp.string() + " --launch");
    EXPECT_TRUE(read_file(install.executable).starts_with("#!/bin/sh\nprintf"));
    EXPECT_FALSE(fs::exists(install.backup_dir));
    EXPECT_EQ(read_file(install.update_dir / "update.app/Contents/MacOS" / kExecutable), c.new_program);
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("ERROR - Failed to start the new launcher; putting the old one back:"))
        << messages[0];
    EXPECT_NE(messages[0].find(c.logged), std::string::npos) << messages[0];
  }
}

// The old program waits for the new one to reach its window: a new one
// still silent when the wait runs out is ended, and the old one goes back.
TEST(ReplaceLauncherStart, ANewProgramSilentPastTheWaitIsEndedAndTheOldOneGoesBack) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  FakeInstall install;
  const fs::path started = install.root / "old-started";
  write_file(install.executable, "#!/bin/sh\necho \"$BRELVIX_JUST_UPDATED\" > '" + started.string() + "'\n: > '" +
                                     (install.temp / "launcher_started").string() + "'\n");
  fs::permissions(install.executable, fs::perms(0755));
  const fs::path hung = install.root / "new-pid";
  auto options = install.options({});
  options.relaunch = update::default_replace_options([dir = install.temp] { return shared::Result<fs::path>(dir); },
                                                     {}, "", std::chrono::seconds(1))
                         .relaunch;
  LogWatch log;
  auto replaced = update::replace_launcher(
      {install.downloaded(make_tar_gz(bundle_entries("#!/bin/sh\necho $$ > '" + hung.string() + "'\nexec sleep 600\n"))),
       std::nullopt},
      options);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().detailed();
  EXPECT_EQ(install.exits, 1);
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(started); }));
  EXPECT_EQ(read_file(started), "1\n");
  EXPECT_TRUE(read_file(install.executable).starts_with("#!/bin/sh\necho \"$BRELVIX"));
  // The silent one was ended.
  ASSERT_TRUE(fs::exists(hung));
  const pid_t pid = std::stoi(read_file(hung));
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid) / "exe")) << "the new program still runs";
  auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find("did not reach its window within 1 s"), std::string::npos) << messages[0];
}

// A start that finds the old bundle kept and no mark that the new program
// finished its start (the new one died, and the old one that waited for it
// is gone too) puts the old bundle back and starts it; beside the mark, the
// backup only goes.
TEST_F(ReplaceLauncher, AStartFindingAnUnfinishedUpdatePutsTheOldBundleBack) {
  // The new bundle installed, the old one in the backup.
  ASSERT_TRUE(update::replace_launcher(
                  {install.downloaded(make_tar_gz(bundle_entries())), std::nullopt, std::string(40, '3')}, options)
                  .has_value());
  install.relaunches = 0;
  install.exits = 0;
  ASSERT_EQ(read_file(install.backup_dir / "Contents/MacOS" / kExecutable), "old");

  LogWatch log;
  auto restored = update::restore_unfinished_update(options);
  ASSERT_TRUE(restored.has_value()) << restored.error().detailed();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(read_file(install.executable), "old");
  EXPECT_TRUE(fs::exists(install.bundle / "Contents/Resources/old.txt"));
  EXPECT_FALSE(fs::exists(install.backup_dir));
  EXPECT_EQ(read_file(install.update_dir / "update.app/Contents/MacOS" / kExecutable), "#!/bin/sh\necho new\n");
  EXPECT_EQ(install.relaunches, 1);
  EXPECT_EQ(install.relaunched_content, "old");
  EXPECT_EQ(install.exits, 1);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("ERROR - The last update's launcher did not finish its start"))
      << log.messages()[0];
  EXPECT_EQ(read_file(install.temp / "launcher_given_back"), std::string(40, '3'));

  // Nothing kept: nothing to do.
  auto nothing = update::restore_unfinished_update(options);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(install.relaunches, 1);

  // A backup beside the mark of a finished start only goes.
  write_file(install.backup_dir / "Contents/MacOS" / kExecutable, "older");
  write_file(install.temp / "launcher_started", "");
  auto finished = update::restore_unfinished_update(options);
  ASSERT_TRUE(finished.has_value()) << finished.error().detailed();
  EXPECT_FALSE(*finished);
  EXPECT_FALSE(fs::exists(install.backup_dir));
  EXPECT_EQ(read_file(install.executable), "old");
  EXPECT_EQ(install.relaunches, 1);
  EXPECT_EQ(install.exits, 1);
}

// The new program's last step: the mark first, holding its release, then the
// backup goes, so the old bundle can come back until the mark is there; a
// mark that cannot be made is an error that keeps the backup. The folder its
// updater waits in is made when missing (an earlier build's updater waits in
// one this build does not otherwise use).
TEST_F(ReplaceLauncher, AFinishedStartMarksItselfBeforeTheBackupGoes) {
  const std::string release(40, '5');
  write_file(install.backup_dir / "Contents/MacOS" / kExecutable, "old");
  write_file(install.temp / "launcher_installing", release);
  auto finished = update::finish_start(install.temp, release);
  EXPECT_TRUE(finished.has_value()) << finished.error().detailed();
  EXPECT_FALSE(fs::exists(install.backup_dir));
  EXPECT_FALSE(fs::exists(install.temp / "launcher_installing"));
  ASSERT_TRUE(fs::exists(install.temp / "launcher_started"));
  EXPECT_EQ(read_file(install.temp / "launcher_started"), release);

  const fs::path missing = install.root / "cache/brelvix_launcher";
  finished = update::finish_start(missing, release);
  EXPECT_TRUE(finished.has_value()) << finished.error().detailed();
  ASSERT_TRUE(fs::exists(missing / "launcher_started"));
  EXPECT_EQ(read_file(missing / "launcher_started"), release);

  // Something in the mark's way (here a folder): the backup stays.
  fs::remove(install.temp / "launcher_started");
  fs::create_directories(install.temp / "launcher_started/in_the_way");
  write_file(install.backup_dir / "Contents/MacOS" / kExecutable, "old");
  finished = update::finish_start(install.temp, release);
  EXPECT_EQ(read_file(install.backup_dir / "Contents/MacOS" / kExecutable), "old")
      << "the backup went without the mark";
  ASSERT_FALSE(finished.has_value());
  EXPECT_NE(finished.error().detailed().find("Failed to mark that the new launcher has started"), std::string::npos)
      << finished.error().detailed();
}

// Before the bundles change places, the release is recorded and the mark an
// earlier update's copy left is gone: from the exchange on, a mark can only
// be this release's.
TEST_F(ReplaceLauncher, TheReleaseIsRecordedAndAnEarlierMarkGoneBeforeTheExchange) {
  const std::string release(40, '6');
  ASSERT_TRUE(update::finish_start(install.temp, std::string(40, '4')).has_value());
  ASSERT_TRUE(fs::exists(install.temp / "launcher_started"));
  std::vector<std::string> seen;
  auto real_exchange = options.exchange;
  options.exchange = [&](const fs::path& a, const fs::path& b) -> shared::Result<void> {
    const fs::path installing = install.temp / "launcher_installing";
    seen.push_back(std::string(fs::exists(install.temp / "launcher_started") ? "mark" : "no mark") + ", " +
                   (fs::exists(installing) ? read_file(installing) : "no release"));
    return real_exchange(a, b);
  };
  auto replaced = update::replace_launcher(
      {install.downloaded(make_tar_gz(bundle_entries())), std::nullopt, release}, options);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().detailed();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "no mark, " + release);
}

// A swap cut off between its two calls leaves the old bundle where the
// restore must know it: the next start compares its own build with the
// release recorded as being installed. The release itself, started, takes
// the old bundle back from wherever it lies (the backup, or launcher_update
// when cut off before the move there); the old build, started, keeps its
// place and drops the release; and a restored bundle that does not start
// gives the place back to the program that runs. The same holds after an
// earlier update that went well, whose copy left its mark: that mark is the
// earlier release's start, not this one's.
TEST(RestoreUnfinishedUpdate, KnowsWhichBundleIsTheOldOneAfterACutBetweenTwoCalls) {
  const std::string release(40, '7');
  const std::string old_build(40, '8');
  struct Case {
    std::string name;
    std::string installed;  // the executable at the install path
    std::string kept_at;    // "backup" or "update": where the other bundle lies
    std::string kept;
    std::string running;    // the build that starts
    bool old_one_starts = true;
    // What the start leaves.
    bool restored;
    std::string installed_after;
    std::string relaunched;  // empty: nothing started
  };
  const std::vector<Case> cases = {
      {"forward swap cut after the exchange", "new", "update", "old", release, true, true, "old", "old"},
      {"forward swap cut after the move", "new", "backup", "old", release, true, true, "old", "old"},
      {"swap back cut after the exchange", "old", "backup", "new", old_build, true, false, "old", ""},
      {"the old bundle put back does not start", "new", "backup", "old", release, false, false, "new", "old"},
  };
  for (const bool after_an_earlier_update : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (after_an_earlier_update ? ", after one earlier update" : ", fresh"));
      FakeInstall install;
      auto options = install.options();
      options.running_version = c.running;
      // The old build was installed by an update itself, and its copy's
      // start finished as a real one does.
      if (after_an_earlier_update) {
        ASSERT_TRUE(update::finish_start(install.temp, old_build).has_value());
      }
      write_file(install.executable, c.installed);
      const fs::path kept_bundle = c.kept_at == "backup" ? install.backup_dir : install.update_dir / "update.app";
      fs::create_directories(kept_bundle / "Contents/MacOS");
      write_file(kept_bundle / "Contents/MacOS" / kExecutable, c.kept);
      fs::permissions(kept_bundle / "Contents/MacOS" / kExecutable, fs::perms(0755));
      write_file(install.temp / "launcher_installing", release);
      std::vector<std::string> started;
      options.relaunch = [&](const fs::path& exe, const std::vector<std::string>&,
                             const std::vector<int>&) -> shared::Result<void> {
        started.push_back(read_file(exe));
        if (!c.old_one_starts) return shared::fail_text("The new launcher ended with status 1 before it started");
        return {};
      };

      auto restored = update::restore_unfinished_update(options);
      EXPECT_EQ(read_file(install.executable), c.installed_after);
      EXPECT_EQ(started, c.relaunched.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.relaunched});
      if (c.old_one_starts) {
        ASSERT_TRUE(restored.has_value()) << restored.error().detailed();
        EXPECT_EQ(*restored, c.restored);
        EXPECT_EQ(install.exits, c.restored ? 1 : 0);
        // The release is not installed again while it is the one published.
        EXPECT_EQ(read_file(install.temp / "launcher_given_back"), release);
        EXPECT_FALSE(fs::exists(install.backup_dir)) << "a bundle is still kept as the old one";
      } else {
        ASSERT_FALSE(restored.has_value());
        EXPECT_NE(restored.error().detailed().find("this one is back in place"), std::string::npos)
            << restored.error().detailed();
        EXPECT_EQ(install.exits, 0);
      }
    }
  }
}

// The records as every build and a cut leave them. The release being
// installed is recorded as its identifier alone (every build writes it so);
// a start mark names the release that started (earlier builds' marks are
// empty). Here the release runs with the old build kept in the backup: it
// has started only when a mark counts for it, else the old build goes back.
// A record that says nothing (empty after a power cut, or unreadable) leaves
// the kept bundle the old one.
TEST(RestoreUnfinishedUpdate, ReadsTheRecordsOfEveryBuild) {
  const std::string release(40, '9');
  const std::string earlier(40, 'e');
  struct Case {
    std::string name;
    std::optional<std::string> installing;  // none: no record; "<folder>": a folder in its place
    std::optional<std::string> mark;
    bool restored;  // the old build goes back; else the backup only goes
  };
  const std::vector<Case> cases = {
      {"this release recorded, no mark", release, std::nullopt, true},
      {"this release recorded with a line break", release + "\n", std::nullopt, true},
      {"its mark", release, release, false},
      {"the mark of an earlier update", release, earlier, true},
      {"a mark without identifier, not this build's", release, "", true},
      {"the record empty after a cut", "", std::nullopt, true},
      {"the record empty, an earlier release's mark", "", earlier, true},
      {"the record unreadable", "<folder>", release, true},
      {"no record, its mark", std::nullopt, release, false},
      {"no record, an earlier build's mark", std::nullopt, "", false},
      {"no record, no mark", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstall install;
    auto options = install.options();
    options.running_version = release;
    write_file(install.executable, "new");
    write_file(install.backup_dir / "Contents/MacOS" / kExecutable, "old");
    fs::permissions(install.backup_dir / "Contents/MacOS" / kExecutable, fs::perms(0755));
    if (c.installing == "<folder>") {
      fs::create_directories(install.temp / "launcher_installing/in_the_way");
    } else if (c.installing) {
      write_file(install.temp / "launcher_installing", *c.installing);
    }
    if (c.mark) write_file(install.temp / "launcher_started", *c.mark);

    auto restored = update::restore_unfinished_update(options);
    ASSERT_TRUE(restored.has_value()) << restored.error().detailed();
    EXPECT_EQ(*restored, c.restored);
    EXPECT_EQ(read_file(install.executable), c.restored ? "old" : "new");
    EXPECT_EQ(install.relaunches, c.restored ? 1 : 0);
    EXPECT_FALSE(fs::exists(install.backup_dir));
  }
}

// A copy started by an update marks its start where its updater waits: the
// folder the updater named; an updater that names none is an earlier build,
// which waits beside the bundle when it recorded the release there, else in
// the launcher's temporary directory.
TEST(StartMarks, GoWhereTheUpdaterWaits) {
  const std::string release(40, 'a');
  test_support::TempDir root;
  const fs::path beside = root / "install/.Brelvix Launcher.app.update";
  const fs::path temp = root / "cache/brelvix_launcher";
  const fs::path named = root / "named";
  auto temp_dir = [&] { return shared::Result<fs::path>(temp); };
  struct Case {
    std::string name;
    std::optional<std::string> named;
    std::optional<std::string> recorded_beside;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"named", named.string(), release, named},
      {"named, not absolute", std::string("relative/dir"), std::nullopt, temp},
      {"none named, the release recorded beside the bundle", std::nullopt, release, beside},
      {"none named, another release recorded beside the bundle", std::nullopt, std::string(40, 'b'), temp},
      {"none named, nothing beside the bundle", std::nullopt, std::nullopt, temp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(beside);
    if (c.recorded_beside) write_file(beside / "launcher_installing", *c.recorded_beside);
    auto dir = update::start_marks_dir(c.named, shared::Result<fs::path>(beside), release, temp_dir);
    ASSERT_TRUE(dir.has_value()) << dir.error().detailed();
    EXPECT_EQ(*dir, c.expected);
  }
}

// A backup that holds no whole bundle (an empty folder left by a refused
// swap, a removal cut short) is no launcher: it is removed, not restored,
// and nothing is logged as an error.
TEST_F(ReplaceLauncher, AnEmptyOrHalfMadeBackupIsRemovedNotRestored) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"empty", [&] { fs::create_directories(install.backup_dir); }},
      {"half removed", [&] { write_file(install.backup_dir / "Contents/Resources/old.txt", "old resource"); }},
      {"no program", [&] { fs::create_directories(install.backup_dir / "Contents/MacOS"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make();
    LogWatch log;
    auto restored = update::restore_unfinished_update(options);
    ASSERT_TRUE(restored.has_value()) << restored.error().detailed();
    EXPECT_FALSE(*restored);
    EXPECT_FALSE(fs::exists(install.backup_dir));
    install.expect_old_bundle();
    for (const auto& m : log.messages()) EXPECT_FALSE(m.starts_with("ERROR")) << m;
  }
  // A refused update leaves no backup folder behind either.
  auto refused = replace(make_tar_gz({directory("update.app")}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(install.backup_dir));
}

// The install path holds a whole bundle at every step of the swap, so a
// program killed between any two of them leaves a launcher that starts:
// the bundles change places in one step, or, where the system cannot swap,
// the old one stays until the new one is whole beside it.
TEST_F(ReplaceLauncher, TheInstallPathHoldsAWholeBundleAtEveryStep) {
  for (const bool can_swap : {true, false}) {
    SCOPED_TRACE(can_swap ? "one-step swap" : "no swap call");
    FakeInstall fresh;
    auto o = fresh.options();
    std::vector<std::string> steps;
    auto look = [&](std::string step) {
      // What a program killed right after this step leaves: a launcher at
      // the install path, or (only between the renames without a swap call)
      // the new one whole beside it.
      const bool whole = fs::exists(fresh.executable);
      const bool beside = fs::exists(fresh.bundle.parent_path() / ".Brelvix Launcher.app.new/Contents/MacOS" / kExecutable);
      steps.push_back(step + (whole ? "" : beside ? " (new one beside)" : " EMPTY"));
    };
    auto real_rename = o.rename;
    o.rename = [&](const fs::path& from, const fs::path& to) {
      auto r = real_rename(from, to);
      look("rename " + from.filename().string() + " -> " + to.filename().string());
      return r;
    };
    auto real_exchange = o.exchange;
    o.exchange = [&](const fs::path& a, const fs::path& b) -> shared::Result<void> {
      if (!can_swap) return shared::fail(shared::Error::system(ENOSYS, a.string()));
      auto r = real_exchange(a, b);
      look("swap " + a.filename().string() + " <-> " + b.filename().string());
      return r;
    };
    auto replaced = update::replace_launcher({fresh.downloaded(make_tar_gz(bundle_entries())), std::nullopt}, o);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().detailed();
    EXPECT_EQ(read_file(fresh.executable), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read_file(fresh.backup_dir / "Contents/MacOS" / kExecutable), "old");
    std::string all;
    for (const auto& step : steps) all += step + "\n";
    EXPECT_EQ(all.find("EMPTY"), std::string::npos) << all;
    if (can_swap) {
      EXPECT_NE(all.find("swap update.app <-> Brelvix Launcher.app"), std::string::npos) << all;
    }
  }
}

// A new copy that removed the backup and then did not count as started
// (killed after the wait, say) leaves no old bundle to put back: the new one
// stays where it is, and the failure is reported.
TEST_F(ReplaceLauncher, ARollbackThatFindsNoBackupLeavesTheNewBundle) {
  options.relaunch = [this](const fs::path&, const std::vector<std::string>&,
                            const std::vector<int>&) -> shared::Result<void> {
    ++install.relaunches;
    fs::remove_all(install.backup_dir);
    return shared::fail_text("The new launcher did not reach its window within 60 s");
  };
  auto replaced = replace(make_tar_gz(bundle_entries()));
  EXPECT_EQ(read_file(install.executable), "#!/bin/sh\necho new\n") << "the install path was emptied";
  ASSERT_FALSE(replaced.has_value());
  EXPECT_NE(replaced.error().detailed().find("the new one stays installed"), std::string::npos)
      << replaced.error().detailed();
  EXPECT_EQ(install.relaunches, 1);
  EXPECT_EQ(install.exits, 0);
}

TEST_F(ReplaceLauncher, WhenNeitherProgramStartsTheOldOneIsStillInPlace) {
  options.relaunch = [this](const fs::path&, const std::vector<std::string>&,
                            const std::vector<int>&) -> shared::Result<void> {
    ++install.relaunches;
    return shared::fail(shared::Error::system(ENOEXEC, "exec"));
  };
  auto replaced = replace(make_tar_gz(bundle_entries()));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_NE(replaced.error().detailed().find("could not be started"), std::string::npos) << replaced.error().detailed();
  EXPECT_EQ(install.relaunches, 2);
  EXPECT_EQ(read_file(install.executable), "old");
  EXPECT_EQ(install.exits, 0);
}

TEST_F(ReplaceLauncher, RefusesArchivesThatAreNotAWholeBundleOrReachOutside) {
  // A directory outside, reachable through a link the archive creates.
  const std::string outside = install.temp.string();
  // A folder outside holding a program of the bundle's shape.
  const std::string elsewhere = (install.root / "outside/MacOS").string();
  write_file(install.root / "outside/MacOS" / kExecutable, "#!/bin/sh\necho outside\n");
  fs::permissions(install.root / "outside/MacOS" / kExecutable, fs::perms(0755));
  auto bundle = bundle_entries();
  auto with = [&](std::vector<Entry> extra) {
    auto entries = bundle;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;  // part of the error's text
  };
  const std::vector<Case> cases = {
      {"no update.app", {directory("other.app"), file("other.app/Contents/MacOS/brelvix_launcher", "x", 0755)},
       "holds no update.app/Contents/MacOS/brelvix_launcher"},
      {"update.app without the executable", {directory("update.app"), file("update.app/Contents/Info.plist", "x")},
       "holds no update.app/Contents/MacOS/brelvix_launcher"},
      {"executable not executable",
       {directory("update.app"), file("update.app/Contents/MacOS/brelvix_launcher", "x", 0644)},
       "holds no update.app/Contents/MacOS/brelvix_launcher"},
      {"../ entry", with({file("update.app/../../evil", "x")}), "Path contains '..'"},
      {"absolute entry", with({file("/tmp/brelvix-update-test-evil", "x")}), "Path is absolute"},
      {"symbolic-link escape",
       with({symlink("update.app/Contents/out", outside), file("update.app/Contents/out/escaped", "x")}),
       "symlink"},
      {"hard link", with({hardlink("update.app/Contents/passwd", "/etc/passwd")}), "only directories, files"},
      {"MacOS a link to a folder outside",
       {directory("update.app"), directory("update.app/Contents"), symlink("update.app/Contents/MacOS", elsewhere)},
       "update.app/Contents/MacOS on the path of the program to start is a symbolic link"},
      {"Contents a link to a folder outside",
       {directory("update.app"), symlink("update.app/Contents", (install.root / "outside").string())},
       "update.app/Contents on the path of the program to start is a symbolic link"},
      {"the program a link to one outside",
       {directory("update.app"), directory("update.app/Contents"), directory("update.app/Contents/MacOS"),
        symlink("update.app/Contents/MacOS/brelvix_launcher", elsewhere + "/brelvix_launcher")},
       "update.app/Contents/MacOS/brelvix_launcher on the path of the program to start is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replaced = replace(make_tar_gz(c.entries));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_NE(replaced.error().detailed().find(c.error), std::string::npos) << replaced.error().detailed();
    EXPECT_FALSE(update::is_read_only_error(replaced.error()));
    install.expect_old_bundle();
    expect_nothing_outside();
  }
}

TEST_F(ReplaceLauncher, RefusesDamagedArchives) {
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const Bytes good = make_tar_gz(bundle_entries(noise));
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x55;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back('x');
  struct Case {
    std::string name;
    Bytes archive;
  };
  const std::vector<Case> cases = {
      {"empty body", {}},
      {"cut in the middle", cut(good.size() / 2)},
      {"cut before the checksum", cut(good.size() - 8)},
      {"wrong CRC-32", flipped(good.size() - 8)},
      {"wrong length", flipped(good.size() - 2)},
      {"damaged data", flipped(good.size() / 2)},
      {"junk after the archive", trailing},
      {"not gzip", bytes_of("plain text, not an archive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replaced = replace(c.archive);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_NE(replaced.error().detailed().find("update archive"), std::string::npos) << replaced.error().detailed();
    install.expect_old_bundle();
  }
}

TEST_F(ReplaceLauncher, WithASigningKeyOnlyAValidSignatureUnpacks) {
  TestKey key, other;
  const Bytes archive = make_tar_gz(bundle_entries());
  const std::string published(40, 'a');
  const Bytes as_published = key.sign(update::release_signed_data(published, archive));
  Bytes damaged = as_published;
  damaged[0] ^= 1;
  struct Case {
    std::string name;
    std::string public_key;
    std::optional<Bytes> signature;
    bool accepted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no signature", key.public_pem(), std::nullopt, false, "came without a signature"},
      {"damaged signature", key.public_pem(), damaged, false, "Update signature is not valid"},
      {"signed by another key", other.public_hex(), as_published, false, "Update signature is not valid"},
      {"signature of other data", key.public_pem(), key.sign(bytes_of("other")), false,
       "Update signature is not valid"},
      // An older signed release served under the published identifier.
      {"signed as another release", key.public_pem(), key.sign(update::release_signed_data(std::string(40, 'b'), archive)),
       false, "is not one of this archive as release \"" + published + "\""},
      {"the archive alone signed", key.public_pem(), key.sign(archive), false, "Update signature is not valid"},
      {"key that is no key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", as_published, false,
       "Update signing key is not valid"},
      {"valid, PEM key", key.public_pem(), as_published, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.public_key = c.public_key;
    auto replaced = update::replace_launcher(UpdatePackage{install.downloaded(archive), c.signature, published}, options);
    EXPECT_EQ(replaced.has_value(), c.accepted) << (replaced ? "" : replaced.error().detailed());
    if (c.accepted) continue;
    EXPECT_NE(replaced.error().detailed().find(c.error), std::string::npos) << replaced.error().detailed();
    install.expect_old_bundle();
    // Refused before anything was unpacked.
    EXPECT_TRUE(fs::is_empty(install.update_dir));
    EXPECT_FALSE(fs::exists(install.backup_dir));
  }
  EXPECT_EQ(read_file(install.executable), "#!/bin/sh\necho new\n");
}

TEST(UpdateSignature, KeysAsPemOrHex) {
  TestKey key;
  const Bytes data = bytes_of("archive bytes");
  const Bytes signature = key.sign(data);
  std::string one_line = key.public_pem();
  std::erase(one_line, '\n');
  for (const std::string& text : {key.public_pem(), one_line, key.public_hex(), "  " + key.public_hex() + "\n"}) {
    SCOPED_TRACE(text);
    auto verified = update::verify_signature(data, signature, text);
    EXPECT_TRUE(verified.has_value()) << verified.error().detailed();
  }
  for (const std::string& text : std::vector<std::string>{"", "zz", std::string(64, 'g'), key.public_hex().substr(2)}) {
    SCOPED_TRACE(text);
    auto verified = update::verify_signature(data, signature, text);
    ASSERT_FALSE(verified.has_value());
    EXPECT_TRUE(verified.error().is(update::UpdateError::InvalidPublicKey));
  }
}

// Renames through the real one, except where the test says otherwise.
struct FailingRename {
  std::function<bool(const fs::path& from, const fs::path& to)> fails;
  int errno_value;
  std::function<shared::Result<void>(const fs::path&, const fs::path&)> real;
  shared::Result<void> operator()(const fs::path& from, const fs::path& to) const {
    if (fails(from, to)) return shared::fail(shared::Error::system(errno_value, from.string()).context("Failed to move"));
    return real(from, to);
  }
};

TEST_F(ReplaceLauncher, ASwapFailingHalfWayPutsTheOldBundleBack) {
  options.rename = FailingRename{[](const fs::path& from, const fs::path&) { return from.filename() == "update.app"; },
                                 EIO, options.rename};
  auto replaced = replace(make_tar_gz(bundle_entries()));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().errno_value(), EIO);
  install.expect_old_bundle();
  EXPECT_FALSE(fs::exists(install.backup_dir));
}

TEST_F(ReplaceLauncher, OperatingSystemRefusalsKeepTheirErrorNumberForTheReadOnlyRule) {
  struct Case {
    int errno_value;
    bool read_only;
  };
  for (const Case c : {Case{EACCES, true}, Case{EPERM, true}, Case{EXDEV, true}, Case{EROFS, false}}) {
    SCOPED_TRACE(c.errno_value);
    auto o = install.options();
    // The bundle cannot be moved away.
    o.exchange = FailingRename{[&](const fs::path&, const fs::path& to) { return to == install.bundle; },
                               c.errno_value, o.exchange};
    auto replaced = update::replace_launcher({install.downloaded(make_tar_gz(bundle_entries())), std::nullopt}, o);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(update::is_read_only_error(replaced.error()), c.read_only) << replaced.error().detailed();
    install.expect_old_bundle();
  }
}

TEST_F(ReplaceLauncher, AnUnwritableUpdateFolderIsTheReadOnlyKind) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(install.update_dir);
  fs::permissions(install.temp, fs::perms(0500));
  auto replaced = replace(make_tar_gz(bundle_entries()));
  fs::permissions(install.temp, fs::perms(0700));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(update::is_read_only_error(replaced.error())) << replaced.error().detailed();
  install.expect_old_bundle();
}

TEST_F(ReplaceLauncher, AProgramOutsideABundleCannotReplaceItself) {
  struct Case {
    fs::path executable;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/work/build/brelvix_launcher", "Invalid bundle directory: \"/\""},
      {"/opt/Brelvix \"Launcher\"/Contents/MacOS/brelvix_launcher",
       "Invalid bundle directory: \"/opt/Brelvix \\\"Launcher\\\"\""},
      {"/opt/x.App/Contents/MacOS/brelvix_launcher", "Invalid bundle directory: \"/opt/x.App\""},
      {"/opt/bad\xff.app/Contents/MacOS/brelvix_launcher", "Invalid bundle directory: \"/opt/bad\\xFF.app\""},
      {"/brelvix_launcher", "Failed to get Contents directory"},
      {"/", "Failed to get current executable directory"},
      {"/MacOS/brelvix_launcher", "Failed to get bundle directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string());
    options.current_executable = [&] { return shared::Result<fs::path>(c.executable); };
    auto replaced = replace(make_tar_gz(bundle_entries()));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().to_string(), c.error);
    install.expect_old_bundle();
  }
}

TEST(QuotedPath, EscapesLikeADebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b c", "\"/a/b c\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/tab\tnl\n", "\"/tab\\tnl\\n\""},
      {"/esc\x1b", "\"/esc\\u{1b}\""},
      {"/Приложения/x.app", "\"/Приложения/x.app\""},
      {"/bad\xc3", "\"/bad\\xC3\""},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(update::quoted_path(path), quoted);
}

// The files scripts/bundle writes are what the replacement takes: the real
// launcher, moved into an installed bundle, starts from its new place.
TEST(BundleScript, ItsArchiveReplacesAnInstalledBundle) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  test_support::TempDir out;
  auto script = shared::platform::run_captured(
      {.program = BRELVIX_SOURCE_DIR "/scripts/bundle",
       .args = {"--no-build", "--out", out.path().string()},
       .stdout_to = shared::platform::Stream::Pipe,
       .stderr_to = shared::platform::Stream::Pipe,
       .env = {{"BUILD_DIR", BRELVIX_BINARY_DIR}}},
      std::chrono::seconds(60));
  ASSERT_TRUE(script.has_value()) << script.error().detailed();
  ASSERT_TRUE(script->status.success()) << script->stderr_text;
  const fs::path archive = out / std::string(update::LAUNCHER_FILE_NAME());
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(update::LAUNCHER_FILE_NAME(), "brelvix_launcher_linux.tar.gz");
  EXPECT_EQ(read_file(out / "version_linux.txt"), std::string(launcher::build_config::version) + "\n");
  EXPECT_TRUE(fs::is_regular_file(out / "Brelvix Launcher.app/Contents/MacOS/brelvix_launcher"));

  // Signed with this build's own key as this release, and taken by a
  // replacement that requires it.
  const std::string bytes = read_file(archive);
  const std::string signature = read_file(fs::path(archive.string() + ".sig"));
  const std::string version(launcher::build_config::version);
  auto verified = update::verify_signature(update::release_signed_data(version, bytes_of(bytes)), bytes_of(signature),
                                           launcher::build_config::update_public_key);
  EXPECT_TRUE(verified.has_value()) << verified.error().detailed();

  FakeInstall install;
  auto options = install.options({"--help"});
  options.public_key = std::string(launcher::build_config::update_public_key);
  std::string help;
  options.relaunch = [&](const fs::path& exe, const std::vector<std::string>& args,
                         const std::vector<int>&) -> shared::Result<void> {
    auto run = shared::platform::run_captured(
        {.program = exe.string(), .args = args, .stdout_to = shared::platform::Stream::Pipe,
         .stderr_to = shared::platform::Stream::Null, .env = {{"HOME", install.root.path().string()}}},
        std::chrono::seconds(20));
    if (!run) return shared::fail(run.error());
    help = run->stdout_text;
    return {};
  };
  auto replaced = update::replace_launcher({install.downloaded(bytes_of(bytes)), bytes_of(signature), version}, options);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().detailed();
  EXPECT_NE(help.find("--launch"), std::string::npos) << help;
  EXPECT_EQ(install.exits, 1);
}

// The script refuses to publish what its build would refuse, or what
// others could swap on the way: a plain-HTTP base off loopback, and a keyed
// build without the matching private key. A stand-in build folder holds the
// settings and a launcher script.
TEST(BundleScript, RefusesUnsafeBasesAndSigningKeysThatDoNotMatch) {
  TestKey key, other;
  test_support::TempDir root;
  const fs::path build = root / "build";
  write_file(build / "brelvix_launcher", "#!/bin/sh\n");
  fs::permissions(build / "brelvix_launcher", fs::perms(0755));
  write_file(build / "generated/build_version.hpp",
             "inline constexpr std::string_view version = \"" + std::string(40, 'c') + "\";\n");
  write_file(root / "key.pem", key.private_pem());
  write_file(root / "other.pem", other.private_pem());
  std::string pem_escaped;
  for (char c : key.public_pem()) pem_escaped += c == '\n' ? std::string("\\n") : std::string(1, c);

  struct Case {
    std::string name;
    std::string base;
    std::string public_key;
    std::vector<std::string> args;
    std::string refusal;  // empty: published, signed
  };
  const std::vector<Case> cases = {
      {"plain HTTP elsewhere", "http://updates.example.org/launcher", "", {}, "plain HTTP outside loopback"},
      {"plain HTTP, loopback-looking name", "HTTP://127.0.0.1.example.org/", "", {}, "plain HTTP outside loopback"},
      {"keyed, no signing key", "https://updates.example.org/launcher", key.public_hex(), {},
       "accepts only archives signed by its key"},
      {"keyed, another key", "https://updates.example.org/launcher", key.public_hex(),
       {"--sign", (root / "other.pem").string()}, "is not the private half"},
      {"keyed, its key", "https://updates.example.org/launcher", key.public_hex(),
       {"--sign", (root / "key.pem").string()}, ""},
      {"keyed as PEM, its key", "https://updates.example.org/launcher", pem_escaped,
       {"--sign", (root / "key.pem").string()}, ""},
      {"loopback HTTP, its key", "http://[::1]:8080/", key.public_hex(), {"--sign", (root / "key.pem").string()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(build / "generated/build_settings.hpp",
               "inline constexpr std::string_view display_name = \"Brelvix Launcher\";\n"
               "inline constexpr std::string_view update_base_url = \"" + c.base + "\";\n"
               "inline constexpr std::string_view update_public_key = \"" + c.public_key + "\";\n");
    const fs::path out = root / ("out-" + std::to_string(&c - cases.data()));
    std::vector<std::string> args = {"--no-build", "--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto script = shared::platform::run_captured(
        {.program = BRELVIX_SOURCE_DIR "/scripts/bundle", .args = args,
         .stdout_to = shared::platform::Stream::Pipe, .stderr_to = shared::platform::Stream::Pipe,
         .env = {{"BUILD_DIR", build.string()}}},
        std::chrono::seconds(60));
    ASSERT_TRUE(script.has_value()) << script.error().detailed();
    const fs::path archive = out / "brelvix_launcher_linux.tar.gz";
    if (!c.refusal.empty()) {
      EXPECT_FALSE(script->status.success());
      EXPECT_NE(script->stderr_text.find(c.refusal), std::string::npos) << script->stderr_text;
      EXPECT_FALSE(fs::exists(archive));
      continue;
    }
    ASSERT_TRUE(script->status.success()) << script->stderr_text;
    auto verified = update::verify_signature(update::release_signed_data(std::string(40, 'c'), bytes_of(read_file(archive))),
                                             bytes_of(read_file(fs::path(archive.string() + ".sig"))),
                                             key.public_pem());
    EXPECT_TRUE(verified.has_value()) << verified.error().detailed();
  }
}

}  // namespace

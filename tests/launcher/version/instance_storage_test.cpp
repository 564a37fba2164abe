// The local instance list: its file, the merged view with the server's list,
// and adding, marking and deleting instances in a temporary launcher folder.
#include "version/instance_storage.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::version::InstanceStatus;
using launcher::version::InstanceStorage;
using launcher::version::LocalInstance;
using launcher::version::VersionInfo;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

// Builds the smallest entry the tests need. Two calls with the same id and no other argument
// compare equal; a different `sha1` makes the same-named entry a different one. With no name
// given, the id serves as the instance's name in lookups, marks and deletes.
VersionInfo info(std::string id, std::optional<std::string> name = std::nullopt, std::string sha1 = "aa") {
  VersionInfo v;
  v.id = std::move(id);
  // Reads `v.id`, not `id`, which was moved from on the line before.
  v.url = "https://example.invalid/" + v.id + ".json";
  v.sha1 = std::move(sha1);
  v.name = std::move(name);
  return v;
}

LocalInstance local(VersionInfo v, InstanceStatus status) {
  LocalInstance l;
  l.version_info = std::move(v);
  l.status = status;
  return l;
}

// Captures the log lines of the storage code under its logger name, so a test can check both what
// was logged and that nothing was.
struct Records : test_support::LogRecords {
  Records() : LogRecords("launcher::version::instance_storage") {}
};

// GoogleTest builds a new fixture for each test, so every test gets its own temporary folder and
// no list file to begin with. The helpers wait for the asynchronous calls to finish, so the list
// in memory and the file can be checked on the next line.
class Storage : public ::testing::Test {
 protected:
  Storage() {
    config.data_directory = dir / "data";
    fs::create_directories(config.data_directory);
  }
  fs::path file() const { return config.data_directory / "local_instances.json"; }
  // Builds a separate storage from the file alone. Comparing its list with that of a storage
  // already in use shows whether memory and disk agree.
  InstanceStorage load() { return runtime.block_on(InstanceStorage::load(config, runtime.blocking_executor())); }
  // Passes no result on: tests judge an add by the list and the file it leaves.
  void add(InstanceStorage& s, VersionInfo v) {
    runtime.block_on(s.add_instance(std::move(v), config, runtime.blocking_executor()));
  }
  // `entry` is what the sync ran from, which may have been replaced since. True means the sync was
  // recorded, false that it was turned down and nothing was saved.
  bool mark(InstanceStorage& s, VersionInfo entry) {
    return runtime.block_on(s.mark_downloaded(std::move(entry), config, runtime.blocking_executor()));
  }
  // An unknown name or a refused folder still counts as success here; the error case the tests
  // cover is a folder that could not be moved.
  shared::Result<void> remove(InstanceStorage& s, std::string name) {
    return runtime.block_on(s.delete_instance(std::move(name), config, runtime.blocking_executor()));
  }
  fs::path instance_dir(std::string_view name) const { return config.data_directory / "instances" / name; }
  // The background removal ends on its own; waits for it, briefly.
  static bool gone(const fs::path& p) {
    // Polls 500 times at 2 ms, so it gives up after roughly one second. The check after the loop
    // decides, which also covers a folder that vanished during the last sleep.
    for (int i = 0; i < 500 && fs::exists(p); ++i) std::this_thread::sleep_for(2ms);
    return !fs::exists(p);
  }

  shared::runtime::Runtime runtime{2, 2};
  test_support::TempDir dir;
  // Where a deleted instance's folder goes, below the instances folder.
  fs::path aside() const { return config.data_directory / "instances" / launcher::version::DELETED_INSTANCES_DIR; }
  // A folder that exists but is empty counts as nothing moved. The existence test has to come
  // first, because `fs::is_empty` throws on a missing path.
  bool nothing_aside() const { return !fs::exists(aside()) || fs::is_empty(aside()); }
  launcher::config::Config config;
};

// Covers the rules of the merged view. A name only the server lists is Missing; one in both lists
// shows the server's entry, with a status found by comparing the two; one held only locally is
// shown as stored.
TEST(InstanceStorageView, MergesLocalAndRemoteEntries) {
  auto remote_only = info("remote-only");
  auto both_equal = info("both-equal");
  auto both_differ = info("both-differ");
  auto differ_remote = both_differ;
  // The main `sha1` stays "aa" on both sides, so a change in the extra metadata alone has to make
  // the instance Outdated.
  differ_remote.extra_metadata_sha1 = "bb";
  // "ab" and "AB" are the same hexadecimal value, yet the view has to treat them as different.
  auto case_differs = info("case", std::nullopt, "ab");
  auto case_remote = info("case", std::nullopt, "AB");

  InstanceStorage s;
  // "both-equal" and "both-differ" are stored with the opposite of the status expected below, so a
  // view that merely copied the stored status would fail.
  s.instances = {local(both_equal, InstanceStatus::Outdated), local(both_differ, InstanceStatus::UpToDate),
                 local(info("local-only"), InstanceStatus::Outdated), local(case_differs, InstanceStatus::UpToDate),
                 local(info("twice", std::nullopt, "first"), InstanceStatus::UpToDate),
                 local(info("twice", std::nullopt, "second"), InstanceStatus::Outdated),
                 local(info("id-x", "Named"), InstanceStatus::UpToDate)};
  EXPECT_FALSE(s.get_instance("remote-only"));  // no remote list yet
  s.remote_versions = std::vector<VersionInfo>{remote_only, both_equal, differ_remote, case_remote};

  struct Case {
    std::string name;
    // Empty means that neither list has an instance of that name.
    std::optional<LocalInstance> expected;
  };
  const std::vector<Case> cases = {
      {"remote-only", local(remote_only, InstanceStatus::Missing)},
      {"both-equal", local(both_equal, InstanceStatus::UpToDate)},  // stored Outdated does not matter
      {"both-differ", local(differ_remote, InstanceStatus::Outdated)},
      {"case", local(case_remote, InstanceStatus::Outdated)},  // SHA-1 compared byte for byte
      {"local-only", local(info("local-only"), InstanceStatus::Outdated)},
      {"twice", local(info("twice", std::nullopt, "first"), InstanceStatus::UpToDate)},
      {"Named", local(info("id-x", "Named"), InstanceStatus::UpToDate)},
      {"id-x", std::nullopt},  // names, not ids
      {"nowhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.get_instance(c.name), c.expected) << c.name;
}

// Pins the exact bytes of the list file: key order, no spaces, and absent optional values written
// as null or an empty array. A change to any of these changes a file that launchers already have
// on disk.
TEST_F(Storage, FileIsCompactAndReadsBack) {
  auto s = load();
  EXPECT_TRUE(s.instances.empty());
  EXPECT_FALSE(fs::exists(file()));  // loading writes nothing

  auto full = info("fabric", "My pack");
  full.inherits_from = {{"1.20.1", "https://example.invalid/1.20.1.json", "cc"}};
  full.extra_metadata_url = "https://example.invalid/extra.json";
  full.extra_metadata_sha1 = "dd";
  // Each add saves at once and stores the entry as Outdated, since nothing has been downloaded for
  // it yet.
  add(s, full);
  add(s, info("1.20.1"));
  EXPECT_EQ(read_file(file()),
            R"([{"version_info":{"id":"fabric","url":"https://example.invalid/fabric.json","sha1":"aa","name":"My pack",)"
            R"("inherits_from":[{"id":"1.20.1","url":"https://example.invalid/1.20.1.json","sha1":"cc"}],)"
            R"("extra_metadata_url":"https://example.invalid/extra.json","extra_metadata_sha1":"dd"},"status":"Outdated"},)"
            R"({"version_info":{"id":"1.20.1","url":"https://example.invalid/1.20.1.json","sha1":"aa","name":null,)"
            R"("inherits_from":[],"extra_metadata_url":null,"extra_metadata_sha1":null},"status":"Outdated"}])");
  EXPECT_EQ(load().instances, s.instances);

  // Absent optional keys read as empty, and are written back in full.
  write_file(file(), R"([{"version_info":{"id":"old","url":"u","sha1":"s"},"status":"UpToDate"}] )");
  auto old = load();
  // The text just written ends in a space after the closing bracket, which is accepted; other text
  // there, as in the next test's "[] x", makes the file unusable.
  ASSERT_EQ(old.instances.size(), 1u);
  EXPECT_EQ(old.instances[0], local(VersionInfo{.id = "old", .url = "u", .sha1 = "s"}, InstanceStatus::UpToDate));
  EXPECT_FALSE(old.unusable_file);
  // Marking the unchanged entry serves to force a save. No server list is set, so the entry is
  // compared with the stored one and matches.
  EXPECT_TRUE(mark(old, old.instances[0].version_info));
  EXPECT_EQ(read_file(file()),
            R"([{"version_info":{"id":"old","url":"u","sha1":"s","name":null,"inherits_from":[],)"
            R"("extra_metadata_url":null,"extra_metadata_sha1":null},"status":"UpToDate"}])");
  // Filling in absent keys is no reason for a backup; that is for a file that could not be read.
  EXPECT_FALSE(fs::exists(file().string() + ".bak"));
}

// A list file that cannot be read loads as an empty list with `unusable_file` set. The first save
// after that would destroy its contents, so they are kept beside it under the .bak name first.
TEST_F(Storage, UnusableFileIsKeptOnceAsBak) {
  const fs::path bak = file().string() + ".bak";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown status", R"([{"version_info":{"id":"a","url":"u","sha1":"s"},"status":"Synced"}])"},
      {"missing key", R"([{"version_info":{"id":"a","url":"u","sha1":"s"}}])"},
      {"trailing text", R"([] x)"},
      {"not UTF-8", "[\xff\xfe]"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // All rounds share one folder, and the round before left "older backup" here. Removing a file
    // that is not there is no error, so the first round passes too.
    fs::remove(bak);
    write_file(file(), bytes);
    auto s = load();
    EXPECT_TRUE(s.instances.empty());
    EXPECT_TRUE(s.unusable_file);
    EXPECT_EQ(read_file(file()), bytes);  // untouched until a save
    add(s, info("new"));
    EXPECT_EQ(read_file(bak), bytes);
    EXPECT_EQ(load().instances, s.instances);
    // Stands in for the backup just made: if the second save of the same storage made one again,
    // this text would be lost.
    write_file(bak, "older backup");
    add(s, info("newer"));
    EXPECT_EQ(read_file(bak), "older backup");  // once only
  }
}

// A finished sync is recorded only if the entry it ran from is still the current one: the server's
// entry when the server lists the name, otherwise the first stored entry of that name.
TEST_F(Storage, MarkDownloaded) {
  auto s = load();
  // Neither stored "a" (checksums "aa" and "old") equals the server's "new", so marking the
  // server's entry has to replace both of them.
  s.instances = {local(info("a"), InstanceStatus::Outdated), local(info("b"), InstanceStatus::Outdated),
                 local(info("a", std::nullopt, "old"), InstanceStatus::Outdated),
                 local(info("c"), InstanceStatus::Outdated)};
  auto remote_a = info("a", std::nullopt, "new");
  s.remote_versions = std::vector<VersionInfo>{remote_a};

  Records records;
  // Not a valid list, so any save would replace it and show up in the check below.
  write_file(file(), "sentinel");
  // Synced from an entry the server no longer lists as it is, or from one
  // that no local entry (first of its name) holds: nothing recorded.
  EXPECT_FALSE(mark(s, info("a", std::nullopt, "older")));
  // The server does not list "b", so the stored entry decides: its checksum is "aa", not "second".
  EXPECT_FALSE(mark(s, info("b", std::nullopt, "second")));
  EXPECT_FALSE(mark(s, info("nowhere")));
  EXPECT_EQ(read_file(file()), "sentinel");  // nothing saved
  EXPECT_EQ(s.instances[0], local(info("a"), InstanceStatus::Outdated));
  auto logged = records.all();
  // Stops the test here on a wrong count, as the lines below index the records.
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& r : logged) EXPECT_EQ(r.level, shared::logs::Level::Warn);
  EXPECT_EQ(logged[0].message, "Not recording the sync of a: the server lists another entry for it");
  EXPECT_EQ(logged[1].message, "Not recording the sync of b: its entry changed while it ran");
  EXPECT_EQ(logged[2].message, "Tried to mark non-existent version as downloaded: nowhere");

  // The stored order goes from a, b, a, c to b, c, a.
  EXPECT_TRUE(mark(s, remote_a));  // every stored "a" gives way to the server's entry, at the end
  EXPECT_EQ(s.instances, (std::vector<LocalInstance>{local(info("b"), InstanceStatus::Outdated),
                                                     local(info("c"), InstanceStatus::Outdated),
                                                     local(remote_a, InstanceStatus::UpToDate)}));
  EXPECT_EQ(load().instances, s.instances);

  // The list is now b, c, a, b, which puts this duplicate at index 3.
  s.instances.push_back(local(info("b", std::nullopt, "second"), InstanceStatus::Outdated));
  EXPECT_TRUE(mark(s, info("b")));  // not listed by the server: the first stored entry only
  EXPECT_EQ(s.instances[0], local(info("b"), InstanceStatus::UpToDate));
  EXPECT_EQ(s.instances[3].status, InstanceStatus::Outdated);
}

// An instance made by the new-instance window (its documents' addresses are
// the generator's "empty-url/...") is its own whatever the server lists
// under its name: the view is the local record, and a sync of the server's
// entry is never recorded over it.
TEST_F(Storage, AnInstanceCreatedHereIsNeverTheServersEntryOfItsName) {
  auto s = load();
  VersionInfo created;
  created.id = "1.20.1";
  created.url = "empty-url/versions/1.20.1/1.20.1.json";
  created.sha1 = "cc";
  created.name = "RP Pack";
  created.extra_metadata_url = "empty-url/versions_extra/RP Pack.json";
  created.extra_metadata_sha1 = "dd";
  auto server = info("rp-1.0", "RP Pack", "ee");
  // Both names are also on the server's list with other contents. Only the address form of "RP
  // Pack" sets it apart, so "Synced" shows that the usual comparison still applies to the rest.
  s.instances = {local(created, InstanceStatus::UpToDate), local(info("Synced"), InstanceStatus::UpToDate)};
  s.remote_versions = std::vector<VersionInfo>{server, info("Synced", std::nullopt, "new")};

  EXPECT_EQ(s.get_instance("RP Pack"), local(created, InstanceStatus::UpToDate));
  EXPECT_EQ(s.get_instance("Synced"), local(info("Synced", std::nullopt, "new"), InstanceStatus::Outdated));  // a server's own
  Records records;
  write_file(file(), "sentinel");
  EXPECT_FALSE(mark(s, server));
  EXPECT_EQ(read_file(file()), "sentinel");
  EXPECT_EQ(s.instances[0], local(created, InstanceStatus::UpToDate));
  // Set back so that the next mark has something to change. It succeeds although the server lists
  // another entry under this name, because that list has no say over an instance created here.
  s.instances[0].status = InstanceStatus::Outdated;
  EXPECT_TRUE(mark(s, created));
  EXPECT_EQ(s.instances[0], local(created, InstanceStatus::UpToDate));
  EXPECT_EQ(load().instances, s.instances);
}

// Deleting an up-to-date instance drops every entry of its name, saves the list and renames the
// folder out of the way before the call returns; only the removal of the renamed folder is left
// for later.
TEST_F(Storage, DeleteMovesTheDirectoryToAFreeNameAside) {
  auto s = load();
  s.instances = {local(info("pack"), InstanceStatus::UpToDate), local(info("other"), InstanceStatus::UpToDate),
                 local(info("pack", std::nullopt, "dup"), InstanceStatus::Outdated)};
  write_file(instance_dir("pack") / "saves/world/level.dat", "level");
  // A plain file takes a name as much as a folder does. With `pack_0` and `pack_1` both in use,
  // the first free number is 2.
  write_file(aside() / "pack_0", "taken");
  write_file(aside() / "pack_1" / "x", "taken");  // a rename onto it would fail

  Records records;
  EXPECT_TRUE(remove(s, "pack"));
  // An ordinary delete logs nothing.
  EXPECT_TRUE(records.all().empty());
  EXPECT_EQ(s.instances, (std::vector<LocalInstance>{local(info("other"), InstanceStatus::UpToDate)}));
  EXPECT_EQ(load().instances, s.instances);
  EXPECT_FALSE(fs::exists(instance_dir("pack")));
  EXPECT_TRUE(fs::exists(aside() / "pack_0"));
  EXPECT_TRUE(fs::exists(aside() / "pack_1"));
  EXPECT_TRUE(gone(aside() / "pack_2"));  // moved there, then removed in the background
}

// The stored status decides what happens to the folder: for an Outdated instance only the list
// entry goes, while an UpToDate one has its folder moved as well.
TEST_F(Storage, DeleteOfAnOutdatedOrUnknownInstance) {
  auto s = load();
  s.instances = {local(info("made-here"), InstanceStatus::Outdated)};
  write_file(instance_dir("made-here") / "options.txt", "keep");
  EXPECT_TRUE(remove(s, "made-here"));
  EXPECT_TRUE(s.instances.empty());
  // Deleting the last entry writes an empty array rather than removing the file.
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_EQ(read_file(instance_dir("made-here") / "options.txt"), "keep");  // its directory stays

  write_file(file(), "sentinel");
  s.instances = {local(info("kept"), InstanceStatus::UpToDate)};
  // Asking for a name that is not listed succeeds and leaves the stored entry alone.
  EXPECT_TRUE(remove(s, "unknown"));
  EXPECT_EQ(read_file(file()), "sentinel");  // nothing written
  EXPECT_TRUE(nothing_aside());
}

// The name becomes part of a path, so "." would mean the instances folder itself, and both ".."
// and "a/../.." the data folder above it. Such a folder must not be moved, but the entry still
// goes, so the user can get rid of it.
TEST_F(Storage, DeleteRefusesNamesOutsideTheInstancesFolder) {
  for (const std::string name : {".", "..", "a/../..", ""}) {
    SCOPED_TRACE(name);
    // Created anew in each round, so the count of one below covers that round's delete alone.
    Records records;
    auto s = load();
    s.instances = {local(info("x", name), InstanceStatus::UpToDate), local(info("other"), InstanceStatus::UpToDate)};
    // These two files are the witnesses: this one would move with the instances folder,
    // `config.json` with the data folder.
    write_file(instance_dir("other") / "options.txt", "keep");
    write_file(config.data_directory / "config.json", "{}");
    EXPECT_TRUE(remove(s, name));
    EXPECT_EQ(s.instances, (std::vector<LocalInstance>{local(info("other"), InstanceStatus::UpToDate)}));
    EXPECT_EQ(read_file(instance_dir("other") / "options.txt"), "keep");
    EXPECT_TRUE(fs::exists(config.data_directory / "config.json"));
    EXPECT_TRUE(nothing_aside());
    auto logged = records.all();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, shared::logs::Level::Error);
    EXPECT_TRUE(logged[0].message.starts_with("Refusing to move the directory of instance")) << logged[0].message;
  }
}

// A move that fails for any other reason than the file systems keeps the
// entry, the list file and the folder, and the caller gets the error.
TEST_F(Storage, AFailedMoveKeepsTheEntryAndTheFolder) {
  auto s = load();
  s.instances = {local(info("pack"), InstanceStatus::UpToDate), local(info("other"), InstanceStatus::UpToDate)};
  write_file(instance_dir("pack") / "options.txt", "keep");
  write_file(file(), "sentinel");
  // A file where the folder for deleted instances belongs: the rename into
  // it fails whoever runs the test.
  write_file(aside(), "in the way");
  Records records;
  auto r = remove(s, "pack");
  // Has to stop the test on success, since the next line reads the error, which exists only in a
  // failed result.
  ASSERT_FALSE(r) << "the failed move was reported as done";
  // The error text must name the folder that could not be moved.
  EXPECT_NE(r.error().detailed().find(instance_dir("pack").string()), std::string::npos) << r.error().detailed();
  // The entry may leave the list only once the folder has been moved; otherwise the folder would
  // stay behind with nothing listing it.
  EXPECT_EQ(s.instances.size(), 2u);
  EXPECT_EQ(read_file(file()), "sentinel");
  EXPECT_EQ(read_file(instance_dir("pack") / "options.txt"), "keep");
  auto logged = records.all();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, shared::logs::Level::Error);
  EXPECT_TRUE(logged[0].message.starts_with("Error moving instance directory:\n")) << logged[0].message;
}

}  // namespace

// The instance sync against one loopback server that serves a whole
// instance: what a first, a second, a forced and a repairing sync fetch, the
// checksum requests of present libraries, hostile native jars, the include
// rules' flags, and a cancelled sync.
#include "version/sync.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/digest.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "utils/atomic_write.hpp"
#include "utils/debug_text.hpp"
#include "utils/network.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = shared::version::version_metadata;
namespace ev = shared::version::extra_version_metadata;
namespace sync = launcher::version::sync;
using launcher::version::CompleteVersionMetadata;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

using test_support::sha1;

// A zip whose entries are (name, content); a content starting with "->"
// makes a symbolic link to the rest.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, std::size_t room = 1 << 20) {
  std::vector<char> buffer(room);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    if (content.starts_with("->")) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, content.substr(2).c_str());
      archive_entry_set_perm(e, 0777);
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
      archive_write_header(a, e);
      archive_write_data(a, content.data(), content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The regular files below `root`, as paths relative to it.
std::set<std::string> files_in(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).string());
  }
  return out;
}

constexpr int ASSET_COUNT = 300;

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    serve("/client.jar", "client jar");
    serve("/libs/a.jar", "library a");
    serve("/repo//org/b/b/1.0/b-1.0.jar", "library b");
    server.on_get("/repo/org/b/b/1.0/b-1.0.jar.sha1", sha1("library b"));
    natives_zip = make_zip({{"/abs", "x"},
                            {"../up", "x"},
                            {"link", "->/etc/passwd"},
                            {"dir/../lib.so", "native"},
                            {"META-INF/MANIFEST.MF", "m"}});
    serve("/natives.jar", natives_zip);
    // The jars of the other systems, which a Linux sync never fetches.
    other_natives = {make_zip({{"lib.dylib", "osx"}}), make_zip({{"lib.dll", "windows"}})};
    serve("/natives-osx.jar", other_natives[0]);
    serve("/natives-windows.jar", other_natives[1]);
    serve("/agent.jar", "agent");
    serve("/mods/m.jar", "mod");
    serve("/config/c.txt", "config");
    std::string index = R"({"objects":{)";
    for (int i = 0; i < ASSET_COUNT; ++i) {
      const std::string body = "asset " + std::to_string(i);
      const std::string h = sha1(body);
      asset_hashes.push_back(h);
      if (i) index += ",";
      index += "\"a/" + std::to_string(i) + "\":{\"hash\":\"" + h + "\",\"size\":" + std::to_string(body.size()) + "}";
      serve("/assets/" + h.substr(0, 2) + "/" + h, body);
    }
    index += "}}";
    serve("/index.json", index);

    vm::VersionMetadata base;
    base.id = "test-base";
    base.main_class = "Main";
    base.downloads = vm::Downloads{vm::Download{sha1("client jar"), server.url("/client.jar")}};
    base.asset_index = vm::AssetIndex{"idx", sha1(index), server.url("/index.json")};
    vm::Library a;
    a.name = "org.a:a:1.0";
    a.downloads = vm::LibraryDownloads{vm::Download{sha1("library a"), server.url("/libs/a.jar")}, std::nullopt};
    vm::Library b;
    b.name = "org.b:b:1.0";
    b.url = server.url("/repo/");
    vm::Library c;
    c.name = "org.c:c:1.0";
    std::unordered_map<std::string, vm::Download> classifiers;
    classifiers.emplace("natives-linux", vm::Download{sha1(natives_zip), server.url("/natives.jar")});
    classifiers.emplace("natives-osx", vm::Download{sha1(other_natives[0]), server.url("/natives-osx.jar")});
    classifiers.emplace("natives-windows", vm::Download{sha1(other_natives[1]), server.url("/natives-windows.jar")});
    c.downloads = vm::LibraryDownloads{std::nullopt, std::move(classifiers)};
    c.natives = std::unordered_map<std::string, std::string>{
        {"linux", "natives-linux"}, {"osx", "natives-osx"}, {"windows", "natives-windows"}};
    base.libraries = {a, b, c};
    vm::VersionMetadata own;
    own.id = "inst-1.0";
    own.inherits_from = "test-base";
    own.main_class = "Main";
    metadata.name = "inst";
    metadata.metadata = {base, own};
    ev::ExtraVersionMetadata extra;
    ev::Include mods;
    mods.path = "mods";
    mods.objects = {ev::Object{"mods/m.jar", sha1("mod"), server.url("/mods/m.jar")}};
    ev::Include config;
    config.path = "config";
    config.overwrite = false;
    config.objects = {ev::Object{"config/c.txt", sha1("config"), server.url("/config/c.txt")}};
    extra.include = {mods, config};
    extra.resources_url_base = server.url("/assets");
    metadata.extra_metadata = extra;

    settings.libraries_base_url = server.url("/official/");
    settings.assets_base_url = server.url("/official-assets");
    settings.authlib_injector_url = server.url("/agent.jar");
    settings.authlib_injector_sha1 = sha1("agent");
    settings.download.blocking = runtime.blocking_executor();
  }

  void serve(const std::string& path, std::string body) { server.on_get(path, std::move(body)); }

  shared::Result<void> run(bool force) {
    auto bar = std::make_shared<shared::progress::NoProgressBar<launcher::lang::LangMessage>>();
    auto result = runtime.block_on(sync::sync_instance(metadata, dir.path(), dir / "assets", bar, force, settings));
    if (!result) std::cerr << "sync failed: " << result.error().detailed() << "\n";
    return result;
  }

  // GET counts by path since the last call.
  std::map<std::string, int> new_requests() {
    auto all = server.requests();
    std::map<std::string, int> counts;
    for (std::size_t i = seen; i < all.size(); ++i) ++counts[all[i].path];
    seen = all.size();
    return counts;
  }

  fs::path lib(std::string_view rel) const { return dir / "libraries" / rel; }

  // The base document with further members, as a server's document would
  // carry them (`members` begins with a comma).
  void add_to_base(std::string_view members) {
    std::string text = metadata.metadata[0].serialize();
    text.insert(text.size() - 1, members);
    auto doc = vm::VersionMetadata::parse(text);
    ASSERT_TRUE(doc) << doc.error().detailed();
    metadata.metadata[0] = std::move(*doc);
  }

  // An asset index of three names over two of the served objects, with the
  // top-level flag `flag` ("virtual" or "map_to_resources"), as the base's index.
  void use_old_index(std::string_view id, std::string_view flag) {
    const std::string index = R"({"objects":{"sounds/step/grass1.ogg":{"hash":")" + asset_hashes[0] +
                              R"(","size":7},"lang/en_US.lang":{"hash":")" + asset_hashes[1] +
                              R"(","size":7},"sounds/step/grass2.ogg":{"hash":")" + asset_hashes[0] + R"(","size":7}},")" +
                              std::string(flag) + R"(":true})";
    serve("/" + std::string(id) + ".json", index);
    metadata.metadata[0].asset_index = vm::AssetIndex{std::string(id), sha1(index), server.url("/" + std::string(id) + ".json")};
  }

  test_support::TestServer server;
  shared::runtime::Runtime runtime{2, 4};
  test_support::TempDir dir;
  CompleteVersionMetadata metadata;
  sync::SyncSettings settings;
  std::string natives_zip;
  std::vector<std::string> other_natives;  // osx, windows
  std::vector<std::string> asset_hashes;
  std::size_t seen = 0;
};

TEST_F(SyncTest, FirstSyncFetchesWhatIsMissingAndLaterSyncsOnlyWhatIsWrong) {
  ASSERT_TRUE(run(false).has_value());
  auto first = new_requests();
  EXPECT_EQ(first.size(), 8u + ASSET_COUNT);  // no checksum request for a missing library
  for (const auto& [path, count] : first) EXPECT_EQ(count, 1) << path;
  EXPECT_FALSE(first.contains("/repo/org/b/b/1.0/b-1.0.jar.sha1"));
  EXPECT_EQ(read_file(dir / "versions/inst-1.0/inst-1.0.jar"), "client jar");
  EXPECT_EQ(read_file(lib("org/b/b/1.0/b-1.0.jar")), "library b");
  // The native jar of this system only.
  EXPECT_EQ(sync::natives_os_key(), "linux");
  EXPECT_EQ(read_file(lib("org/c/c/1.0/natives-linux/natives.jar")), natives_zip);
  EXPECT_FALSE(fs::exists(lib("org/c/c/1.0/natives-osx")));
  EXPECT_FALSE(fs::exists(lib("org/c/c/1.0/natives-windows")));
  EXPECT_EQ(read_file(lib("authlib-injector.jar")), "agent");
  EXPECT_EQ(read_file(dir / "instances/inst/mods/m.jar"), "mod");
  EXPECT_TRUE(fs::exists(dir / "instances/inst/config/.download_complete"));
  EXPECT_FALSE(fs::exists(dir / "instances/inst/mods/.download_complete"));
  const auto& h = asset_hashes[7];
  EXPECT_EQ(read_file(dir / "assets/objects" / h.substr(0, 2) / h), "asset 7");

  // Natives: only safe relative names, no links.
  const fs::path natives = dir / "natives/test-base";
  EXPECT_EQ(read_file(natives / "lib.so"), "native");
  EXPECT_EQ(read_file(natives / "META-INF/MANIFEST.MF"), "m");
  EXPECT_FALSE(fs::exists(natives / "abs"));
  EXPECT_FALSE(fs::exists(dir / "natives/up"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(natives / "link")));
  EXPECT_FALSE(fs::exists(natives / "lib.dylib"));
  EXPECT_FALSE(fs::exists(natives / "lib.dll"));

  // Second, unforced: only the checksum of the library without a recorded SHA-1.
  write_file(dir / "instances/inst/mods/extra.txt", "extra");
  fs::remove(dir / "instances/inst/config/c.txt");
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(new_requests(), (std::map<std::string, int>{{"/repo/org/b/b/1.0/b-1.0.jar.sha1", 1}}));
  EXPECT_FALSE(fs::exists(dir / "instances/inst/mods/extra.txt"));
  EXPECT_FALSE(fs::exists(dir / "instances/inst/config/c.txt"));  // the marker keeps the user's choice

  // A corrupted library and a corrupted asset: the library comes back, the
  // asset only in a forced sync, which also restores the include object.
  write_file(lib("org/a/a/1.0/a-1.0.jar"), "broken");
  write_file(dir / "assets/objects" / h.substr(0, 2) / h, "broken");
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(new_requests(), (std::map<std::string, int>{{"/libs/a.jar", 1}, {"/repo/org/b/b/1.0/b-1.0.jar.sha1", 1}}));
  EXPECT_EQ(read_file(lib("org/a/a/1.0/a-1.0.jar")), "library a");
  ASSERT_TRUE(run(true).has_value());
  EXPECT_EQ(new_requests(), (std::map<std::string, int>{{"/assets/" + h.substr(0, 2) + "/" + h, 1},
                                                         {"/config/c.txt", 1},
                                                         {"/repo/org/b/b/1.0/b-1.0.jar.sha1", 1}}));
  EXPECT_EQ(read_file(dir / "assets/objects" / h.substr(0, 2) / h), "asset 7");
  EXPECT_EQ(read_file(dir / "instances/inst/config/c.txt"), "config");
  EXPECT_TRUE(fs::exists(dir / "instances/inst/config/.download_complete"));
}

TEST_F(SyncTest, MetadataErrorsAndTheAgentRule) {
  auto no_client = metadata;
  no_client.metadata[0].downloads.reset();
  std::swap(metadata, no_client);
  auto failed = run(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Missing client download");
  EXPECT_TRUE(server.requests().empty());
  std::swap(metadata, no_client);

  metadata.extra_metadata->auth_backend = ev::AuthBackend{ev::MicrosoftAuthBackend{}};
  ASSERT_TRUE(run(false).has_value());
  EXPECT_FALSE(new_requests().contains("/agent.jar"));
  EXPECT_FALSE(fs::exists(lib("authlib-injector.jar")));
}

TEST_F(SyncTest, ChecksumFilesOfPresentLibraries) {
  // 25 present libraries without SHA-1: one request each, at most 20 at once,
  // a 404 is a warning, a 500 fails.
  std::vector<vm::Library> libraries;
  for (int i = 0; i < 25; ++i) {
    vm::Library l;
    l.name = "org.n:n" + std::to_string(i) + ":1";
    l.url = server.url("/many/");
    const std::string rel = "org/n/n" + std::to_string(i) + "/1/n" + std::to_string(i) + "-1.jar";
    write_file(lib(rel), "present");
    auto reply = test_support::Reply::text(sha1("present")).with(test_support::Behaviour::DelayHead, 100ms);
    if (i == 3) reply = test_support::Reply::status_code(404);
    server.on_get("/many/" + rel + ".sha1", std::move(reply));
    libraries.push_back(l);
  }
  test_support::LogRecords log("launcher::version::sync");
  auto entries = runtime.block_on(sync::get_libraries_entries(libraries, dir / "libraries", settings));
  ASSERT_TRUE(entries.has_value()) << entries.error().detailed();
  EXPECT_EQ(new_requests().size(), 25u);
  EXPECT_LE(server.max_in_flight(), 20u);
  EXPECT_GE(server.max_in_flight(), 2u);
  ASSERT_EQ(entries->size(), 25u);
  for (int i = 0; i < 25; ++i) {
    if (i == 3) {
      EXPECT_FALSE((*entries)[i].remote_sha1.has_value());
    } else {
      EXPECT_EQ((*entries)[i].remote_sha1, sha1("present"));
    }
  }
  const auto warnings = log.messages(shared::logs::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("SHA1 hash not found: ")) << warnings[0];

  server.on_status("/many/org/n/n5/1/n5-1.jar.sha1", 500);
  auto failed = runtime.block_on(sync::get_libraries_entries(libraries, dir / "libraries", settings));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().http_status(), 500);
}

TEST_F(SyncTest, CancelledSyncStopsItsTransfers) {
  for (const auto& h : asset_hashes) {
    server.on_get("/assets/" + h.substr(0, 2) + "/" + h, test_support::Reply::text("x").with(test_support::Behaviour::DelayHead));
  }
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal signal;
  auto bar = std::make_shared<shared::progress::NoProgressBar<launcher::lang::LangMessage>>();
  auto work = sync::sync_instance(metadata, dir.path(), dir / "assets", bar, false, settings);
  auto done = asio::co_spawn(strand, std::move(work), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Only asset objects stall, so four requests in flight are theirs.
  server.wait_until([](const auto& s) { return s.in_flight >= 4; });
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(done.get(), asio::system_error);
  server.wait_until([](const auto& s) { return s.connections_open == 0; });
}

// The flags of include rules: deletion, entries and markers.
TEST_F(SyncTest, IncludeRuleFlags) {
  struct Case {
    bool overwrite, delete_extra, recursive, force;
    bool deleted;
    int entries_without_marker;  // of two objects, one present
    int entries_with_marker;
    bool marker;
  };
  const std::vector<Case> cases = {
      {true, true, false, false, true, 2, 2, false},   {true, false, false, false, false, 2, 2, false},
      {true, false, true, true, true, 2, 2, false},    {false, true, false, false, false, 1, 0, true},
      {false, false, true, false, false, 1, 1, false}, {false, false, false, true, true, 2, 2, true},
      {false, true, true, true, true, 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.overwrite << c.delete_extra << c.recursive << c.force);
    test_support::TempDir inst;
    ev::Include rule;
    rule.path = "r";
    rule.overwrite = c.overwrite;
    rule.delete_extra = c.delete_extra;
    rule.recursive = c.recursive;
    rule.objects = {ev::Object{"r/present", sha1("p"), "u1"}, ev::Object{"r//sub/missing", sha1("m"), "u2"}};
    const std::vector<ev::Include> rules = {rule};
    for (bool with_marker : {false, true}) {
      write_file(inst / "r/present", "p");
      write_file(inst / "r/extra", "e");
      fs::remove(inst / "r/.download_complete");
      if (with_marker) write_file(inst / "r/.download_complete", "");
      auto entries = runtime.block_on(sync::get_objects_entries(inst.path(), rules, c.force, runtime.blocking_executor()));
      ASSERT_TRUE(entries.has_value());
      EXPECT_EQ(static_cast<int>(entries->size()), with_marker ? c.entries_with_marker : c.entries_without_marker);
      EXPECT_EQ(fs::exists(inst / "r/extra"), !c.deleted);
      EXPECT_TRUE(fs::exists(inst / "r/present"));
    }
    fs::remove(inst / "r/.download_complete");
    ASSERT_TRUE(runtime.block_on(sync::mark_download_complete(rules, inst.path(), runtime.blocking_executor())));
    EXPECT_EQ(fs::exists(inst / "r/.download_complete"), c.marker);
  }

  // A rule on the instance folder itself never deletes; a rule path that is
  // a link is not listed through.
  test_support::TempDir inst, outside;
  write_file(outside / "keep", "k");
  write_file(inst / "keep", "k");
  fs::create_directory_symlink(outside.path(), inst / "linked");
  ev::Include root;
  root.path = ".";
  ev::Include linked;
  linked.path = "linked";
  const std::vector<ev::Include> rules = {root, linked};
  ASSERT_TRUE(runtime.block_on(sync::get_objects_entries(inst.path(), rules, true, runtime.blocking_executor())));
  EXPECT_TRUE(fs::exists(inst / "keep"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  ev::Include escape;
  escape.path = "../x";
  EXPECT_FALSE(runtime.block_on(sync::get_objects_entries(inst.path(), {escape}, true, runtime.blocking_executor())));
}

// A download of an include-rule object killed half-way leaves
// "<object>.XXXXXXXX.tmp" beside it, where a rule that does not delete
// extra files (or whose path is the object itself) never looks. The next
// sync removes that object's own leftovers before it places the object,
// whatever the rule's flags, and no other file.
TEST_F(SyncTest, AnObjectsOwnLeftoversGoBeforeItIsPlaced) {
  const std::vector<std::string> leftovers = {"resourcepacks/server.zip.ewnqj6hp.tmp",
                                              "resourcepacks/server.zip.k1ll3d00.tmp", "config/demo.cfg.zz99yy88.tmp"};
  const std::vector<std::string> kept = {
      "resourcepacks/notes.tmp",                // the player's own
      "resourcepacks/other.zip.abcdefgh.tmp",   // shaped like a leftover, of no object
      "resourcepacks/server.zip.tmp",           // not the shape of one
      "resourcepacks/server.zip.ABCDEFGH.tmp",
      "resourcepacks/old/server.zip.ewnqj6hp.tmp",  // not beside the object
      "saves/demo.cfg.zz99yy88.tmp",
  };
  for (bool overwrite : {true, false}) {
    for (bool delete_extra : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "overwrite " << overwrite << ", delete_extra " << delete_extra);
      test_support::TempDir inst;
      // A rule on the object itself, and one on a folder whose object is missing.
      ev::Include pack;
      pack.path = "resourcepacks/server.zip";
      pack.objects = {ev::Object{"resourcepacks/server.zip", sha1("zip"), "u1"}};
      ev::Include config;
      config.path = "config/demo.cfg";
      config.objects = {ev::Object{"config/demo.cfg", sha1("cfg"), "u2"}};
      for (auto* rule : {&pack, &config}) {
        rule->overwrite = overwrite;
        rule->delete_extra = delete_extra;
      }
      for (const auto& f : leftovers) write_file(inst / f, "half");
      for (const auto& f : kept) write_file(inst / f, "kept");
      fs::create_directories(inst / "resourcepacks/server.zip.qqqqqqqq.tmp");  // a folder of that name
      auto entries = runtime.block_on(
          sync::get_objects_entries(inst.path(), {pack, config}, false, runtime.blocking_executor()));
      ASSERT_TRUE(entries.has_value()) << entries.error().detailed();
      EXPECT_EQ(entries->size(), 2u);
      for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(inst / f)) << f;
      for (const auto& f : kept) EXPECT_EQ(read_file(inst / f), "kept") << f;
      EXPECT_TRUE(fs::is_directory(inst / "resourcepacks/server.zip.qqqqqqqq.tmp"));
    }
  }
}

// Folders of the player's own linked into the instance: deleting extra files
// never goes through a link nor removes one, and a rule whose path passes
// through a link deletes nothing (with a warning).
TEST_F(SyncTest, ExtraFilesBehindLinksSurviveNormalAndForcedSyncs) {
  test_support::TempDir outside;
  write_file(outside / "mods/shared.jar", "shared");
  write_file(outside / "mods/deeper/more.jar", "more");
  const fs::path inst = dir / "instances/inst";
  fs::create_directories(inst / "mods/packs");
  fs::create_directory_symlink(outside / "mods", inst / "mods/packs/shared");  // two levels below the rule path
  fs::create_symlink(outside / "mods/shared.jar", inst / "mods/linked.jar");
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    write_file(inst / "mods/extra.jar", "extra");
    ASSERT_TRUE(run(force).has_value());
    EXPECT_FALSE(fs::exists(inst / "mods/extra.jar"));
    EXPECT_EQ(read_file(outside / "mods/shared.jar"), "shared");
    EXPECT_EQ(read_file(outside / "mods/deeper/more.jar"), "more");
    EXPECT_TRUE(fs::is_symlink(inst / "mods/packs/shared"));
    EXPECT_TRUE(fs::is_symlink(inst / "mods/linked.jar"));
  }

  // A rule "config/sub" with "config" a link.
  test_support::TempDir other, linked_config;
  write_file(linked_config / "sub/own.txt", "own");
  write_file(linked_config / "sub/deeper/more.txt", "more");
  fs::create_directory_symlink(linked_config.path(), other / "config");
  ev::Include sub;
  sub.path = "config/sub";
  const std::vector<ev::Include> rules = {sub};
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    test_support::LogRecords log("launcher::version::sync");
    auto entries = runtime.block_on(sync::get_objects_entries(other.path(), rules, force, runtime.blocking_executor()));
    ASSERT_TRUE(entries.has_value()) << entries.error().detailed();
    EXPECT_EQ(read_file(linked_config / "sub/own.txt"), "own");
    EXPECT_EQ(read_file(linked_config / "sub/deeper/more.txt"), "more");
    const auto warnings = log.messages(shared::logs::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("\"config/sub\""), std::string::npos) << warnings[0];
  }
}

// A symbolic link below the instance folder on the way to an include-rule
// file (a player's shared mods folder, say) fails the sync with an error
// naming the link, and the link and what lies behind it stay as they were.
TEST_F(SyncTest, IncludeFilesAreNeverWrittenThroughALinkBelowTheInstanceFolder) {
  const fs::path inst = dir / "instances/inst";
  struct Case {
    const char* what;
    std::string link;    // below the instance folder
    std::string target;  // below the outside folder
    bool folder;
  };
  const std::vector<Case> cases = {
      {"mods linked to a shared folder", "mods", "shared-mods", true},
      {"a mod linked to a player's file", "mods/m.jar", "own/m.jar", false},
      {"config linked, a rule that adds missing files", "config", "shared-config", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir outside;
    write_file(outside / "shared-mods/m.jar", "the player's m.jar");
    write_file(outside / "shared-mods/other.jar", "another of the player's mods");
    write_file(outside / "own/m.jar", "the player's m.jar");
    fs::create_directories(outside / "shared-config");
    const auto before = files_in(outside.path());
    fs::remove_all(inst);
    fs::create_directories((inst / c.link).parent_path());
    if (c.folder) {
      fs::create_directory_symlink(outside / c.target, inst / c.link);
    } else {
      fs::create_symlink(outside / c.target, inst / c.link);
    }
    for (bool force : {false, true}) {
      SCOPED_TRACE(force);
      auto failed = run(force);
      ASSERT_FALSE(failed.has_value());
      EXPECT_NE(failed.error().detailed().find(shared::utils::quoted((inst / c.link).string())), std::string::npos)
          << failed.error().detailed();
      EXPECT_TRUE(fs::is_symlink(inst / c.link));
      EXPECT_EQ(files_in(outside.path()), before);
      EXPECT_EQ(read_file(outside / "shared-mods/m.jar"), "the player's m.jar");
      EXPECT_EQ(read_file(outside / "own/m.jar"), "the player's m.jar");
    }
  }
}

// A rule's completion marker is never written through a link below the
// instance folder: a rule folder reached through one (or a marker that is
// one) fails the sync naming the link, as an object there does, and nothing
// behind the link is written or truncated.
TEST_F(SyncTest, TheCompletionMarkerIsNeverWrittenThroughALink) {
  const fs::path inst = dir / "instances/inst";
  struct Case {
    const char* what;
    std::string rule;    // a rule without overwrite and without objects
    std::string link;    // below the instance folder
    std::string target;  // below the outside folder
  };
  const std::vector<Case> cases = {
      {"saves linked to a shared folder", "saves", "saves", "shared-saves"},
      {"a folder on the way linked", "saves/world", "saves", "shared-saves"},
      {"the marker itself a link to a player's file", "saves", "saves/.download_complete", "own.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir outside;
    write_file(outside / "shared-saves/world/level.dat", "the player's world");
    write_file(outside / "own.txt", "the player's notes");
    const auto before = files_in(outside.path());
    fs::remove_all(inst);
    fs::create_directories((inst / c.link).parent_path());
    if (c.target == "own.txt") {
      fs::create_symlink(outside / c.target, inst / c.link);
    } else {
      fs::create_directory_symlink(outside / c.target, inst / c.link);
    }
    ev::Include rule;
    rule.path = c.rule;
    rule.overwrite = false;
    metadata.extra_metadata->include.push_back(rule);
    auto failed = run(false);
    metadata.extra_metadata->include.pop_back();
    const std::string named = shared::utils::quoted((inst / c.link).string());
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().detailed().find(named), std::string::npos) << failed.error().detailed();
    // The marker step on its own refuses it too (the link may come during the sync).
    auto marked = runtime.block_on(sync::mark_download_complete({rule}, inst, runtime.blocking_executor()));
    ASSERT_FALSE(marked.has_value());
    EXPECT_NE(marked.error().detailed().find(named), std::string::npos) << marked.error().detailed();
    EXPECT_TRUE(fs::is_symlink(inst / c.link));
    EXPECT_EQ(files_in(outside.path()), before);
    EXPECT_EQ(read_file(outside / "own.txt"), "the player's notes");
  }
}

// Links above the instance folder are the player's layout: the instance
// folder itself, instances/, the launcher folder, libraries/ and the assets
// folder moved to another disk all keep working.
TEST_F(SyncTest, LinksAboveTheInstanceFolderKeepWorking) {
  test_support::TempDir disk;
  struct Layout {
    const char* what;
    std::string link;  // below the launcher folder
  };
  const std::vector<Layout> layouts = {
      {"the instance folder", "instances/inst"},
      {"instances/", "instances"},
      {"libraries/", "libraries"},
      {"the assets folder", "assets"},
      {"the launcher folder", ""},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.what);
    test_support::TempDir launcher;
    const fs::path moved = disk / (std::string("moved-") + (l.link.empty() ? "launcher" : l.link));
    fs::remove_all(moved);
    fs::create_directories(moved);
    fs::path launcher_dir = launcher / "launcher";
    if (l.link.empty()) {
      fs::create_directory_symlink(moved, launcher_dir);
    } else {
      fs::create_directories((launcher_dir / l.link).parent_path());
      fs::create_directory_symlink(moved, launcher_dir / l.link);
    }
    auto bar = std::make_shared<shared::progress::NoProgressBar<launcher::lang::LangMessage>>();
    for (bool force : {false, true}) {
      auto synced = runtime.block_on(
          sync::sync_instance(metadata, launcher_dir, launcher_dir / "assets", bar, force, settings));
      ASSERT_TRUE(synced.has_value()) << synced.error().detailed();
    }
    EXPECT_TRUE(fs::is_symlink(l.link.empty() ? launcher_dir : launcher_dir / l.link));
    EXPECT_EQ(read_file(launcher_dir / "instances/inst/mods/m.jar"), "mod");
    EXPECT_EQ(read_file(launcher_dir / "libraries/org/a/a/1.0/a-1.0.jar"), "library a");
    const auto& h = asset_hashes[3];
    EXPECT_EQ(read_file(launcher_dir / "assets/objects" / h.substr(0, 2) / h), "asset 3");
    EXPECT_FALSE(files_in(moved).empty());
  }
}

// A ".sha1" file as servers write it: the first word of the body when it is
// a digest, in either case; any other body is no digest, like a 404.
TEST_F(SyncTest, ChecksumFileBodies) {
  const std::string digest = sha1("present");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"bare", digest, digest},
      {"line end", digest + "\n", digest},
      {"CRLF", digest + "\r\n", digest},
      {"sha1sum form", digest + "  n0-1.jar\n", digest},
      {"upper case", upper + "\n", digest},
      {"leading blank", " \t" + digest, digest},
      {"empty", "", std::nullopt},
      {"39 digits", digest.substr(0, 39) + "\n", std::nullopt},
      {"41 digits", digest + "0", std::nullopt},
      {"not hex", "g" + digest.substr(1), std::nullopt},
      {"HTML", "<html><body>Not Found</body></html>\n", std::nullopt},
      {"not UTF-8", "\xff\xfe" + digest, std::nullopt},
      {"4 KiB", digest + std::string(4096 - 40, ' '), digest},
      {"over 4 KiB", digest + "\n" + std::string(4096, 'x'), std::nullopt},
  };
  std::vector<vm::Library> libraries;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    vm::Library l;
    l.name = "org.n:n" + std::to_string(i) + ":1";
    l.url = server.url("/bodies/");
    const std::string rel = "org/n/n" + std::to_string(i) + "/1/n" + std::to_string(i) + "-1.jar";
    write_file(lib(rel), "present");
    server.on_get("/bodies/" + rel + ".sha1", test_support::Reply::bytes(cases[i].body, "text/plain"));
    libraries.push_back(l);
  }
  test_support::LogRecords log("launcher::version::sync");
  auto entries = runtime.block_on(sync::get_libraries_entries(libraries, dir / "libraries", settings));
  ASSERT_TRUE(entries.has_value()) << entries.error().detailed();
  ASSERT_EQ(entries->size(), cases.size());
  std::size_t without = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*entries)[i].remote_sha1, cases[i].expected) << cases[i].name;
    if (!cases[i].expected) ++without;
  }
  EXPECT_EQ(log.messages(shared::logs::Level::Warn).size(), without);

  // A library verified by its ".sha1" file is not fetched again on the next sync.
  server.on_get("/repo/org/b/b/1.0/b-1.0.jar.sha1", sha1("library b") + "  b-1.0.jar\n");
  ASSERT_TRUE(run(false).has_value());
  new_requests();
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(new_requests(), (std::map<std::string, int>{{"/repo/org/b/b/1.0/b-1.0.jar.sha1", 1}}));
}

// A legacy installer's library names no `sha1` but the digests its jar may
// have: the jar is taken when its SHA-1 is any of them, one a present file
// has is kept, and a body that has none of them fails the sync unplaced.
TEST_F(SyncTest, LegacyLibrariesAreCheckedAgainstTheirChecksums) {
  const std::string jar = "/legacy//org/legacy/lib/1.0/lib-1.0.jar";
  auto legacy = shared::json::read<vm::Library>(R"({"name":"org.legacy:lib:1.0","url":")" + server.url("/legacy/") +
                                                R"(","checksums":[")" + sha1("an older build") + R"(",")" +
                                                sha1("legacy jar") + R"("],"serverreq":true,"clientreq":true})");
  ASSERT_TRUE(legacy) << legacy.error().detailed();
  metadata.metadata[0].libraries.push_back(*legacy);
  const fs::path placed = lib("org/legacy/lib/1.0/lib-1.0.jar");

  serve(jar, "legacy jar");  // the second digest
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(read_file(placed), "legacy jar");
  EXPECT_EQ(new_requests()[jar], 1);
  ASSERT_TRUE(run(false).has_value());
  auto again = new_requests();
  EXPECT_FALSE(again.contains(jar));
  EXPECT_FALSE(again.contains("/legacy/org/legacy/lib/1.0/lib-1.0.jar.sha1"));  // the digests are known

  // A present file of other bytes is fetched again; a body of none of the
  // digests fails the sync and is not placed.
  write_file(placed, "broken");
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(new_requests()[jar], 1);
  EXPECT_EQ(read_file(placed), "legacy jar");
  fs::remove(placed);
  serve(jar, "tampered jar");
  auto failed = run(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().detailed().find("SHA-1 mismatch for " + server.url(jar)), std::string::npos)
      << failed.error().detailed();
  EXPECT_FALSE(fs::exists(placed));
}

// An asset object is checked against the digest it is named by as it is
// fetched: a server's error page is not kept as the object.
TEST_F(SyncTest, AssetObjectsAreVerifiedAsTheyAreFetched) {
  const auto& h = asset_hashes[11];
  const fs::path object = dir / "assets/objects" / h.substr(0, 2) / h;
  serve("/assets/" + h.substr(0, 2) + "/" + h, "<html>Service unavailable</html>");
  auto failed = run(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().detailed().find("SHA-1 mismatch for " + server.url("/assets/" + h.substr(0, 2) + "/" + h)),
            std::string::npos)
      << failed.error().detailed();
  EXPECT_FALSE(fs::exists(object));

  serve("/assets/" + h.substr(0, 2) + "/" + h, "asset 11");
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(read_file(object), "asset 11");
}

// The game's logger configuration of a 1.12.2-shaped document is fetched
// into assets/log_configs and checked by SHA-1 like a library: a file that
// differs is fetched again, a body that differs fails the sync.
TEST_F(SyncTest, LoggerConfigurationIsAVerifiedDownload) {
  const std::string xml = "<Configuration><Appenders/></Configuration>\n";
  serve("/log/client-1.12.xml", xml);
  auto logging = [&](const std::string& digest) {
    return R"(,"logging":{"client":{"argument":"-Dlog4j.configurationFile=${path}","file":{"id":"client-1.12.xml","sha1":")" +
           digest + R"(","size":43,"url":")" + server.url("/log/client-1.12.xml") + R"("},"type":"log4j2-xml"}})";
  };
  const vm::VersionMetadata without = metadata.metadata[0];
  add_to_base(logging(sha1(xml)));
  const fs::path file = dir / "assets/log_configs/client-1.12.xml";
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(read_file(file), xml);
  EXPECT_EQ(new_requests()["/log/client-1.12.xml"], 1);
  ASSERT_TRUE(run(false).has_value());
  EXPECT_FALSE(new_requests().contains("/log/client-1.12.xml"));
  write_file(file, "<Configuration/>");
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(new_requests()["/log/client-1.12.xml"], 1);
  EXPECT_EQ(read_file(file), xml);

  // The document names other bytes than the server gives.
  fs::remove(file);
  metadata.metadata[0] = without;
  add_to_base(logging(sha1("other bytes")));
  auto failed = run(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().detailed().find("SHA-1 mismatch for " + server.url("/log/client-1.12.xml")), std::string::npos)
      << failed.error().detailed();
  EXPECT_FALSE(fs::exists(file));
}

// A "legacy" index (virtual) puts a copy of each object under its own name
// in assets/virtual/<index id>; a copy that is right is left alone, one that
// differs is replaced by a rename (a game reading the old one keeps it whole).
TEST_F(SyncTest, VirtualAssetsArePlacedUnderTheirNames) {
  use_old_index("legacy", "virtual");
  const fs::path virt = dir / "assets/virtual/legacy";
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(files_in(virt), (std::set<std::string>{"lang/en_US.lang", "sounds/step/grass1.ogg", "sounds/step/grass2.ogg"}));
  EXPECT_EQ(read_file(virt / "sounds/step/grass1.ogg"), "asset 0");
  EXPECT_EQ(read_file(virt / "sounds/step/grass2.ogg"), "asset 0");
  EXPECT_EQ(read_file(virt / "lang/en_US.lang"), "asset 1");
  const auto& h0 = asset_hashes[0];
  EXPECT_EQ(read_file(dir / "assets/objects" / h0.substr(0, 2) / h0), "asset 0");
  EXPECT_FALSE(fs::exists(dir / "instances/inst/resources"));

  // A right copy keeps its file; a changed one is replaced, not written through.
  const auto kept_before = fs::last_write_time(virt / "lang/en_US.lang");
  write_file(virt / "sounds/step/grass1.ogg", "edited");
  fs::create_hard_link(virt / "sounds/step/grass1.ogg", dir / "held-open.ogg");
  fs::last_write_time(virt / "lang/en_US.lang", kept_before - std::chrono::hours(1));
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(read_file(virt / "sounds/step/grass1.ogg"), "asset 0");
  EXPECT_EQ(read_file(dir / "held-open.ogg"), "edited");
  EXPECT_EQ(fs::last_write_time(virt / "lang/en_US.lang"), kept_before - std::chrono::hours(1));
  for (const auto& e : fs::recursive_directory_iterator(virt)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// Launchers of two launcher folders may share one assets folder, and so
// place the same copy at once: a placement takes away no temporary file but
// its own, so the other's copy under way still lands.
TEST_F(SyncTest, APlacementLeavesAnotherLaunchersCopyUnderWay) {
  use_old_index("legacy", "virtual");
  const fs::path virt = dir / "assets/virtual/legacy";
  ASSERT_TRUE(run(false).has_value());
  write_file(virt / "sounds/step/grass1.ogg", "edited");  // placed again by the next sync
  auto theirs = shared::utils::AtomicFile::create(virt / "sounds/step/grass1.ogg");
  ASSERT_TRUE(theirs) << theirs.error().detailed();
  ASSERT_TRUE(theirs->write("asset 0"));
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(read_file(virt / "sounds/step/grass1.ogg"), "asset 0");
  auto landed = theirs->commit(false);
  EXPECT_TRUE(landed) << landed.error().detailed();
}

// A "pre-1.6" index (map_to_resources) puts them in the instance's
// resources folder, never through a link below the instance folder, and
// never outside it.
TEST_F(SyncTest, ResourcesOfOldGamesStayInsideTheInstanceFolder) {
  use_old_index("pre-1.6", "map_to_resources");
  const fs::path inst = dir / "instances/inst";
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(read_file(inst / "resources/sounds/step/grass1.ogg"), "asset 0");
  EXPECT_EQ(read_file(inst / "resources/lang/en_US.lang"), "asset 1");
  EXPECT_FALSE(fs::exists(dir / "assets/virtual"));

  struct Case {
    const char* what;
    std::string link;  // below the instance folder, to the outside folder
  };
  const std::vector<Case> cases = {{"resources linked", "resources"}, {"a folder below it linked", "resources/sounds"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir outside;
    fs::remove_all(inst / "resources");
    fs::create_directories((inst / c.link).parent_path());
    fs::create_directory_symlink(outside.path(), inst / c.link);
    auto failed = run(false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().detailed().find(shared::utils::quoted((inst / c.link).string())), std::string::npos)
        << failed.error().detailed();
    EXPECT_TRUE(fs::is_symlink(inst / c.link));
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
  fs::remove_all(inst / "resources");

  // A name that climbs out of the folder.
  const std::string index = R"({"map_to_resources":true,"objects":{"../../../escaped.txt":{"hash":")" + asset_hashes[0] + R"("}}})";
  serve("/pre-1.6.json", index);
  metadata.metadata[0].asset_index->sha1 = sha1(index);
  auto failed = run(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().detailed().find("../../../escaped.txt"), std::string::npos) << failed.error().detailed();
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "instances/escaped.txt"));
}

// The bytes unpacked from one native jar are capped; the cap fails the sync
// with an error naming the jar.
TEST_F(SyncTest, NativeJarUnpackingIsCapped) {
  ASSERT_TRUE(run(false).has_value());
  const std::vector<vm::Library> libraries = metadata.get_libraries_with_overrides();
  const fs::path jar = lib("org/c/c/1.0/natives-linux/natives.jar");
  test_support::TempDir natives;
  // The jar unpacks to 7 bytes ("native" and "m").
  EXPECT_TRUE(sync::extract_natives(libraries, dir / "libraries", natives.path(), 7).has_value());
  auto capped = sync::extract_natives(libraries, dir / "libraries", natives.path(), 6);
  ASSERT_FALSE(capped.has_value());
  EXPECT_NE(capped.error().detailed().find(jar.string()), std::string::npos) << capped.error().detailed();

  // A large entry is cut at the cap, whatever size its header claims, and
  // what was unpacked of it is gone.
  write_file(jar, make_zip({{"big.so", std::string(1 << 20, 'x')}}));
  auto big = sync::extract_natives(libraries, dir / "libraries", natives.path(), 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().detailed().find(jar.string()), std::string::npos) << big.error().detailed();
  EXPECT_FALSE(fs::exists(natives / "big.so"));
  EXPECT_EQ(files_in(natives.path()), (std::set<std::string>{"lib.so", "META-INF/MANIFEST.MF"}));

  // The cap counts for all native jars of a sync together: two jars of 4
  // bytes each pass a cap of 8 and fail one of 7, which each of them alone
  // would pass.
  write_file(jar, make_zip({{"one.so", "1111"}}));
  const fs::path second_jar = lib("org/d/d/1.0/natives-linux/second.jar");
  write_file(second_jar, make_zip({{"two.so", "2222"}}));
  auto two_jars = libraries;
  two_jars.push_back(libraries.back().clone());
  two_jars.back().name = "org.d:d:1.0";
  auto& download = two_jars.back().downloads->classifiers->at("natives-linux");
  download.url = server.url("/second.jar");
  test_support::TempDir together;
  EXPECT_TRUE(sync::extract_natives(two_jars, dir / "libraries", together.path(), 8).has_value());
  auto over = sync::extract_natives(two_jars, dir / "libraries", together.path(), 7);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().detailed().find(second_jar.string()), std::string::npos) << over.error().detailed();
  EXPECT_EQ(files_in(together.path()), (std::set<std::string>{"one.so", "two.so"}));
}

// The natives folder is shared by every instance of a game version, and a
// running game has its libraries mapped: a sync replaces each unpacked file
// by a rename, so that a reader of the mapping never sees it change or
// shrink (a shrunk mapping ends its reader with SIGBUS).
TEST_F(SyncTest, AMappedNativeLibraryStaysWholeWhileSyncsRun) {
  constexpr std::size_t SIZE = std::size_t{8} << 20;
  auto pattern = [](std::size_t i) { return static_cast<char>((i * 131) % 251); };
  std::string library(SIZE, '\0');
  for (std::size_t i = 0; i < SIZE; ++i) library[i] = pattern(i);
  const std::string jar = make_zip({{"liblwjgl.so", library}}, 16 << 20);
  serve("/natives.jar", jar);
  metadata.metadata[0].libraries[2].downloads->classifiers->at("natives-linux").sha1 = sha1(jar);
  ASSERT_TRUE(run(false).has_value());
  const fs::path so = dir / "natives/test-base/liblwjgl.so";
  ASSERT_EQ(fs::file_size(so), SIZE);

  // The reader is a child process, like the game: it maps the library and
  // compares every byte, over and over, until told to stop.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const int fd = ::open(so.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const auto* mapped = static_cast<const unsigned char*>(::mmap(nullptr, SIZE, PROT_READ, MAP_SHARED, fd, 0));
    if (mapped == MAP_FAILED) ::_exit(3);
    for (;;) {
      for (std::size_t i = 0; i < SIZE; ++i) {
        if (mapped[i] != static_cast<unsigned char>(pattern(i))) ::_exit(2);
      }
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ::_exit(0);
    }
  }
  ::close(fd);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(run(false).has_value());
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ::close(stop[0]);
  ::close(stop[1]);
  EXPECT_FALSE(WIFSIGNALED(status)) << "the reader died of signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw changed bytes";
  EXPECT_EQ(files_in(so.parent_path()), (std::set<std::string>{"liblwjgl.so"}));
}

// An unpack that fails half-way (the cap, an entry that cannot be read)
// leaves the file that was there whole, and no temporary file; a killed
// launcher's leftover is gone after the next unpack.
TEST_F(SyncTest, AFailedUnpackLeavesTheOldFileWhole) {
  ASSERT_TRUE(run(false).has_value());
  const std::vector<vm::Library> libraries = metadata.get_libraries_with_overrides();
  const fs::path jar = lib("org/c/c/1.0/natives-linux/natives.jar");
  const fs::path natives = dir / "natives/test-base";
  const std::string old_bytes = read_file(natives / "lib.so");
  std::string fresh(256 << 10, 'n');
  for (std::size_t i = 0; i < fresh.size(); i += 7) fresh[i] = static_cast<char>('a' + i % 23);
  const std::string good = make_zip({{"lib.so", fresh}});
  // A byte of the compressed data changed: reading the entry fails once
  // much of it was already unpacked.
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  struct Case {
    const char* what;
    std::string jar;
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {"over the cap", good, 100 << 10},
      {"unreadable entry", corrupt, sync::MAX_NATIVE_JAR_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(jar, c.jar);
    auto failed = sync::extract_natives(libraries, dir / "libraries", natives, c.cap);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(read_file(natives / "lib.so") == old_bytes) << "lib.so changed";
    EXPECT_EQ(files_in(natives), (std::set<std::string>{"lib.so", "META-INF/MANIFEST.MF"}));
  }

  // What a launcher killed during an unpack leaves goes with the next unpack.
  write_file(natives / "lib.so.k3x9q2zt.tmp", "half");
  write_file(jar, good);
  ASSERT_TRUE(sync::extract_natives(libraries, dir / "libraries", natives).has_value());
  EXPECT_TRUE(read_file(natives / "lib.so") == fresh) << "lib.so was not replaced";
  EXPECT_EQ(files_in(natives), (std::set<std::string>{"lib.so", "META-INF/MANIFEST.MF"}));
}

}  // namespace

namespace {

// An instance named with a space: its objects (and here the client jar) live
// at addresses that hold spaces as the server lists them.
TEST_F(SyncTest, AnInstanceNamedWithASpace) {
  serve("/My Pack/client jar.jar", "client jar");
  serve("/My Pack/mods/m.jar", "mod");
  metadata.name = "My Pack";
  metadata.metadata[0].downloads->client->url = server.url("/My Pack/client jar.jar");
  metadata.extra_metadata->include[0].objects = {ev::Object{"mods/m.jar", sha1("mod"), server.url("/My Pack/mods/m.jar")}};
  ASSERT_TRUE(run(false).has_value());
  auto requests = new_requests();
  EXPECT_EQ(requests["/My Pack/client jar.jar"], 1);
  EXPECT_EQ(requests["/My Pack/mods/m.jar"], 1);
  EXPECT_EQ(read_file(dir / "instances/My Pack/mods/m.jar"), "mod");
  EXPECT_EQ(read_file(dir / "versions/inst-1.0/inst-1.0.jar"), "client jar");
}

// A checksum file far larger than any digest is not read whole: after 4 KiB
// it counts as holding no digest, even when the rest never comes.
TEST_F(SyncTest, AChecksumFileIsReadNoFurtherThan4KiB) {
  settings.hash_timeout = 5s;
  write_file(lib("org/b/b/1.0/b-1.0.jar"), "library b");  // present without a SHA-1: its checksum is asked for
  const std::string body = sha1("library b") + "\n" + std::string(64 << 20, 'x');
  server.on_get("/repo/org/b/b/1.0/b-1.0.jar.sha1",
                test_support::Reply::text(body).with(test_support::Behaviour::StallMidBody, 0ms, 8 << 10));
  test_support::LogRecords log("launcher::version::sync");
  ASSERT_TRUE(run(false).has_value());
  const auto warnings = log.messages(shared::logs::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("b-1.0.jar.sha1"), std::string::npos) << warnings[0];
}

// A checksum file whose body stops: the sync ends (as unreachable) instead of
// waiting for it. The stall ends after a while, so that a sync without a
// limit would succeed rather than hang the test.
TEST_F(SyncTest, AStalledChecksumFileEndsTheSync) {
  settings.hash_timeout = 300ms;
  write_file(lib("org/b/b/1.0/b-1.0.jar"), "library b");  // present without a SHA-1: its checksum is asked for
  const std::string path = "/repo/org/b/b/1.0/b-1.0.jar.sha1";
  const test_support::Reply stalls[] = {
      test_support::Reply::text(sha1("library b")).with(test_support::Behaviour::StallAfterHeaders, 5s),
      test_support::Reply::text(sha1("library b")).with(test_support::Behaviour::StallMidBody, 5s, 10),
  };
  for (const auto& reply : stalls) {
    SCOPED_TRACE(static_cast<int>(reply.behaviour));
    server.on_get(path, reply);
    auto result = run(false);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(shared::utils::is_connect_error(result.error())) << result.error().detailed();
  }
}

}  // namespace

// Assembling an instance's metadata chain from the copies on disk, and what
// the assembled record answers.
#include "version/complete_version_metadata.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace vm = shared::version::version_metadata;
using launcher::version::CompleteVersionMetadata;
using launcher::version::MAX_CHAIN_LENGTH;
using launcher::version::VersionInfo;
using launcher::version::VersionMetadataError;
using test_support::write_file;
using vm::VariableArgument;
using vm::VersionMetadata;

// Builds the smallest record these tests need. The main class is derived from the id, so
// `document("1.20.1")` answers "main.1.20.1" and a test can tell which document of a chain
// supplied it. Without a parent the document is the base, where a chain ends.
VersionMetadata document(std::string id, std::optional<std::string> parent = std::nullopt) {
  VersionMetadata m;
  m.id = std::move(id);
  m.inherits_from = std::move(parent);
  m.main_class = "main." + m.id;
  return m;
}

// Each string becomes one plain entry without rules, in the order given. That lets an expected
// result be compared with `==` against what `get_arguments` returns.
vm::Arguments args(std::vector<std::string> game, std::vector<std::string> jvm) {
  vm::Arguments a;
  for (auto& g : game) a.game.emplace_back(std::move(g));
  for (auto& j : jvm) a.jvm.emplace_back(std::move(j));
  return a;
}

// Each test has its own empty launcher folder and its own runtime. A test first puts documents in
// place with `store` or `write_file`, then assembles the chain with `read`; a later `store` of the
// same id overwrites the earlier document, which some tests rely on.
class CompleteMetadata : public ::testing::Test {
 protected:
  // Stores `m` under version id `stored_as` (its own id unless given).
  void store(const VersionMetadata& m, std::optional<std::string> stored_as = std::nullopt) {
    const std::string id = stored_as.value_or(m.id);
    // Folder and file both carry the version id, as in versions/1.20.1/1.20.1.json. The root is
    // the same `dir` that `read` hands to `read_local`.
    write_file(dir / ("versions/" + id + "/" + id + ".json"), m.serialize());
  }
  // Blocks the test's thread until the asynchronous read has ended, so a test sees a finished
  // result. A failed read comes back as an error in the result, which must be checked before the
  // record is used.
  shared::Result<CompleteVersionMetadata> read(const VersionInfo& info) {
    return runtime.block_on(CompleteVersionMetadata::read_local(info, dir.path(), runtime.blocking_executor()));
  }
  // The address and hash only fill the entry: the answers the tests expect come from the documents
  // on disk. With no `name`, the record is named after the id.
  static VersionInfo entry(std::string id, std::optional<std::string> name = std::nullopt) {
    VersionInfo info;
    info.id = std::move(id);
    info.url = "http://127.0.0.1:9/unused.json";
    info.sha1 = std::string(40, '0');
    info.name = std::move(name);
    return info;
  }

  shared::runtime::Runtime runtime{2, 2};
  test_support::TempDir dir;
};

TEST_F(CompleteMetadata, SingleDocument) {
  auto own = document("1.20.1");
  own.java_version = vm::JavaVersion{17};
  own.asset_index = vm::AssetIndex{"5", std::string(40, 'a'), "http://127.0.0.1:9/5.json"};
  own.downloads = vm::Downloads{vm::Download{std::string(40, 'b'), "http://127.0.0.1:9/client.jar"}};
  store(own);
  auto r = read(entry("1.20.1"));
  ASSERT_TRUE(r) << r.error().detailed();
  // A chain of one document is base and own document at once, which is why `get_id` and
  // `get_parent_id` agree below.
  ASSERT_EQ(r->metadata.size(), 1u);
  EXPECT_EQ(r->name, "1.20.1");
  EXPECT_EQ(r->get_id(), "1.20.1");
  EXPECT_EQ(r->get_parent_id(), "1.20.1");
  // The major version is a number in the document and text in the answer.
  EXPECT_EQ(r->get_java_version(), "17");
  EXPECT_EQ(r->get_asset_index()->id, "5");
  EXPECT_EQ(r->get_client_download()->url, "http://127.0.0.1:9/client.jar");
  EXPECT_FALSE(r->extra_metadata);
  // The extra metadata directory is made whether or not a document is read.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "versions_extra"));
}

TEST_F(CompleteMetadata, LoaderOverGameVersion) {
  auto game = document("1.20.1");
  game.java_version = vm::JavaVersion{17};
  game.downloads = vm::Downloads{vm::Download{std::string(40, 'b'), "http://127.0.0.1:9/client.jar"}};
  auto loader = document("fabric-1.20.1", "1.20.1");
  loader.java_version = vm::JavaVersion{21};  // never consulted
  store(game);
  store(loader);
  auto r = read(entry("fabric-1.20.1", "My pack"));
  ASSERT_TRUE(r) << r.error().detailed();
  ASSERT_EQ(r->metadata.size(), 2u);
  // The read starts at the loader and follows `inherits_from`, but the chain is stored the other
  // way round: base first, the instance's own document last.
  EXPECT_EQ(r->metadata[0].id, "1.20.1");
  EXPECT_EQ(r->metadata[1].id, "fabric-1.20.1");
  EXPECT_EQ(r->name, "My pack");
  // The two ends of the chain answer different questions. Java comes from the base (17, not the
  // loader's 21), the main class from the last document.
  EXPECT_EQ(r->get_java_version(), "17");
  EXPECT_EQ(r->get_main_class(), "main.fabric-1.20.1");
  EXPECT_EQ(r->get_parent_id(), "1.20.1");
  EXPECT_EQ(r->get_id(), "fabric-1.20.1");
  // The loader has no downloads of its own, so the client jar must come from the game version
  // beneath it.
  EXPECT_EQ(r->get_client_download()->sha1, std::string(40, 'b'));
}

TEST_F(CompleteMetadata, ArgumentsOfTheChain) {
  // One row gives both argument forms for the base and the own document: the `arguments` lists and
  // the single legacy string. An empty optional means the document lacks that member.
  struct Case {
    std::string what;
    std::optional<vm::Arguments> base_args, own_args;
    std::optional<std::string> base_legacy, own_legacy;
    vm::Arguments expected;
  };
  // The legacy string holds game arguments only, so a document in that form brings this fixed JVM
  // list with it.
  const auto legacy = vm::LEGACY_JVM_ARGS();
  auto with_legacy_jvm = [&](std::vector<std::string> game) {
    auto a = args(std::move(game), {});
    a.jvm = legacy;
    return a;
  };
  // Documents are applied from the base up. Lists add to what is there, while a legacy string
  // starts afresh: over base lists {a} and {b}, "--x  y" leaves the game with {--x, y} and drops
  // both a and b. The double space checks that splitting yields no empty argument.
  const std::vector<Case> cases = {
      {"lists append", args({"a"}, {"b"}), args({"c"}, {"d"}), {}, {}, args({"a", "c"}, {"b", "d"})},
      {"own legacy replaces all", args({"a"}, {"b"}), {}, {}, "--x  y", with_legacy_jvm({"--x", "y"})},
      {"legacy base, modern own", {}, args({"c"}, {"d"}), "--u v", {}, [&] {
         // The base's "--u v" is split into two entries and the own list adds "c" after them; "d"
         // likewise goes after the legacy JVM list instead of replacing it.
         auto a = with_legacy_jvm({"--u", "v", "c"});
         a.jvm.emplace_back(std::string("d"));
         return a;
       }()},
      {"both members: arguments win", args({"a"}, {}), args({"c"}, {}), {}, "--ignored", args({"a", "c"}, {})},
      {"own with neither adds nothing", args({"a"}, {"b"}), {}, {}, {}, args({"a"}, {"b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The chain is filled in by hand, base first as `read_local` leaves it, so this test covers
    // the merging alone and touches no files.
    CompleteVersionMetadata m;
    m.metadata = {document("base"), document("own", "base")};
    m.metadata[0].arguments = c.base_args;
    m.metadata[0].minecraft_arguments = c.base_legacy;
    m.metadata[1].arguments = c.own_args;
    m.metadata[1].minecraft_arguments = c.own_legacy;
    auto r = m.get_arguments();
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(*r, c.expected);
  }

  // When no document of the chain has either form, the answer is an error and not a pair of empty
  // lists, with which a game could not be started properly.
  CompleteVersionMetadata neither;
  neither.metadata = {document("base")};
  auto r = neither.get_arguments();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vm::VersionMetadataError::NoArguments));
}

// The installer document of Forge 36.1.65 gives only the game's arguments;
// over a parent in the form 1.16.5 has, the game gets them after the
// parent's and the JVM list is the parent's.
TEST_F(CompleteMetadata, ForgeInstallerDocumentWithoutJvmList) {
  write_file(dir / "versions/1.16.5/1.16.5.json", R"({
    "arguments": {
      "game": ["--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
               "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
               "--accessToken", "${auth_access_token}", "--userType", "${user_type}", "--versionType", "${version_type}",
               {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
               {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
                "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]}],
      "jvm": [{"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
              {"rules": [{"action": "allow", "os": {"arch": "x86"}}], "value": "-Xss1M"},
              "-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
              "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"]
    },
    "assetIndex": {"id": "1.16", "sha1": "3a5d110a6ff7d9a3a2bd2cb3b8ea5d1cb4d69f3c", "size": 295417, "totalSize": 330604305,
                   "url": "https://127.0.0.1:9/1.16.json"},
    "assets": "1.16",
    "downloads": {"client": {"sha1": "37fd3c903861eeff3bc24b71eed48f828b5269c8", "size": 17547153,
                             "url": "https://127.0.0.1:9/client.jar"}},
    "id": "1.16.5",
    "javaVersion": {"component": "jre-legacy", "majorVersion": 8},
    "libraries": [],
    "mainClass": "net.minecraft.client.main.Main",
    "minimumLauncherVersion": 21,
    "type": "release"
  })");
  // There is no "jvm" key under "arguments", and that must not fail the parse. Members the tests
  // do not look at, such as "_comment_" and "logging", must not either.
  const std::string forge = R"({
    "_comment_": ["Please do not automate the download and installation of Forge."],
    "id": "1.16.5-forge-36.1.65",
    "time": "2021-07-06T20:19:34+00:00",
    "releaseTime": "2021-07-06T20:19:34+00:00",
    "type": "release",
    "mainClass": "cpw.mods.modlauncher.Launcher",
    "inheritsFrom": "1.16.5",
    "logging": {},
    "arguments": {
      "game": ["--launchTarget", "fmlclient", "--fml.forgeVersion", "36.1.65", "--fml.mcVersion", "1.16.5",
               "--fml.forgeGroup", "net.minecraftforge", "--fml.mcpVersion", "20210115.111550"]
    },
    "libraries": [{"name": "net.minecraftforge:forge:1.16.5-36.1.65",
                   "downloads": {"artifact": {"path": "net/minecraftforge/forge/1.16.5-36.1.65/forge-1.16.5-36.1.65.jar",
                                              "url": "", "sha1": "5b2ee2a2f0a3e4d3c5e0f9f4e3c2b1a0f9e8d7c6", "size": 147491}}}]
  })";
  write_file(dir / "versions/1.16.5-forge-36.1.65/1.16.5-forge-36.1.65.json", forge);
  auto r = read(entry("1.16.5-forge-36.1.65", "Forge 1.16.5"));
  ASSERT_TRUE(r) << r.error().detailed();
  ASSERT_EQ(r->metadata.size(), 2u);
  auto arguments = r->get_arguments();
  ASSERT_TRUE(arguments) << arguments.error().detailed();
  // This refers into `r`, so `r` has to stay alive and unchanged for the comparisons below.
  const auto& parent = *r->metadata[0].arguments;
  // Ten is the number of strings in the Forge list: five options, each with its value.
  ASSERT_EQ(arguments->game.size(), parent.game.size() + 10);
  // The parent's entries with rules are compared as parsed. Merging keeps them in place and does
  // not decide here whether they apply.
  EXPECT_TRUE(std::equal(parent.game.begin(), parent.game.end(), arguments->game.begin()));
  const std::vector<VariableArgument> fml = {
      std::string("--launchTarget"), std::string("fmlclient"), std::string("--fml.forgeVersion"), std::string("36.1.65"),
      std::string("--fml.mcVersion"), std::string("1.16.5"), std::string("--fml.forgeGroup"),
      std::string("net.minecraftforge"), std::string("--fml.mcpVersion"), std::string("20210115.111550")};
  EXPECT_EQ(std::vector<VariableArgument>(arguments->game.end() - 10, arguments->game.end()), fml);
  // A missing list adds nothing, and unlike a legacy string it does not discard what the parent
  // gave.
  EXPECT_EQ(arguments->jvm, parent.jvm);
  EXPECT_EQ(r->get_main_class(), "cpw.mods.modlauncher.Launcher");
  EXPECT_EQ(r->get_java_version(), "8");

  // Written back, the document has an empty `jvm` list and reads the same.
  const std::string written = r->metadata[1].serialize();
  EXPECT_NE(written.find(R"("jvm":[])"), std::string::npos) << written;
  auto again = VersionMetadata::parse(written);
  ASSERT_TRUE(again) << again.error().detailed();
  EXPECT_EQ(again->arguments, r->metadata[1].arguments);
}

TEST_F(CompleteMetadata, MissingMembersOfTheBase) {
  store(document("bare"));
  auto r = read(entry("bare"));
  ASSERT_TRUE(r) << r.error().detailed();
  // A base that names no Java version is answered with "8". The asset index and the client
  // download have no such default, and their absence is reported when they are asked for, not by
  // the read.
  EXPECT_EQ(r->get_java_version(), "8");
  auto index = r->get_asset_index();
  ASSERT_FALSE(index);
  EXPECT_TRUE(index.error().is(VersionMetadataError::MissingAssetIndex));
  EXPECT_EQ(index.error().to_string(), "Missing asset index");
  auto client = r->get_client_download();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is(VersionMetadataError::MissingClientDownload));
  EXPECT_EQ(client.error().to_string(), "Missing client download");

  // Here the downloads member is present but has no client entry, which must give the same error
  // as having no downloads at all.
  auto without_client = document("no-client");
  without_client.downloads = vm::Downloads{};
  store(without_client);
  EXPECT_TRUE(read(entry("no-client"))->get_client_download().error().is(VersionMetadataError::MissingClientDownload));
}

TEST_F(CompleteMetadata, ExtraMetadataByNameOnlyWithBothMembers) {
  // The two files below differ in value, so the answer shows which was read: 4G belongs to the
  // instance's name, 1G to its version id.
  store(document("fabric-1.20.1"));
  write_file(dir / "versions_extra/My pack.json", R"({"recommended_xmx":"4G"})");
  write_file(dir / "versions_extra/fabric-1.20.1.json", R"({"recommended_xmx":"1G"})");

  auto info = entry("fabric-1.20.1", "My pack");
  info.extra_metadata_url = "http://127.0.0.1:9/extra.json";
  EXPECT_FALSE(read(info)->extra_metadata);  // no sha1: not looked at

  // With address and hash both set, the file is read. The hash is a made-up one, so a local read
  // takes its presence as the condition and does not compare it with the file.
  info.extra_metadata_sha1 = std::string(40, 'c');
  auto r = read(info);
  ASSERT_TRUE(r) << r.error().detailed();
  ASSERT_TRUE(r->extra_metadata);
  EXPECT_EQ(r->extra_metadata->recommended_xmx, "4G");

  // A damaged extra file fails the whole read; it is not treated as if there were none.
  write_file(dir / "versions_extra/My pack.json", "{broken");
  auto broken = read(info);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), shared::ErrorKind::Json);
}

TEST_F(CompleteMetadata, MissingDocumentInTheChainFailsTheRead) {
  // The chain breaks at its second step. The stored 1.20.1 is a sound document that nothing in the
  // chain names, so it must not stand in for "middle".
  store(document("loader", "middle"));
  store(document("1.20.1"));  // "middle" is not there
  auto r = read(entry("loader"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), shared::ErrorKind::System);
  EXPECT_EQ(r.error().errno_value(), ENOENT);
  EXPECT_NE(r.error().to_string().find("versions/middle/middle.json"), std::string::npos) << r.error().to_string();
  // The path is part of the error's own message, with no context wrapped around it.
  EXPECT_TRUE(r.error().contexts().empty());
}

TEST_F(CompleteMetadata, LoopingOrEndlessChainsEndWithAnError) {
  // The shortest possible loop: the parent is the document itself. The next case returns to its
  // start only after three documents, so comparing a document with its direct parent would not be
  // enough.
  store(document("self", "self"));
  auto self = read(entry("self"));
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().to_string().find("\"self\""), std::string::npos) << self.error().to_string();

  store(document("a", "b"));
  store(document("b", "c"));
  store(document("c", "a"));
  auto loop = read(entry("a"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().to_string().find("inherits from itself"), std::string::npos) << loop.error().to_string();

  // A chain of distinct ids that goes on and on.
  for (std::size_t i = 0; i <= MAX_CHAIN_LENGTH; ++i) {
    // This writes one document more than the limit allows. With a limit of 3 it would be v0 to v3,
    // where v3 names a v4 that does not exist; the length error must come before the missing file
    // is looked for.
    store(document("v" + std::to_string(i), "v" + std::to_string(i + 1)));
  }
  auto endless = read(entry("v0"));
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().to_string().find("longer than"), std::string::npos) << endless.error().to_string();

  // A chain of exactly the longest length reads.
  store(document("v" + std::to_string(MAX_CHAIN_LENGTH - 1)));
  // The last `store` replaced one document with a version that has no parent. With a limit of 3,
  // v2 becomes the base and v0, v1, v2 make exactly 3, so the limit itself is still allowed.
  auto longest = read(entry("v0"));
  ASSERT_TRUE(longest) << longest.error().detailed();
  EXPECT_EQ(longest->metadata.size(), MAX_CHAIN_LENGTH);
}

TEST_F(CompleteMetadata, RefusedVersionIdLeavesNothingBehind) {
  // Joined to the versions folder unchecked, this id would lead out of it to "outside" directly
  // under `dir`, the place looked at below.
  auto r = read(entry("../outside"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
}

}  // namespace

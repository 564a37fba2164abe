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

VersionMetadata document(std::string id, std::optional<std::string> parent = std::nullopt) {
  VersionMetadata m;
  m.id = std::move(id);
  m.inherits_from = std::move(parent);
  m.main_class = "main." + m.id;
  return m;
}

vm::Arguments args(std::vector<std::string> game, std::vector<std::string> jvm) {
  vm::Arguments a;
  for (auto& g : game) a.game.emplace_back(std::move(g));
  for (auto& j : jvm) a.jvm.emplace_back(std::move(j));
  return a;
}

class CompleteMetadata : public ::testing::Test {
 protected:
  // Stores `m` under version id `stored_as` (its own id unless given).
  void store(const VersionMetadata& m, std::optional<std::string> stored_as = std::nullopt) {
    const std::string id = stored_as.value_or(m.id);
    write_file(dir / ("versions/" + id + "/" + id + ".json"), m.serialize());
  }
  shared::Result<CompleteVersionMetadata> read(const VersionInfo& info) {
    return runtime.block_on(CompleteVersionMetadata::read_local(info, dir.path(), runtime.blocking_executor()));
  }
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
  ASSERT_EQ(r->metadata.size(), 1u);
  EXPECT_EQ(r->name, "1.20.1");
  EXPECT_EQ(r->get_id(), "1.20.1");
  EXPECT_EQ(r->get_parent_id(), "1.20.1");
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
  EXPECT_EQ(r->metadata[0].id, "1.20.1");
  EXPECT_EQ(r->metadata[1].id, "fabric-1.20.1");
  EXPECT_EQ(r->name, "My pack");
  EXPECT_EQ(r->get_java_version(), "17");
  EXPECT_EQ(r->get_main_class(), "main.fabric-1.20.1");
  EXPECT_EQ(r->get_parent_id(), "1.20.1");
  EXPECT_EQ(r->get_id(), "fabric-1.20.1");
  EXPECT_EQ(r->get_client_download()->sha1, std::string(40, 'b'));
}

TEST_F(CompleteMetadata, ArgumentsOfTheChain) {
  struct Case {
    std::string what;
    std::optional<vm::Arguments> base_args, own_args;
    std::optional<std::string> base_legacy, own_legacy;
    vm::Arguments expected;
  };
  const auto legacy = vm::LEGACY_JVM_ARGS();
  auto with_legacy_jvm = [&](std::vector<std::string> game) {
    auto a = args(std::move(game), {});
    a.jvm = legacy;
    return a;
  };
  const std::vector<Case> cases = {
      {"lists append", args({"a"}, {"b"}), args({"c"}, {"d"}), {}, {}, args({"a", "c"}, {"b", "d"})},
      {"own legacy replaces all", args({"a"}, {"b"}), {}, {}, "--x  y", with_legacy_jvm({"--x", "y"})},
      {"legacy base, modern own", {}, args({"c"}, {"d"}), "--u v", {}, [&] {
         auto a = with_legacy_jvm({"--u", "v", "c"});
         a.jvm.emplace_back(std::string("d"));
         return a;
       }()},
      {"both members: arguments win", args({"a"}, {}), args({"c"}, {}), {}, "--ignored", args({"a", "c"}, {})},
      {"own with neither adds nothing", args({"a"}, {"b"}), {}, {}, {}, args({"a"}, {"b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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

  CompleteVersionMetadata neither;
  neither.metadata = {document("base")};
  auto r = neither.get_arguments();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vm::VersionMetadataError::NoArguments));
}

TEST_F(CompleteMetadata, MissingMembersOfTheBase) {
  store(document("bare"));
  auto r = read(entry("bare"));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->get_java_version(), "8");
  auto index = r->get_asset_index();
  ASSERT_FALSE(index);
  EXPECT_TRUE(index.error().is(VersionMetadataError::MissingAssetIndex));
  EXPECT_EQ(index.error().to_string(), "Missing asset index");
  auto client = r->get_client_download();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is(VersionMetadataError::MissingClientDownload));
  EXPECT_EQ(client.error().to_string(), "Missing client download");

  auto without_client = document("no-client");
  without_client.downloads = vm::Downloads{};
  store(without_client);
  EXPECT_TRUE(read(entry("no-client"))->get_client_download().error().is(VersionMetadataError::MissingClientDownload));
}

TEST_F(CompleteMetadata, ExtraMetadataByNameOnlyWithBothMembers) {
  store(document("fabric-1.20.1"));
  write_file(dir / "versions_extra/My pack.json", R"({"recommended_xmx":"4G"})");
  write_file(dir / "versions_extra/fabric-1.20.1.json", R"({"recommended_xmx":"1G"})");

  auto info = entry("fabric-1.20.1", "My pack");
  info.extra_metadata_url = "http://127.0.0.1:9/extra.json";
  EXPECT_FALSE(read(info)->extra_metadata);  // no sha1: not looked at

  info.extra_metadata_sha1 = std::string(40, 'c');
  auto r = read(info);
  ASSERT_TRUE(r) << r.error().detailed();
  ASSERT_TRUE(r->extra_metadata);
  EXPECT_EQ(r->extra_metadata->recommended_xmx, "4G");

  write_file(dir / "versions_extra/My pack.json", "{broken");
  auto broken = read(info);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), shared::ErrorKind::Json);
}

TEST_F(CompleteMetadata, MissingDocumentInTheChainFailsTheRead) {
  store(document("loader", "middle"));
  store(document("1.20.1"));  // "middle" is not there
  auto r = read(entry("loader"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), shared::ErrorKind::System);
  EXPECT_EQ(r.error().errno_value(), ENOENT);
  EXPECT_NE(r.error().to_string().find("versions/middle/middle.json"), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(r.error().contexts().empty());
}

TEST_F(CompleteMetadata, LoopingOrEndlessChainsEndWithAnError) {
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
    store(document("v" + std::to_string(i), "v" + std::to_string(i + 1)));
  }
  auto endless = read(entry("v0"));
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().to_string().find("longer than"), std::string::npos) << endless.error().to_string();

  // A chain of exactly the longest length reads.
  store(document("v" + std::to_string(MAX_CHAIN_LENGTH - 1)));
  auto longest = read(entry("v0"));
  ASSERT_TRUE(longest) << longest.error().detailed();
  EXPECT_EQ(longest->metadata.size(), MAX_CHAIN_LENGTH);
}

TEST_F(CompleteMetadata, RefusedVersionIdLeavesNothingBehind) {
  auto r = read(entry("../outside"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
}

}  // namespace

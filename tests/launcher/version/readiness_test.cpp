// The readiness check on files laid out as a sync leaves them: what an
// index says about its named copies is read once per index SHA-1, and the
// copies are hashed at every check all the same.
#include "version/readiness.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "support/digest.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace am = shared::version::asset_metadata;
namespace vm = shared::version::version_metadata;
using launcher::version::CompleteVersionMetadata;
using launcher::version::IndexCopies;
using test_support::sha1;
using test_support::write_file;

// An instance of an old game (its index virtual) whose files are in place.
struct OldGame {
  test_support::TempDir dir;
  fs::path launcher_dir = dir / "launcher", assets = dir / "assets";
  std::shared_ptr<CompleteVersionMetadata> metadata = std::make_shared<CompleteVersionMetadata>();

  explicit OldGame(const std::string& index_id = "legacy", int objects = 3) {
    am::AssetsMetadata index;
    index.is_virtual = true;
    for (int i = 0; i < objects; ++i) index.objects["sounds/step" + std::to_string(i) + ".ogg"] = am::ObjectData{sha1(sound(i))};
    const std::string text = shared::json::write(index);
    write_file(assets / "indexes" / (index_id + ".json"), text);
    for (int i = 0; i < objects; ++i) write_file(copy(index_id, i), sound(i));
    write_file(launcher_dir / "versions/old/old.jar", "client jar");
    vm::VersionMetadata doc;
    doc.id = "old";
    doc.main_class = "Main";
    doc.downloads = vm::Downloads{vm::Download{sha1("client jar"), "http://127.0.0.1/client.jar"}};
    doc.asset_index = vm::AssetIndex{index_id, sha1(text), "http://127.0.0.1/index.json"};
    metadata->name = "Old";
    metadata->metadata = {doc};
    metadata->version_info.id = "old";
    metadata->version_info.url = "http://127.0.0.1/old.json";
    metadata->version_info.sha1 = sha1("old");
  }
  static std::string sound(int i) { return "step " + std::to_string(i); }
  fs::path copy(const std::string& index_id, int i) const {
    return assets / "virtual" / index_id / ("sounds/step" + std::to_string(i) + ".ogg");
  }
  launcher::version::LaunchReadiness check(shared::runtime::Runtime& runtime, std::shared_ptr<IndexCopies> copies) {
    return runtime.block_on(launcher::version::check_launch_readiness(metadata, metadata->version_info, launcher_dir,
                                                                      assets, runtime.blocking_executor(), copies));
  }
};

TEST(LaunchReadiness, AnIndexIsReadOncePerSha1AndItsCopiesAreHashedAtEveryCheck) {
  shared::runtime::Runtime runtime{2, 2};
  auto copies = std::make_shared<IndexCopies>();
  test_support::LogRecords log("launcher::version::readiness");
  OldGame game;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto answer = game.check(runtime, copies);
    EXPECT_TRUE(answer.ready) << answer.reason;
  }
  EXPECT_EQ(log.messages().size(), 1u) << "the unchanged index was read again";

  // A copy with other bytes, and a copy gone: not ready, although the index is not read again.
  test_support::write_file(game.copy("legacy", 1), "other bytes");
  auto changed = game.check(runtime, copies);
  EXPECT_FALSE(changed.ready);
  EXPECT_NE(changed.reason.find("step1.ogg"), std::string::npos) << changed.reason;
  test_support::write_file(game.copy("legacy", 1), OldGame::sound(1));
  fs::remove(game.copy("legacy", 2));
  auto gone = game.check(runtime, copies);
  EXPECT_FALSE(gone.ready);
  EXPECT_NE(gone.reason.find("step2.ogg"), std::string::npos) << gone.reason;
  test_support::write_file(game.copy("legacy", 2), OldGame::sound(2));
  EXPECT_TRUE(game.check(runtime, copies).ready);
  // The index itself with other bytes (its copies all in place): what was
  // kept for its SHA-1 does not make it ready.
  const fs::path index_file = game.assets / "indexes/legacy.json";
  const std::string index_text = test_support::read_file(index_file);
  test_support::write_file(index_file, index_text + " ");
  auto other_index = game.check(runtime, copies);
  EXPECT_FALSE(other_index.ready);
  EXPECT_NE(other_index.reason.find("legacy.json"), std::string::npos) << other_index.reason;
  EXPECT_EQ(log.messages().size(), 1u);

  // Another index (other bytes, another SHA-1) is read for itself.
  OldGame other("other", 2);
  EXPECT_TRUE(other.check(runtime, copies).ready);
  EXPECT_EQ(log.messages().size(), 2u);
}

}  // namespace

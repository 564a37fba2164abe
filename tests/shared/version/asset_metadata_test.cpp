/*
 * Checks how asset index JSON is read, from literal text, from a sample data file and from disk. A
 * table first pins the accepted shapes and the exact error texts with their positions, then a
 * sample of 293 objects goes through the same parser. The last test reads that sample from a
 * temporary directory through a runtime, and covers how an index name turns into a path, which
 * names are refused and what gets created on disk.
 */
#include "version/asset_metadata.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "test_data.hpp"

namespace am = shared::version::asset_metadata;
namespace fs = std::filesystem;
using version_test::data;

namespace {

constexpr std::string_view H1 = "bdf48ef6b5d0d23bbb02e17d04865216179f510a";
constexpr std::string_view H2 = "0123456789ABCDEF0123456789abcdef01234567";

TEST(AssetIndex, Reading) {
  struct Case {
    std::string what, text;
    std::string expected;  // "n objects" or the error
  };
  // The cases join these with raw literals by `+`, which needs a std::string operand.
  const std::string h1(H1), h2(H2);
  // Columns count up to the last character read. For the 39-digit hash, 24 characters come before
  // the value, so quote, digits and quote end at column 65. The slash case stays 40 characters
  // long ("../" and 37 digits), so only a check of the characters themselves can refuse it.
  const Case cases[] = {
      {"official shape", R"({"objects":{"icons/icon_16x16.png":{"hash":")" + h1 + R"(","size":3665}},"virtual":true,"map_to_resources":false})",
       "1 objects"},
      {"empty objects", R"({"objects":{}})", "0 objects"},
      {"either case of hexadecimal", R"({"objects":{"a":{"hash":")" + h2 + R"("}}})", "1 objects"},
      {"no objects", R"({"virtual":true})", "missing field `objects` at line 1 column 16"},
      {"objects null", R"({"objects":null})", "invalid type: null, expected a map at line 1 column 15"},
      {"index of the wrong kind", R"([])", "invalid type: sequence, expected struct AssetsMetadata at line 1 column 2"},
      {"object of the wrong kind", R"({"objects":{"a":"x"}})", R"(invalid type: string "x", expected struct ObjectData at line 1 column 19)"},
      {"object without hash", R"({"objects":{"a":{"size":1}}})", "missing field `hash` at line 1 column 26"},
      {"hash given twice", R"({"objects":{"a":{"hash":")" + h1 + R"(","hash":")" + h1 + R"("}}})",
       "duplicate field `hash` at line 1 column 73"},
      {"hash of 39 characters", R"({"objects":{"a":{"hash":")" + h1.substr(1) + R"("}}})",
       "invalid value: string \"" + h1.substr(1) + "\", expected 40 hexadecimal digits at line 1 column 65"},
      {"hash with a slash", R"({"objects":{"a":{"hash":"../)" + h1.substr(3) + R"("}}})",
       "invalid value: string \"../" + h1.substr(3) + "\", expected 40 hexadecimal digits at line 1 column 66"},
      {"hash not text", R"({"objects":{"a":{"hash":5}}})", "invalid type: integer `5`, expected a string at line 1 column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = am::AssetsMetadata::parse(c.text);
    EXPECT_EQ(r ? std::to_string(r->objects.size()) + " objects" : r.error().cause_text(), c.expected);
  }

  // A repeated asset name is accepted and the later entry wins, unlike a repeated `hash` within
  // one object, which is an error above.
  auto twice = am::AssetsMetadata::parse(R"({"objects":{"a":{"hash":")" + h1 + R"("},"a":{"hash":")" + h2 + R"("}}})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->objects.size(), 1u);
  EXPECT_EQ(twice->objects.at("a").hash, h2);
}

TEST(AssetIndex, OfficialShapedIndex) {
  auto index = am::AssetsMetadata::parse(data("asset_index_5.json"));
  ASSERT_TRUE(index) << index.error().detailed();
  EXPECT_EQ(index->objects.size(), 293u);
  EXPECT_TRUE(index->objects.contains("minecraft/lang/ru_ru.json"));
  for (const auto& [name, object] : index->objects) EXPECT_TRUE(am::is_sha1_hex(object.hash)) << name;
}

TEST(AssetIndex, ReadLocal) {
  test_support::TempDir t;
  shared::runtime::Runtime rt(1, 1);
  test_support::write_file(t / "indexes/5.json", data("asset_index_5.json"));
  auto r = rt.block_on(am::AssetsMetadata::read_local(t.path(), "5", rt.blocking_executor()));
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->objects.size(), 293u);

  // An absent index keeps its errno, so a caller can tell "not there" from a damaged file.
  auto missing = rt.block_on(am::AssetsMetadata::read_local(t.path(), "6", rt.blocking_executor()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value(), ENOENT);

  // The name is rejected before anything touches the disk: neither this call nor the one with a
  // separator in the name leaves `other` behind.
  auto refused = rt.block_on(am::AssetsMetadata::read_local(t / "other", "..", rt.blocking_executor()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid name: \"..\"");
  EXPECT_FALSE(am::index_path(t / "other", "a/b"));
  EXPECT_FALSE(fs::exists(t / "other"));

  // Dots inside a name are fine. A successful call also creates the `indexes` directory, though
  // not the file.
  auto path = am::index_path(t / "assets", "1.12");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, t / "assets/indexes/1.12.json");
  EXPECT_TRUE(fs::is_directory(t / "assets/indexes"));
}

}  // namespace

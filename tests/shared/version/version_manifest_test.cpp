/*
 * Checks reading of the version manifest, from the official shape with few keys to instance
 * entries that have a display name, parents and extra metadata. Valid documents are parsed and
 * their entries examined through the accessors, which supply fallbacks when optional members are
 * absent. Invalid ones are compared by exact error text, including the column. The instance test
 * also writes entries back to JSON, reads them again and checks that equality notices a change in
 * a nested or optional member.
 */
#include "version/version_manifest.hpp"

#include <gtest/gtest.h>

namespace vman = shared::version::version_manifest;
namespace json = shared::json;

namespace {

// The keys latest, type, time, releaseTime and complianceLevel stand here to show that the reader
// passes over what it does not keep.
constexpr std::string_view OFFICIAL = R"({
  "latest": {"release": "1.20.1", "snapshot": "23w31a"},
  "versions": [
    {"id": "23w31a", "type": "snapshot", "url": "https://piston-meta.mojang.com/v1/packages/aa/23w31a.json",
     "time": "2023-08-01T12:00:00+00:00", "releaseTime": "2023-08-01T11:00:00+00:00",
     "sha1": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "complianceLevel": 1},
    {"id": "1.20.1", "type": "release", "url": "https://piston-meta.mojang.com/v1/packages/bb/1.20.1.json",
     "time": "2023-06-12T13:25:51+00:00", "releaseTime": "2023-06-12T13:25:51+00:00",
     "sha1": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "complianceLevel": 1}
  ]
})";

TEST(VersionManifest, OfficialManifest) {
  auto m = vman::VersionManifest::parse(OFFICIAL);
  ASSERT_TRUE(m) << m.error().detailed();
  // Fatal on purpose: the next line indexes element 1, which must exist.
  ASSERT_EQ(m->versions.size(), 2u);
  const auto& v = m->versions[1];
  EXPECT_EQ(v.id, "1.20.1");
  EXPECT_EQ(v.url, "https://piston-meta.mojang.com/v1/packages/bb/1.20.1.json");
  EXPECT_EQ(v.sha1, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(v.name, std::nullopt);
  EXPECT_TRUE(v.inherits_from.empty());
  EXPECT_EQ(v.extra_metadata_url, std::nullopt);
  EXPECT_EQ(v.extra_metadata_sha1, std::nullopt);
  EXPECT_EQ(v.get_name(), "1.20.1");
  // Without parents the entry acts as its own parent, so the result is built from its own id, url
  // and sha1. The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(v.get_parent_metadata_info(), (vman::MetadataInfo{v.id, v.url, v.sha1}));
}

// One bad entry fails the whole manifest; no partial list is returned. An empty list is valid.
TEST(VersionManifest, ReadingErrors) {
  struct Case {
    std::string what, text, expected;
  };
  // An empty expected text means that the document must read. In the row with only sha1, id and
  // url are both missing and id is reported, at column 25, the closing brace of the entry. A null
  // is an error for inherits_from, although leaving the key out is fine.
  const Case cases[] = {
      {"empty list", R"({"versions":[]})", ""},
      {"no versions", R"({"latest":{}})", "missing field `versions` at line 1 column 13"},
      {"manifest of the wrong kind", R"([])", "invalid type: sequence, expected struct VersionManifest at line 1 column 2"},
      {"entry of the wrong kind", R"({"versions":["x"]})", R"(invalid type: string "x", expected struct VersionInfo at line 1 column 16)"},
      {"entry without sha1 fails the whole manifest", R"({"versions":[{"id":"a","url":"u","sha1":"s"},{"id":"b","url":"u"}]})",
       "missing field `sha1` at line 1 column 65"},
      {"first missing key in declaration order", R"({"versions":[{"sha1":"s"}]})", "missing field `id` at line 1 column 25"},
      {"inherits_from null", R"({"versions":[{"id":"a","url":"u","sha1":"s","inherits_from":null}]})",
       "invalid type: null, expected a sequence at line 1 column 64"},
      {"locator of the wrong kind", R"({"versions":[{"id":"a","url":"u","sha1":"s","inherits_from":[1]}]})",
       "invalid type: integer `1`, expected struct MetadataInfo at line 1 column 62"},
      {"locator without url", R"({"versions":[{"id":"a","url":"u","sha1":"s","inherits_from":[{"id":"b","sha1":"t"}]}]})",
       "missing field `url` at line 1 column 82"},
      {"id given twice", R"({"versions":[{"id":"a","id":"a","url":"u","sha1":"s"}]})", "duplicate field `id` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vman::VersionManifest::parse(c.text);
    // The empty literal converts to std::string to match cause_text(), so both outcomes compare
    // with the same column of the table.
    EXPECT_EQ(r ? "" : r.error().cause_text(), c.expected);
  }
}

TEST(VersionManifest, InstanceEntries) {
  // Two parents are given so that the order matters, and the first one carries a size that must be
  // dropped when written back.
  const std::string server = R"({"versions":[
    {"id":"forge-47","url":"https://i.example/forge-47.json","sha1":"f","name":"My pack",
     "inherits_from":[{"id":"1.20.1","url":"https://i.example/1.20.1.json","sha1":"v","size":3},
                      {"id":"forge-base","url":"https://i.example/fb.json","sha1":"b"}],
     "extra_metadata_url":"https://i.example/extra.json","extra_metadata_sha1":"e"},
    {"id":"1.8.9","url":"u","sha1":"s","name":null,"extra_metadata_url":null}]})";
  auto m = vman::VersionManifest::parse(server);
  ASSERT_TRUE(m) << m.error().detailed();
  // A reference into m, which must stay alive and unchanged while pack is used.
  const auto& pack = m->versions[0];
  EXPECT_EQ(pack.get_name(), "My pack");
  // With several parents it is the first that counts: 1.20.1, not forge-base.
  EXPECT_EQ(pack.get_parent_metadata_info(), (vman::MetadataInfo{"1.20.1", "https://i.example/1.20.1.json", "v"}));
  // A null name reads as absent, so the id is shown instead.
  EXPECT_EQ(m->versions[1].get_name(), "1.8.9");

  // Written as in the local instance list: seven keys in order, nulls and [] for what is absent.
  EXPECT_EQ(json::write(pack),
            R"({"id":"forge-47","url":"https://i.example/forge-47.json","sha1":"f","name":"My pack",)"
            R"("inherits_from":[{"id":"1.20.1","url":"https://i.example/1.20.1.json","sha1":"v"},)"
            R"({"id":"forge-base","url":"https://i.example/fb.json","sha1":"b"}],)"
            R"("extra_metadata_url":"https://i.example/extra.json","extra_metadata_sha1":"e"})");
  EXPECT_EQ(json::write(m->versions[1]),
            R"({"id":"1.8.9","url":"u","sha1":"s","name":null,"inherits_from":[],"extra_metadata_url":null,"extra_metadata_sha1":null})");
  EXPECT_EQ(json::write(pack.inherits_from[1]), R"({"id":"forge-base","url":"https://i.example/fb.json","sha1":"b"})");

  // Round trip and equality of all seven members.
  for (const auto& v : m->versions) {
    // Reading the written text must give back an equal entry, for the full one and for the one
    // that is mostly nulls.
    auto back = json::read<vman::VersionInfo>(json::write(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    EXPECT_EQ(v.clone(), v);
  }
  // Each change starts from a fresh clone, so the inequalities are independent of each other: a
  // digest inside the second parent, the order of the parents, and an optional that is emptied.
  // Changing a clone must leave pack itself as it was.
  auto changed = pack.clone();
  changed.inherits_from[1].sha1 = "other";
  EXPECT_NE(changed, pack);
  changed = pack.clone();
  std::swap(changed.inherits_from[0], changed.inherits_from[1]);
  EXPECT_NE(changed, pack);
  changed = pack.clone();
  changed.extra_metadata_sha1.reset();
  EXPECT_NE(changed, pack);
}

}  // namespace

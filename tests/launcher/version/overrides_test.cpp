// The built-in library tables and the correction of an instance's library
// list by them.
#include "version/overrides.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "json/value.hpp"
#include "logs.hpp"
#include "shared/version/test_data.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ov = launcher::version::overrides;
namespace vm = shared::version::version_metadata;
using launcher::version::CompleteVersionMetadata;
using vm::Library;
using vm::Rule;
using vm::VersionMetadata;

// Every record of the override step's log target, in order.
class OverrideLog {
 public:
  // The listener captures this, so the object must stay where it was built for as long as the
  // listener is registered. Tests create it before the call they watch, since a record logged
  // earlier is not collected.
  OverrideLog()
      : handle_(shared::logs::add_listener([this](const shared::logs::Record& r) {
          // Records of other targets are dropped, so a test can compare the whole vector and
          // notice an extra message as well as a missing one.
          if (r.target == "launcher::version::overrides") lines.push_back(r.message);
        })) {}
  std::vector<std::string> lines;

 private:
  // Declared after lines on purpose: members are built in order and destroyed in reverse, so the
  // vector exists before the listener can write to it and is still there while the handle is
  // destroyed.
  shared::logs::ListenerHandle handle_;
};

Library lib(std::string name) {
  Library l;
  l.name = std::move(name);
  return l;
}

// Passing {} here gives a rule list that is present but empty, while the one-argument form leaves
// rules unset. The two differ in effect: an empty list drops the library, unset rules keep it.
Library lib(std::string name, std::vector<Rule> rules) {
  Library l = lib(std::move(name));
  l.rules = std::move(rules);
  return l;
}

// Without an os the rule's os member stays unset, instead of holding an Os with an empty name. The
// table tests compare whole Rule values, so this difference counts. A name such as "osx-arm64"
// goes into the os name as it is, with arch left unset.
Rule rule(std::string action, std::optional<std::string> os = std::nullopt) {
  Rule r;
  r.action = std::move(action);
  if (os) r.os = vm::Os{.name = std::move(os), .arch = std::nullopt};
  return r;
}

VersionMetadata document(std::string id, std::vector<Library> libraries) {
  VersionMetadata m;
  m.id = std::move(id);
  m.libraries = std::move(libraries);
  m.main_class = "Main";
  return m;
}

// The documents go from the base to the instance's own, the order in which the tests pass them.
// The list must hold at least one document, because back() on an empty vector is undefined.
CompleteVersionMetadata chain(std::vector<VersionMetadata> documents) {
  CompleteVersionMetadata c;
  // The id has to be read before the next statement moves the documents away.
  c.name = documents.back().id;
  c.metadata = std::move(documents);
  return c;
}

std::vector<std::string> names(const std::vector<Library>& libraries) {
  std::vector<std::string> out;
  for (const auto& l : libraries) out.push_back(l.name);
  return out;
}

// Searches in table order and returns a reference into the table, not a copy. An unknown version
// throws with its name, so a wrong version in a test ends that test instead of comparing against
// an empty list.
const ov::Replacement& row(std::string_view version) {
  for (const auto& r : ov::LIBRARY_OVERRIDES().overrides) {
    if (r.version == version) return r;
  }
  throw std::runtime_error("no row " + std::string(version));
}

// The group is the text before the first colon, compared as a whole: "org.lwjglx:lwjgl3-awt:0.1.8"
// gives "org.lwjglx", which is not in the set. For a name without a colon find returns npos and
// substr yields the entire name.
bool is_lwjgl(const Library& l) {
  return ov::LIBRARY_OVERRIDES().lwjgl_group_ids.contains(l.name.substr(0, l.name.find(':')));
}

// Applies the rules alone and keeps the order. It makes no check for two versions of one library,
// unlike get_libraries_with_overrides, so it gives the full set of records a row offers a
// platform.
std::vector<Library> passing(const std::vector<Library>& libraries, std::string_view os, std::string_view arch) {
  std::vector<Library> out;
  for (const auto& l : libraries) {
    if (!l.rules || vm::rules_apply(*l.rules, os, arch)) out.push_back(l);
  }
  return out;
}

// A document that does not parse throws with the detailed error, so callers can use the result
// without checking it.
VersionMetadata fixture(std::string_view file) {
  auto parsed = VersionMetadata::parse(version_test::data(file));
  if (!parsed) throw std::runtime_error(parsed.error().detailed());
  return std::move(*parsed);
}

TEST(LibraryTables, AreTheCarriedFilesByteForByte) {
  const auto dir = std::filesystem::path(BRELVIX_SOURCE_DIR) / "launcher/data/library-tables";
  EXPECT_EQ(ov::library_overrides_text(), test_support::read_file(dir / "library_overrides.json"));
  EXPECT_EQ(ov::library_patches_text(), test_support::read_file(dir / "library_patches.json"));
  EXPECT_EQ(ov::lwjgl_version_matches_text(), test_support::read_file(dir / "lwjgl_version_matches.json"));
  // The comparisons above would still pass if a table and its source file changed together. The
  // fixed sizes make such a change show up here.
  EXPECT_EQ(ov::library_overrides_text().size(), 423668u);
  EXPECT_EQ(ov::library_patches_text().size(), 2208u);
  EXPECT_EQ(ov::lwjgl_version_matches_text().size(), 28362u);
}

TEST(LibraryTables, OverridesHoldEightRowsAndTheLwjglGroups) {
  const auto& table = ov::LIBRARY_OVERRIDES();
  EXPECT_EQ(table.lwjgl_group_ids,
            (ov::StringSet{"org.lwjgl", "org.lwjgl.lwjgl", "net.java.jinput", "net.java.jutils"}));
  // version, records, records that pass on macOS x86-64
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> expected = {
      {"3.3.3", 72, 24}, {"3.1.2", 48, 12}, {"3.3.2", 72, 24}, {"3.2.1", 48, 12},
      {"3.1.6", 48, 12}, {"3.2.2", 56, 14}, {"3.3.1", 63, 21}, {"2.9.4-nightly-20150209", 6, 6},
  };
  // An assertion that stops the test, because the loop below indexes the table by the length of
  // the expected list.
  ASSERT_EQ(table.overrides.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [version, records, on_mac] = expected[i];
    SCOPED_TRACE(version);
    EXPECT_EQ(table.overrides[i].version, version);
    EXPECT_EQ(table.overrides[i].libraries.size(), records);
    EXPECT_EQ(passing(table.overrides[i].libraries, "osx", "x86_64").size(), on_mac);
  }

  const auto mac_333 = names(passing(row("3.3.3").libraries, "osx", "x86_64"));
  // The plain core jar comes last in a sorted list because '-' sorts before ':', so
  // "lwjgl-tinyfd:" and the other "lwjgl-" names precede "lwjgl:".
  EXPECT_EQ(mac_333.back(), "org.lwjgl:lwjgl:3.3.3");
  EXPECT_NE(std::find(mac_333.begin(), mac_333.end(), "org.lwjgl:lwjgl-freetype-natives-macos-patch:3.3.3"),
            mac_333.end());
  EXPECT_TRUE(std::is_sorted(mac_333.begin(), mac_333.end()));

  const std::vector<std::string> modules = {"lwjgl-glfw", "lwjgl-jemalloc", "lwjgl-openal",
                                            "lwjgl-opengl", "lwjgl-stb", "lwjgl", "lwjgl-tinyfd"};
  const auto mac_322 = passing(row("3.2.2").libraries, "osx", "x86_64");
  // Stops the test on any other count: the loop takes modules[i / 2], and seven modules cover
  // exactly the indexes 0 to 13.
  ASSERT_EQ(mac_322.size(), 14u);
  for (std::size_t i = 0; i < mac_322.size(); ++i) {
    // Integer division gives both records of a pair the same module: records 0 and 1 are
    // lwjgl-glfw, records 10 and 11 are the core lwjgl.
    EXPECT_EQ(mac_322[i].name, "org.lwjgl:" + modules[i / 2] + ":3.2.2");
    // The first of each pair is the plain jar, the second carries the natives.
    EXPECT_EQ(mac_322[i].natives.has_value(), i % 2 == 1) << i;
  }

  EXPECT_EQ(names(row("2.9.4-nightly-20150209").libraries),
            (std::vector<std::string>{"net.java.jinput:jinput-platform:2.0.5", "net.java.jinput:jinput:2.0.5",
                                      "net.java.jutils:jutils:1.0.0",
                                      "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209",
                                      "org.lwjgl.lwjgl:lwjgl:2.9.4-nightly-20150209",
                                      "org.lwjgl.lwjgl:lwjgl_util:2.9.4-nightly-20150209"}));
  EXPECT_EQ(row("2.9.4-nightly-20150209").libraries[3].natives->at("osx"), "natives-osx");
}

TEST(LibraryTables, PatchesHoldThreeRows) {
  const auto& patches = ov::LIBRARY_PATCHES();
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].match, (ov::StringSet{"ca.weblite:java-objc-bridge:1.0.0"}));
  EXPECT_FALSE(patches[0].override);
  ASSERT_TRUE(patches[0].additional_libraries);
  EXPECT_EQ(names(*patches[0].additional_libraries),
            (std::vector<std::string>{"ca.weblite:java-objc-bridge:1.1.0-mmachina.1"}));

  EXPECT_EQ(patches[1].match.size(), 7u);
  EXPECT_TRUE(patches[1].match.contains("com.mojang:text2speech:1.10.3"));
  // Guards the dereferences that follow. The rule lists are compared as vectors, so the order of
  // allow and disallow is part of what is checked.
  ASSERT_TRUE(patches[1].override && patches[1].override->rules);
  EXPECT_EQ(*patches[1].override->rules, (std::vector<Rule>{rule("allow"), rule("disallow", "osx-arm64")}));
  // This override sets rules and leaves downloads and natives unset.
  EXPECT_FALSE(patches[1].override->downloads || patches[1].override->natives);
  EXPECT_EQ(names(*patches[1].additional_libraries), (std::vector<std::string>{"com.mojang:text2speech:1.11.3"}));

  EXPECT_EQ(patches[2].match, (ov::StringSet{"ca.weblite:java-objc-bridge:1.1"}));
  EXPECT_EQ(*patches[2].override->rules, (std::vector<Rule>{rule("allow", "osx"), rule("allow", "osx-arm64")}));
  EXPECT_FALSE(patches[2].additional_libraries);
}

TEST(LibraryTables, VersionMatchesRunInEightStretches) {
  const auto& matches = ov::LWJGL_VERSION_MATCHES();
  EXPECT_EQ(matches.size(), 867u);

  // The stored order, from the text itself.
  auto parsed = shared::json::parse(ov::lwjgl_version_matches_text());
  ASSERT_TRUE(parsed);
  std::vector<std::tuple<std::string, std::string, std::size_t>> runs;  // version, last id, entries
  std::string first_id;
  for (const auto& member : parsed->as_object()) {
    if (first_id.empty()) first_id = member.key;
    const std::string& version = member.value.as_string();
    // A new stretch opens whenever the version differs from the previous member's. A version that
    // came back after another one would therefore add a ninth entry instead of raising an earlier
    // count. The eight counts add up to the 867 entries of the table.
    if (runs.empty() || std::get<0>(runs.back()) != version) runs.emplace_back(version, "", 0);
    // Overwritten by each member, so it ends as the last id of the stretch.
    std::get<1>(runs.back()) = member.key;
    ++std::get<2>(runs.back());
  }
  EXPECT_EQ(first_id, "24w40a");
  EXPECT_EQ(runs, (std::vector<std::tuple<std::string, std::string, std::size_t>>{
                      {"3.3.3", "24w14a", 33},
                      {"3.3.2", "23w35a", 39},
                      {"3.3.1", "22w16a", 73},
                      {"3.2.2", "1.14.3-pre2", 186},
                      {"3.2.1", "19w06a", 29},
                      {"3.1.6", "1.13-pre4", 38},
                      {"3.1.2", "17w43a", 45},
                      {"2.9.4-nightly-20150209", "rd-132211", 424},
                  }));

  const std::vector<std::pair<std::string, std::string>> telling = {
      {"1.7.10", "2.9.4-nightly-20150209"}, {"1.12.2", "2.9.4-nightly-20150209"}, {"1.13", "3.1.6"},
      {"1.14", "3.2.1"}, {"1.16.5", "3.2.2"}, {"1.20.1", "3.3.1"}, {"1.20.4", "3.3.2"}, {"1.21.1", "3.3.3"}};
  for (const auto& [id, version] : telling) EXPECT_EQ(matches.at(id), version) << id;
  EXPECT_TRUE(matches.contains("1.14.2 Pre-Release 4"));
  EXPECT_TRUE(matches.contains("3D Shareware v1.34"));

  // Every version an id maps to needs exactly one row. With none, the id would be recognised but
  // have no replacement; with two, a search such as row() would see just the first.
  for (const auto& [id, version] : matches) {
    const auto& rows = ov::LIBRARY_OVERRIDES().overrides;
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.version == version; }), 1) << id;
  }
}

TEST(LibraryOverrideFilter, LoaderOverModernBaseReplacesOnlyTheBaseLwjgl) {
  const VersionMetadata base = fixture("modern_1.20.1.json");
  const VersionMetadata loader =
      document("fabric-loader-0.15.7-1.20.1", {lib("net.fabricmc:fabric-loader:0.15.7"), lib("org.lwjgl:lwjgl:3.3.2")});

  OverrideLog log;
  // The document's id decides, not its libraries: "fabric-loader-0.15.7-1.20.1" is not an id with
  // a version match, so the list passes unchanged although it holds an org.lwjgl library.
  auto own = ov::library_override_filter(loader);
  EXPECT_EQ(names(own), names(loader.libraries));  // its LWJGL library stays
  EXPECT_EQ(log.lines, (std::vector<std::string>{"No main lwjgl version found",
                                                 "Processed 2 libraries with mojang overrides",
                                                 "Processed 2 libraries with overrides"}));

  // Emptied so that the next comparison sees the records of the second call alone.
  log.lines.clear();
  auto corrected = ov::library_override_filter(base);
  std::vector<Library> kept;
  for (const auto& l : base.libraries) {
    if (!is_lwjgl(l)) kept.push_back(l);
  }
  ASSERT_EQ(kept.size(), 37u);
  const auto& replacement = row("3.3.1").libraries;
  // Must hold before the iterator range below is formed, since begin() + 37 would be invalid on a
  // shorter list.
  ASSERT_EQ(corrected.size(), kept.size() + 63u);
  // The remaining libraries keep their order (the bridge 1.1 with its patched rules), then the row.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(corrected[i].name, kept[i].name) << i;
  EXPECT_EQ(std::vector<Library>(corrected.begin() + 37, corrected.end()), replacement);
  // The first count is taken while the old LWJGL libraries are still in the list: 86 after the
  // patches, less 49 LWJGL libraries leaves 37, and the row's 63 records make 100.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Found main lwjgl version: 3.3.1",
                                                 "Modifying library: ca.weblite:java-objc-bridge:1.1",
                                                 "Processed 86 libraries with mojang overrides",
                                                 "Adding override libraries for version 3.3.1",
                                                 "Processed 100 libraries with overrides"}));

  // The whole chain: the loader's list first, then the base's; on macOS the
  // loader's org.lwjgl:lwjgl:3.3.2 claims the key, so the base's 3.3.1 core
  // jar gives way.
  auto all = chain({base, loader}).get_libraries_with_overrides("osx", "x86_64");
  EXPECT_EQ(all[0].name, "net.fabricmc:fabric-loader:0.15.7");
  EXPECT_EQ(all[1].name, "org.lwjgl:lwjgl:3.3.2");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Library& l) { return l.name == "org.lwjgl:lwjgl:3.3.1"; }),
            0);
  // The natives jar has a different artifact name and so its own key. The loader's claim on the
  // core jar does not touch it, and the result holds core 3.3.2 beside natives 3.3.1.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Library& l) { return l.name == "org.lwjgl:lwjgl-glfw-natives-macos:3.3.1"; }),
            1);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Library& l) { return l.name == "ca.weblite:java-objc-bridge:1.1"; }),
            1);

  // On this program's own platform the macOS-only bridge goes and the linux natives come.
  auto here = chain({base, loader}).get_libraries_with_overrides();
  auto here_names = names(here);
  EXPECT_EQ(std::count(here_names.begin(), here_names.end(), "ca.weblite:java-objc-bridge:1.1"), 0);
  // This record comes from the 3.3.1 row, as the base's own LWJGL libraries were taken out. A
  // record's version need not equal the version of its row.
  EXPECT_EQ(std::count(here_names.begin(), here_names.end(), "org.lwjgl:lwjgl-glfw-natives-linux:3.3.2-lwjgl.1"), 1);
}

TEST(LibraryOverrideFilter, LegacyBaseGetsTheTwoNineRowAtItsEnd) {
  const VersionMetadata base = fixture("legacy_1.12.2.json");
  auto corrected = ov::library_override_filter(base);
  std::vector<std::string> expected;
  for (const auto& l : base.libraries) {
    if (!is_lwjgl(l)) expected.push_back(l.name);
  }
  // The expected list is built with is_lwjgl, so a fault there could hide in both lists. The fixed
  // count of 15 ties it to the fixture.
  EXPECT_EQ(expected.size(), 15u);
  for (const auto& l : row("2.9.4-nightly-20150209").libraries) expected.push_back(l.name);
  EXPECT_EQ(names(corrected), expected);
}

TEST(LibraryOverrideFilter, GroupTestIsExact) {
  auto corrected = ov::library_override_filter(document(
      "1.16.5", {lib("org.lwjgl.lwjgl:lwjgl:2.9.4-nightly-20150209"), lib("org.lwjglx:lwjgl3-awt:0.1.8"),
                 lib("net.java.jinput:jinput:2.0.5"), lib("org.lwjgl:lwjgl:3.2.2")}));
  // Of the four libraries three belong to listed groups and go, although their versions differ.
  // The remaining one is followed by the 56 records of the 3.2.2 row.
  ASSERT_EQ(corrected.size(), 1u + 56u);
  EXPECT_EQ(corrected[0].name, "org.lwjglx:lwjgl3-awt:0.1.8");
  EXPECT_EQ(std::vector<Library>(corrected.begin() + 1, corrected.end()), row("3.2.2").libraries);
}

TEST(LibraryOverrideFilter, PatchesInsertAndReplace) {
  OverrideLog log;
  // The id "my-pack" matches no LWJGL version, so the patches are the sole source of change here:
  // four libraries go in, two additions are inserted, six come out.
  auto corrected = ov::library_override_filter(document(
      "my-pack", {lib("ca.weblite:java-objc-bridge:1.0.0"), lib("com.mojang:text2speech:1.10.3", {rule("disallow")}),
                  lib("com.mojang:text2speech:1.10.3:natives-linux"), lib("ca.weblite:java-objc-bridge:1.1")}));
  // Each addition stands directly before the library it was matched by. The position matters
  // later, because the first library to pass its rules claims the key.
  EXPECT_EQ(names(corrected),
            (std::vector<std::string>{"ca.weblite:java-objc-bridge:1.1.0-mmachina.1", "ca.weblite:java-objc-bridge:1.0.0",
                                      "com.mojang:text2speech:1.11.3", "com.mojang:text2speech:1.10.3",
                                      "com.mojang:text2speech:1.10.3:natives-linux",
                                      "ca.weblite:java-objc-bridge:1.1"}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"No main lwjgl version found",
                                                 "Adding additional libraries for ca.weblite:java-objc-bridge:1.0.0",
                                                 "Modifying library: com.mojang:text2speech:1.10.3",
                                                 "Adding additional libraries for com.mojang:text2speech:1.10.3",
                                                 "Modifying library: ca.weblite:java-objc-bridge:1.1",
                                                 "Processed 6 libraries with mojang overrides",
                                                 "Processed 6 libraries with overrides"}));
  // Its own rules gave way to the patch's.
  EXPECT_EQ(*corrected[3].rules, (std::vector<Rule>{rule("allow"), rule("disallow", "osx-arm64")}));
  // A fourth part makes another name: not matched, left as it was.
  EXPECT_FALSE(corrected[4].rules);
  // The inserted copies are the table's records.
  EXPECT_EQ(corrected[0], ov::LIBRARY_PATCHES()[0].additional_libraries->front());

  // On macOS x86-64 the arm64-only additions are dropped and the matched
  // libraries stay, text-to-speech whatever its own rules said.
  const auto patched = document("my-pack", {lib("ca.weblite:java-objc-bridge:1.0.0"),
                                            lib("com.mojang:text2speech:1.10.3", {rule("disallow")})});
  // The additions precede the matched libraries and share their keys. The older versions survive
  // here because rules are tested before a key is claimed.
  EXPECT_EQ(names(chain({patched}).get_libraries_with_overrides("osx", "x86_64")),
            (std::vector<std::string>{"ca.weblite:java-objc-bridge:1.0.0", "com.mojang:text2speech:1.10.3"}));
  // On arm64 the inserted bridge comes first and claims the key, so 1.0.0 gives way.
  EXPECT_EQ(names(chain({patched}).get_libraries_with_overrides("osx", "arm64")),
            (std::vector<std::string>{"ca.weblite:java-objc-bridge:1.1.0-mmachina.1", "com.mojang:text2speech:1.11.3"}));
}

TEST(LibraryOverrideFilter, EmptyListsLogZeroOrGiveJustTheRow) {
  OverrideLog log;
  EXPECT_TRUE(ov::library_override_filter(document("nothing-here", {})).empty());
  EXPECT_EQ(log.lines, (std::vector<std::string>{"No main lwjgl version found",
                                                 "Processed 0 libraries with mojang overrides",
                                                 "Processed 0 libraries with overrides"}));
  // The row depends on the id alone: with no library to take out, the full 3.3.2 row is still
  // returned.
  EXPECT_EQ(ov::library_override_filter(document("1.20.4", {})), row("3.3.2").libraries);
}

// The third part is returned as the version and the colon before it stays in the key, so "g:a:1.0"
// gives "g:a:" while "g:a", which has no version, keeps the different key "g:a". With fewer than
// three parts, or an empty third, the version is empty.
TEST(LibraryKey, TakesOutTheThirdPart) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"g:a:1.0", "g:a:", "1.0"},
      {"g:a:1.0:natives-linux", "g:a:natives-linux", "1.0"},
      {"g:a:1.0:c:d", "g:a:c:d:", "1.0"},
      {"g:a", "g:a", ""},
      {"g:a:", "g:a:", ""},
      {"plain", "plain", ""},
  };
  for (const auto& [name, key, version] : cases) {
    EXPECT_EQ(ov::library_key(name), std::pair(key, version)) << name;
  }
}

// The first library that passes its rules fixes the version for its key. Later ones with that key
// stay if their version is the same and are dropped if it differs.
TEST(LibraryRulesFilter, KeepsOneVersionPerKeyAcrossTheChain) {
  struct Case {
    std::string what;
    std::vector<Library> own, base;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the instance's version wins", {lib("g:a:2.0")}, {lib("g:a:1.0")}, {"g:a:2.0"}},
      {"the same version twice stays twice", {lib("g:a:2.0")}, {lib("g:a:2.0")}, {"g:a:2.0", "g:a:2.0"}},
      {"a classifier makes another key", {lib("g:a:2.0")}, {lib("g:a:1.0:natives")}, {"g:a:2.0", "g:a:1.0:natives"}},
      {"a library its rules drop claims no key",
       {lib("g:a:2.0", {rule("allow", "windows")})},
       {lib("g:a:1.0")},
       {"g:a:1.0"}},
      {"an empty rule list drops, no rules keeps", {lib("g:a:2.0", {})}, {lib("g:b:1.0")}, {"g:b:1.0"}},
  };
  for (const auto& c : cases) {
    // The chain is given base first, yet the instance's own list is handled first, which is why
    // its version wins. Neither id has an LWJGL version match, so no row is added to the expected
    // names.
    auto kept = chain({document("base-doc", c.base), document("own-doc", c.own)}).get_libraries_with_overrides("osx", "x86_64");
    EXPECT_EQ(names(kept), c.expected) << c.what;
  }

  // The two records of one module in a 3.2.2 row share name and version: both stay.
  auto modern = chain({document("1.16.5", {})}).get_libraries_with_overrides("osx", "x86_64");
  // passing() checks no keys, so equal lists show that the key check dropped nothing. Dropping the
  // second record of a pair would lose the one that carries the natives.
  EXPECT_EQ(names(modern), names(passing(row("3.2.2").libraries, "osx", "x86_64")));
}

}  // namespace

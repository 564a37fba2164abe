/*
 * Checks the version document from JSON text to stored file: reading with exact errors, the
 * canonical written form, library and argument selection on realistic documents, the logging
 * member, and saving and loading by id. Most reading tests go through one helper that parses and
 * serializes, so the expected value is either the written text or the error. The fixtures in the
 * data directory serve the golden comparison and the round trips. The file tests drive coroutines
 * to completion on a small runtime and look at what is left on disk.
 */
#include "version/version_metadata.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "test_data.hpp"

namespace vm = shared::version::version_metadata;
namespace json = shared::json;
namespace fs = std::filesystem;
using version_test::data;

namespace {

// Serializing the parsed document makes one string show what was kept, what was dropped and how
// absent members are written. The "error: " prefix keeps a failure from being mistaken for output.
std::string outcome(std::string_view text) {
  auto r = vm::VersionMetadata::parse(text);
  return r ? r->serialize() : "error: " + r.error().cause_text();
}

// Just the three keys without which a document is refused. It is 41 characters long, which
// explains the columns 42 and 43 in the rows about trailing text.
constexpr std::string_view MINIMAL = R"({"id":"x","libraries":[],"mainClass":"M"})";
// Nine keys in alphabetical order, with null for each optional member that is absent. A logging
// member is not among them because it is written only when present.
constexpr std::string_view MINIMAL_WRITTEN =
    R"({"arguments":null,"assetIndex":null,"downloads":null,"id":"x","javaVersion":null,"libraries":[],"mainClass":"M",)"
    R"("inheritsFrom":null,"minecraftArguments":null})";

// MINIMAL_WRITTEN with one member replaced.
std::string written_with(std::string_view key, std::string_view value) {
  // The key must be one of those in MINIMAL_WRITTEN: a failed find would return npos, and adding
  // the length would wrap around to a wrong position.
  std::string s(MINIMAL_WRITTEN);
  const std::string k = "\"" + std::string(key) + "\":";
  // Position of the first character of the value. For assetIndex the quoted key with its colon
  // starts at 18 and is 13 long, so the value starts at 31.
  const auto at = s.find(k) + k.size();
  // A plain value ends at the next comma or closing brace; for assetIndex, null covers 31 to 34
  // and the comma is at 35, so 4 characters are replaced. For a value that is an object the search
  // starts after its first closing brace, so its inner commas are not taken for the end.
  const auto end = s.find_first_of(",}", s[at] == '{' ? s.find('}', at) + 1 : at);
  s.replace(at, end - at, value);
  return s;
}

// Unknown keys are dropped, keys may come in any order, and a null optional member reads like an
// absent one. The required members do not accept null.
TEST(VersionMetadata, Reading) {
  struct Case {
    std::string what;
    std::string text;
    std::string expected;
  };
  // The largest majorVersion is 18446744073709551615, the top of an unsigned 64-bit integer; one
  // more is read as a floating point number and refused, as is 17.0. A key counts as given even
  // when its value was null, so a second inheritsFrom is a duplicate. After the document only JSON
  // white space may follow, which leaves out the no-break space.
  const Case cases[] = {
      {"the three required keys", std::string(MINIMAL), std::string(MINIMAL_WRITTEN)},
      {"any key order, unknown keys", R"({"mainClass":"M","type":"release","libraries":[],"x":{"y":[1,null]},"id":"x"})",
       std::string(MINIMAL_WRITTEN)},
      {"nulls of optional members", R"({"id":"x","libraries":[],"mainClass":"M","assetIndex":null,"downloads":null,)"
                                    R"("arguments":null,"javaVersion":null,"inheritsFrom":null,"minecraftArguments":null})",
       std::string(MINIMAL_WRITTEN)},
      {"empty downloads", R"({"id":"x","libraries":[],"mainClass":"M","downloads":{}})",
       written_with("downloads", R"({"client":null})")},
      {"downloads with further members", R"({"id":"x","libraries":[],"mainClass":"M","downloads":{"server":{"a":1},"client":{"sha1":"s","url":"u","size":3}}})",
       written_with("downloads", R"({"client":{"sha1":"s","url":"u"}})")},
      {"java version", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{"component":"c","majorVersion":17}})",
       written_with("javaVersion", R"({"majorVersion":17})")},
      {"largest java version", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{"majorVersion":18446744073709551615}})",
       written_with("javaVersion", R"({"majorVersion":18446744073709551615})")},
      {"asset index", R"({"id":"x","libraries":[],"mainClass":"M","assetIndex":{"url":"u","size":1,"sha1":"s","id":"5"}})",
       written_with("assetIndex", R"({"id":"5","sha1":"s","url":"u"})")},
      {"trailing white space", std::string(MINIMAL) + " \t\r\n", std::string(MINIMAL_WRITTEN)},
      // errors
      {"missing id and mainClass", R"({"libraries":[]})", "error: missing field `id` at line 1 column 16"},
      {"missing libraries", R"({"mainClass":"M","id":"x"})", "error: missing field `libraries` at line 1 column 26"},
      {"missing mainClass", R"({"id":"x","libraries":[]})", "error: missing field `mainClass` at line 1 column 25"},
      {"libraries null", R"({"id":"x","libraries":null,"mainClass":"M"})",
       "error: invalid type: null, expected a sequence at line 1 column 26"},
      {"id null", R"({"id":null,"libraries":[],"mainClass":"M"})", "error: invalid type: null, expected a string at line 1 column 10"},
      {"id given twice with the same value", R"({"id":"x","id":"x","libraries":[],"mainClass":"M"})",
       "error: duplicate field `id` at line 1 column 14"},
      {"key given twice after null", R"({"id":"x","libraries":[],"mainClass":"M","inheritsFrom":null,"inheritsFrom":"y"})",
       "error: duplicate field `inheritsFrom` at line 1 column 75"},
      {"keys are matched exactly", R"({"ID":"x","id":"x","libraries":[],"MainClass":"M"})",
       "error: missing field `mainClass` at line 1 column 50"},
      {"document of the wrong kind", R"(["x"])", "error: invalid type: sequence, expected struct VersionMetadata at line 1 column 5"},
      {"asset index missing sha1 and url", R"({"id":"x","libraries":[],"mainClass":"M","assetIndex":{"id":"5"}})",
       "error: missing field `sha1` at line 1 column 64"},
      {"asset index of the wrong kind", R"({"id":"x","libraries":[],"mainClass":"M","assetIndex":"5"})",
       R"(error: invalid type: string "5", expected struct AssetIndex at line 1 column 57)"},
      {"downloads of the wrong kind", R"({"id":"x","libraries":[],"mainClass":"M","downloads":1})",
       "error: invalid type: integer `1`, expected struct Downloads at line 1 column 54"},
      {"java version of the wrong kind", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":17})",
       "error: invalid type: integer `17`, expected struct JavaVersion at line 1 column 57"},
      {"java version without majorVersion", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{}})",
       "error: missing field `majorVersion` at line 1 column 57"},
      {"majorVersion with a fraction", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{"majorVersion":17.0}})",
       "error: invalid type: floating point `17.0`, expected u64 at line 1 column 75"},
      {"majorVersion with an exponent", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{"majorVersion":1e1}})",
       "error: invalid type: floating point `10.0`, expected u64 at line 1 column 74"},
      {"majorVersion negative", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{"majorVersion":-8}})",
       "error: invalid value: integer `-8`, expected u64 at line 1 column 73"},
      {"majorVersion as a string", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{"majorVersion":"17"}})",
       R"(error: invalid type: string "17", expected u64 at line 1 column 75)"},
      {"majorVersion past u64", R"({"id":"x","libraries":[],"mainClass":"M","javaVersion":{"majorVersion":18446744073709551616}})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 91"},
      {"bad argument element", R"({"id":"x","libraries":[],"mainClass":"M","arguments":{"game":[null],"jvm":[]}})",
       "error: data did not match any variant of untagged enum VariableArgument at line 1 column 66"},
      {"bad library", R"({"id":"x","libraries":[{"url":"u"}],"mainClass":"M"})", "error: missing field `name` at line 1 column 34"},
      {"text after the object", std::string(MINIMAL) + " x", "error: trailing characters at line 1 column 43"},
      {"a no-break space after the object", std::string(MINIMAL) + "\xC2\xA0", "error: trailing characters at line 1 column 42"},
      {"a second object", std::string(MINIMAL) + "{}", "error: trailing characters at line 1 column 42"},
      {"empty text", "", "error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

// Writing is pinned byte for byte. Reading the written text and writing it again must then change
// nothing, so a stored document does not drift when it is loaded and saved.
TEST(VersionMetadata, GoldenWrittenForm) {
  auto doc = vm::VersionMetadata::parse(data("full_metadata.json"));
  ASSERT_TRUE(doc) << doc.error().detailed();
  const std::string written = doc->serialize();
  EXPECT_EQ(written, data("full_metadata.golden.json"));
  auto again = vm::VersionMetadata::parse(written);
  ASSERT_TRUE(again) << again.error().detailed();
  EXPECT_EQ(*again, *doc);
  EXPECT_EQ(again->serialize(), written);

  // What the members hold.
  EXPECT_EQ(doc->id, "fabric-loader-0.15.0-1.20.1");
  EXPECT_EQ(doc->inherits_from, "1.20.1");
  EXPECT_EQ(doc->java_version->major_version, 17u);
  // Fatal because the following lines index elements 1 and 3.
  ASSERT_EQ(doc->libraries.size(), 4u);
  // Here downloads is present but its artifact is not, so code that needs the artifact has to test
  // both levels.
  EXPECT_FALSE(doc->libraries[1].downloads->artifact);
  // The optional holds an empty list, which is not the same as no list: this comparison would fail
  // for an absent member. The difference matters because an empty list refuses every platform,
  // while a library without rules applies everywhere.
  EXPECT_EQ(doc->libraries[3].rules, std::vector<vm::Rule>{});
}

// The real-shaped documents read, keep what the program uses, and survive a round trip.
TEST(VersionMetadata, OfficialShapedDocuments) {
  {
    auto doc = vm::VersionMetadata::parse(data("modern_1.20.1.json"));
    ASSERT_TRUE(doc) << doc.error().detailed();
    EXPECT_EQ(doc->id, "1.20.1");
    EXPECT_EQ(doc->main_class, "net.minecraft.client.main.Main");
    EXPECT_EQ(doc->java_version->major_version, 17u);
    EXPECT_EQ(doc->asset_index->id, "5");
    // Both levels are optional, so they are tested before the URL is read through them.
    ASSERT_TRUE(doc->downloads && doc->downloads->client);
    EXPECT_TRUE(doc->downloads->client->url.ends_with("/client"));
    // This document describes its arguments in the structured member and has no minecraftArguments
    // string.
    EXPECT_FALSE(doc->minecraft_arguments);

    // Which libraries apply where.
    std::size_t osx = 0, linux = 0;
    for (const auto& lib : doc->libraries) {
      // The missing list has to be tested first, since it means yes while an empty one passed to
      // rules_apply means no.
      if (!lib.rules || vm::rules_apply(*lib.rules, "osx", "x86_64")) ++osx;
      if (!lib.rules || vm::rules_apply(*lib.rules, "linux", "x86_64")) ++linux;
      // The result has two layers: an error if the path cannot be formed, and an empty optional if
      // the library has no main jar. Hence two checks here and the double dereference below.
      auto path = lib.get_library_path("/L");
      ASSERT_TRUE(path) << lib.name;
      ASSERT_TRUE(*path);
      const std::string_view url = lib.downloads->artifact->url;
      // The stored path mirrors the URL below the host. The prefix that is cut off includes its
      // final slash, so the rest is relative; with a leading slash, the path operator would
      // discard "/L".
      EXPECT_EQ(**path, fs::path("/L") / url.substr(std::string_view("https://libraries.minecraft.net/").size()));
    }
    EXPECT_EQ(doc->libraries.size(), 86u);
    // Both platforms come to 50. The 35 common libraries and the 7 of lwjgl are shared and each
    // side adds 8 of its own, so 58 of the 86 apply to at least one of the two and 28 to neither.
    EXPECT_EQ(osx, 36u + 7 + 7);    // the common ones, the java-objc bridge, lwjgl and its macOS natives
    EXPECT_EQ(linux, 35u + 1 + 7 + 7);  // without the bridge; with the epoll transport and the linux natives

    // The argument lists as the launch evaluates them.
    auto args = doc->get_arguments();
    ASSERT_TRUE(args);
    // Flattens an argument list for one platform, keeping its order. A plain string is taken as it
    // is; a conditional argument counts only if its rules apply, and its value is either one
    // string or a list that is added element by element. Placeholders such as ${classpath} are
    // left unexpanded.
    const auto expand = [](const std::vector<vm::VariableArgument>& list, std::string_view os) {
      std::vector<std::string> out;
      for (const auto& a : list) {
        if (auto* s = std::get_if<std::string>(&a)) {
          out.push_back(*s);
          continue;
        }
        const auto& c = std::get<vm::ComplexArgument>(a);
        // The rules are evaluated before the value is looked at, so a refused argument adds
        // nothing, however many strings it holds.
        if (!vm::rules_apply(c.rules, os, "x86_64")) continue;
        if (auto* s = std::get_if<std::string>(&c.value))
          out.push_back(*s);
        else
          for (const auto& v : std::get<std::vector<std::string>>(c.value)) out.push_back(v);
      }
      return out;
    };
    const auto game = expand(args->game, "osx");
    // Fatal because the indices below reach 25, the last of 26 elements.
    ASSERT_EQ(game.size(), 26u);
    EXPECT_EQ(game[22], "--width");
    EXPECT_EQ(game[25], "${resolution_height}");
    const auto jvm_osx = expand(args->jvm, "osx");
    const auto jvm_linux = expand(args->jvm, "linux");
    EXPECT_EQ(jvm_osx.front(), "-XstartOnFirstThread");
    // The macOS list is longer by exactly one entry, in keeping with the -XstartOnFirstThread at
    // its front.
    EXPECT_EQ(jvm_osx.size(), jvm_linux.size() + 1);
    EXPECT_EQ(jvm_linux.back(), "${classpath}");

    auto again = vm::VersionMetadata::parse(doc->serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *doc);
  }
  {
    auto doc = vm::VersionMetadata::parse(data("legacy_1.12.2.json"));
    ASSERT_TRUE(doc) << doc.error().detailed();
    EXPECT_EQ(doc->java_version->major_version, 8u);
    // The structured member is absent here, yet get_arguments() still succeeds: it yields 18 game
    // arguments and takes the JVM list from LEGACY_JVM_ARGS.
    EXPECT_FALSE(doc->arguments);
    auto args = doc->get_arguments();
    ASSERT_TRUE(args);
    EXPECT_EQ(args->game.size(), 18u);
    EXPECT_EQ(args->jvm, vm::LEGACY_JVM_ARGS());

    // The native jars: natives key, classifier, location.
    std::vector<fs::path> natives;
    for (const auto& lib : doc->libraries) {
      // Three optionals lie on the way to a native jar, and a library that lacks one of them has
      // none to offer. The order of the tests keeps downloads from being dereferenced when empty.
      if (!lib.natives || !lib.downloads || !lib.downloads->classifiers) continue;
      // Two lookups in a row: the natives map turns the platform name into a classifier key, and
      // that key then selects the download among the classifiers.
      auto it = lib.natives->find(vm::get_arch_os_name("osx", "x86_64"));
      ASSERT_NE(it, lib.natives->end());
      // at() throws if the key named by the natives map has no download, which ends the test as a
      // failure instead of inserting an empty entry.
      auto& download = lib.downloads->classifiers->at(it->second);
      auto path = vm::Library::get_native_path(lib.name, "/L", it->second, download.url);
      ASSERT_TRUE(path);
      natives.push_back(*path);
      // These libraries consist of natives alone, so asking for the main jar succeeds with an
      // empty optional and is not an error.
      EXPECT_EQ(*lib.get_library_path("/L"), std::nullopt);
    }
    ASSERT_EQ(natives.size(), 3u);
    // The classifier appears twice in the path: as a directory below the version 2.0.5, and as the
    // suffix of the file name.
    EXPECT_EQ(natives[2], "/L/net/java/jinput/jinput-platform/2.0.5/natives-osx/jinput-platform-2.0.5-natives-osx.jar");

    auto again = vm::VersionMetadata::parse(doc->serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *doc);
  }
}

// The game's logger configuration of the versions that ship log4j: read,
// kept when written back (after the nine members, and only when present),
// only `client` used, unknown keys inside it passed over.
TEST(VersionMetadata, LoggingMember) {
  // Already in the written form, with its keys in the order argument, file, type and the file's
  // own keys in the order id, sha1, size, url. One string can therefore serve as input and as
  // expected output.
  const std::string client =
      R"({"argument":"-Dlog4j.configurationFile=${path}","file":{"id":"client-1.12.xml",)"
      R"("sha1":"7babc233de26ab19ead1b9c278128d5c434910ee","size":877,"url":"https://example.invalid/client-1.12.xml"},)"
      R"("type":"log4j2-xml"})";
  // Drops the closing brace so that a further member can be appended and the object closed again.
  const std::string base(MINIMAL.substr(0, MINIMAL.size() - 1));
  const std::string written_base(MINIMAL_WRITTEN.substr(0, MINIMAL_WRITTEN.size() - 1));
  struct Case {
    std::string what;
    std::string logging;   // the member as read
    std::string expected;  // the member as written, or the error
  };
  // An absent size is written as null, and an empty logging member comes back with a null client,
  // so its presence is kept. The refused file name ends at column 100: 40 characters of the base,
  // 11 for the comma and key, and the closing quote of the name is the 49th after that.
  const Case cases[] = {
      {"a 1.12.2-shaped entry", R"({"client":)" + client + "}", client},
      {"keys of another side and unknown keys inside the entry",
       R"({"server":{"argument":"x"},"client":{"type":"log4j2-xml","x":[1],"file":{"url":"u","id":"a.xml","sha1":"s"},)"
       R"("argument":"-D${path}"}})",
       R"({"argument":"-D${path}","file":{"id":"a.xml","sha1":"s","size":null,"url":"u"},"type":"log4j2-xml"})"},
      {"an empty member, as loader documents have", "{}", "null"},
      {"a file name that leaves its folder", R"({"client":{"argument":"a","file":{"id":"../x.xml","sha1":"s","url":"u"}}})",
       "error: invalid value: string \"../x.xml\", expected a file name at line 1 column 100"},
      {"an entry without its file", R"({"client":{"argument":"a"}})", "error: missing field `file` at line 1 column 77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = base + R"(,"logging":)" + c.logging + "}";
    // A row that reads gives only the client value, which is wrapped here behind the nine fixed
    // members; an error text is compared unchanged.
    const std::string expected = c.expected.starts_with("error: ")
                                     ? c.expected
                                     : written_base + R"(,"logging":{"client":)" + c.expected + "}}";
    EXPECT_EQ(outcome(text), expected);
  }
  // The official shape keeps its entry through a round trip; a document without one has nine keys.
  auto doc = vm::VersionMetadata::parse(data("legacy_1.12.2.json"));
  ASSERT_TRUE(doc) << doc.error().detailed();
  const std::string written = doc->serialize();
  EXPECT_NE(written.find(R"("logging":{"client":{"argument":"-Dlog4j.configurationFile=${path}","file":{"id":"client-1.12.xml",)"),
            std::string::npos)
      << written;
  // Without the member the key is left out altogether, unlike the nine others, which would show
  // null.
  EXPECT_EQ(outcome(MINIMAL), MINIMAL_WRITTEN);
}

TEST(VersionMetadata, SaveAndReadLocal) {
  test_support::TempDir t;
  shared::runtime::Runtime rt(2, 2);
  const auto versions = t / "versions";
  auto doc = *vm::VersionMetadata::parse(data("full_metadata.json"));

  auto saved = rt.block_on(doc.save(versions, rt.blocking_executor()));
  ASSERT_TRUE(saved) << saved.error().detailed();
  // The id names both the directory and the file in it, which is why an id has to be usable as a
  // single path component.
  const auto file = versions / "fabric-loader-0.15.0-1.20.1/fabric-loader-0.15.0-1.20.1.json";
  EXPECT_EQ(test_support::read_file(file), data("full_metadata.golden.json"));
  // Only the document is left in the directory (the temporary file was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // The document is found again by its id alone; the caller does not pass a file name.
  auto read = rt.block_on(vm::VersionMetadata::read_local(versions, doc.id, rt.blocking_executor()));
  ASSERT_TRUE(read) << read.error().detailed();
  EXPECT_EQ(*read, doc);

  // Saving again replaces the content.
  doc.main_class = "Other";
  // The id is unchanged, so this save goes to the same path and must replace the file that is
  // already there.
  ASSERT_TRUE(rt.block_on(doc.save(versions, rt.blocking_executor())));
  EXPECT_EQ(rt.block_on(vm::VersionMetadata::read_local(versions, doc.id, rt.blocking_executor()))->main_class, "Other");

  // A missing file: its directory is created, the error is the system's.
  auto missing = rt.block_on(vm::VersionMetadata::read_local(versions, "1.8.9", rt.blocking_executor()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), shared::ErrorKind::System);
  // The system's error number is passed through, so a caller can tell a file that does not exist
  // from one that cannot be read. The directory is made before the file is opened, which is why it
  // exists after the failure.
  EXPECT_EQ(missing.error().errno_value(), ENOENT);
  EXPECT_TRUE(missing.error().contexts().empty());
  EXPECT_TRUE(fs::is_directory(versions / "1.8.9"));

  // Not UTF-8, not a document: errors without context.
  test_support::write_file(versions / "bad/bad.json", "{\"id\":\"\xff\"}");
  auto bad = rt.block_on(vm::VersionMetadata::read_local(versions, "bad", rt.blocking_executor()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "stream did not contain valid UTF-8");
  test_support::write_file(versions / "bad/bad.json", "{}");
  bad = rt.block_on(vm::VersionMetadata::read_local(versions, "bad", rt.blocking_executor()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), shared::ErrorKind::Json);
  EXPECT_EQ(bad.error().to_string(), "missing field `id` at line 1 column 2");

  // Refused ids touch nothing.
  for (const std::string& id : {std::string(".."), std::string("a/b"), std::string(), std::string("a\0b", 3)}) {
    EXPECT_FALSE(rt.block_on(vm::VersionMetadata::read_local(versions, id, rt.blocking_executor()))) << id;
    // Overwrites the id in the shared document, because save() takes its path from there. Nothing
    // after the loop may rely on doc's original id.
    doc.id = id;
    EXPECT_FALSE(rt.block_on(doc.save(t / "elsewhere", rt.blocking_executor()))) << id;
  }
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
  // This directory would appear if "a/b" were split into components, or if the id with the NUL
  // were cut short on its way to the system.
  EXPECT_FALSE(fs::exists(versions / "a"));
}

TEST(VersionMetadata, SaveFailureIsReturned) {
  test_support::TempDir t;
  shared::runtime::Runtime rt(1, 1);
  // A regular file stands where the versions directory should be, so the version's own directory
  // cannot be created below it, whatever rights the test runs with.
  test_support::write_file(t / "versions", "a file in the way");
  auto doc = *vm::VersionMetadata::parse(MINIMAL);
  auto r = rt.block_on(doc.save(t / "versions", rt.blocking_executor()));
  ASSERT_FALSE(r);
  // The message names the step that failed, unlike the errors of read_local above, which come
  // without context.
  EXPECT_EQ(r.error().to_string(), "Failed to create directory");
}

}  // namespace

/*
 * Covers a single library entry of a version document: where its files go, which repository it
 * comes from and whether it applies on a platform. The path tests turn a colon-separated name into
 * a relative jar path, then build on that for the full jar path and for native jars, refusing
 * names that would leave the libraries directory. Further tests pin the JSON form by writing each
 * parsed entry back and reading it again. The last one combines an entry's optional rules with the
 * rule evaluation.
 */
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "json/json.hpp"
#include "version/version_metadata.hpp"

namespace vm = shared::version::version_metadata;
namespace json = shared::json;
namespace fs = std::filesystem;

namespace {

// Uses EXPECT because ASSERT returns without a value and so cannot be used in a function that
// returns one. On a parse failure the test is marked failed and goes on with an empty library.
vm::Library library(std::string_view text) {
  auto r = json::read<vm::Library>(text);
  EXPECT_TRUE(r) << text << ": " << r.error().detailed();
  return r ? *r : vm::Library{};
}

TEST(Library, PathFromName) {
  struct Case {
    std::string_view name;
    std::string_view path;  // empty: invalid
  };
  // The name splits at colons into group, artifact, version and an optional classifier; further
  // parts are ignored, so "a:b:c:d:e:f" gives "a/b/c/b-c-d.jar". Dots turn into slashes in the
  // group only. "@jar" and whatever follows it is cut from the version, but "@zip" stays, and so
  // does "@jar" in a classifier. An empty classifier counts as none. The NUL case passes its
  // length, 17, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"alpha.beta:gamma:1.0.2", "alpha/beta/gamma/1.0.2/gamma-1.0.2.jar"},
      {"alpha.beta:gamma:1.0.2:natives-osx", "alpha/beta/gamma/1.0.2/gamma-1.0.2-natives-osx.jar"},
      {"alpha.beta:gamma:1.0.2@jar", "alpha/beta/gamma/1.0.2/gamma-1.0.2.jar"},
      {"alpha.beta:gamma:1.0.2@jar-x", "alpha/beta/gamma/1.0.2/gamma-1.0.2.jar"},
      {"alpha.beta:gamma:1.0.2:", "alpha/beta/gamma/1.0.2/gamma-1.0.2.jar"},
      {"alpha.beta:gamma:1.0.2:tools:extra", "alpha/beta/gamma/1.0.2/gamma-1.0.2-tools.jar"},
      {"alpha.beta:gamma.delta:1.0.2", "alpha/beta/gamma.delta/1.0.2/gamma.delta-1.0.2.jar"},
      {"alpha.beta:gamma", ""},
      // further cases of the same rules
      {"alpha.beta:gamma:1.0.2:tools@jar", "alpha/beta/gamma/1.0.2/gamma-1.0.2-tools@jar.jar"},
      {"alpha.beta:gamma:1.0.2@zip", "alpha/beta/gamma/1.0.2@zip/gamma-1.0.2@zip.jar"},
      {"alpha.beta:gamma:1.0@jar@jar", "alpha/beta/gamma/1.0/gamma-1.0.jar"},
      {"a:b:c:d:e:f", "a/b/c/b-c-d.jar"},
      {"net.minecraftforge:forge:1.20.1-47.2.0:universal", "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar"},
      {"", ""},
      {"alpha", ""},
      {":gamma:1.0", ""},           // empty group
      {".alpha:gamma:1.0", ""},     // the group would begin with "/"
      {"/alpha:gamma:1.0", ""},
      {"alpha..beta:gamma:1.0", "alpha//beta/gamma/1.0/gamma-1.0.jar"},  // stays inside
      {"alpha:..:1.0", ""},
      {"alpha:gamma:..", ""},
      {"alpha:gamma/../../x:1.0", ""},
      {std::string_view("alpha:gamma\0x:1.0", 17), ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL byte, which would otherwise be awkward to read in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
    auto r = vm::Library::get_path_from_name(c.name);
    if (c.path.empty()) {
      // The streamed `*r` is evaluated only when the assertion fails, which is exactly when a
      // value exists.
      ASSERT_FALSE(r) << *r;
      EXPECT_TRUE(r.error().is(vm::VersionMetadataError::InvalidLibraryName));
      // The message is searched for the name up to its first NUL. Without one, find gives npos and
      // substr keeps the whole name.
      EXPECT_NE(r.error().to_string().find(std::string(c.name.substr(0, c.name.find('\0')))), std::string::npos);
    } else {
      ASSERT_TRUE(r) << r.error().detailed();
      EXPECT_EQ(*r, c.path);
    }
  }
}

TEST(Library, JarPathAndRepository) {
  const fs::path L = "/L";
  const fs::path jar = "/L/alpha/beta/gamma/1.0.2/gamma-1.0.2.jar";
  struct Case {
    std::string_view text;
    std::optional<fs::path> path;
  };
  // With `downloads` absent or null the jar path is derived from the name. Once `downloads` is an
  // object, its artifact decides whether there is a jar at all: without one the call succeeds with
  // an empty optional, as for an entry that has only natives. The artifact's URL does not
  // influence the file name, so "other-name.jar" does not show up in the path.
  const Case cases[] = {
      {R"({"name":"alpha.beta:gamma:1.0.2"})", jar},
      {R"({"name":"alpha.beta:gamma:1.0.2","downloads":null})", jar},
      {R"({"name":"alpha.beta:gamma:1.0.2","downloads":{"artifact":{"sha1":"s","url":"https://x/other-name.jar"}}})", jar},
      {R"({"name":"alpha.beta:gamma:1.0.2","downloads":{"classifiers":{"natives-osx":{"sha1":"s","url":"u"}}}})", std::nullopt},
      {R"({"name":"alpha.beta:gamma:1.0.2","downloads":{}})", std::nullopt},
      {R"({"name":"alpha.beta:gamma:1.0.2","downloads":{"artifact":null}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = library(c.text).get_library_path(L);
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(*r, c.path);
  }
  // A malformed name is an error, distinct from the empty optional that means "no main jar".
  EXPECT_FALSE(library(R"({"name":"alpha.beta"})").get_library_path(L));

  const std::string base(build_config::libraries_base_url);
  EXPECT_EQ(base, "https://libraries.minecraft.net/");
  // The base serves only when the entry has no `url`. A given one is returned unchanged: no slash
  // is appended, and an empty string still counts as given.
  EXPECT_EQ(library(R"({"name":"a:b:c"})").get_url(base), base);
  EXPECT_EQ(library(R"({"name":"a:b:c","url":"https://maven.example.org"})").get_url(base), "https://maven.example.org");
  EXPECT_EQ(library(R"({"name":"a:b:c","url":"https://maven.example.org/"})").get_url(base), "https://maven.example.org/");
  EXPECT_EQ(library(R"({"name":"a:b:c","url":""})").get_url(base), "");
}

TEST(Library, NativePaths) {
  const fs::path L = "/L";
  struct Case {
    std::string_view name, classifier, url;
    std::string_view path;  // empty: refused
  };
  // The result is the name's group, artifact and version directories, then the classifier as a
  // directory, then the last segment of the URL. A classifier in the name itself adds nothing, and
  // "${arch}" is kept literally, so any substitution has to happen before this call. Because
  // classifier and file name both become path parts, an absolute classifier, a ".." component or
  // an empty file name is refused.
  const Case cases[] = {
      {"alpha.beta:gamma:1.0.2", "natives-osx", "https://x/y/gamma-1.0.2-natives-osx.jar",
       "/L/alpha/beta/gamma/1.0.2/natives-osx/gamma-1.0.2-natives-osx.jar"},
      {"alpha.beta:gamma:1.0.2", "natives-osx", "plain.jar", "/L/alpha/beta/gamma/1.0.2/natives-osx/plain.jar"},
      {"alpha.beta:gamma:1.0.2:natives-osx", "natives-osx", "https://x/n.jar", "/L/alpha/beta/gamma/1.0.2/natives-osx/n.jar"},
      {"alpha.beta:gamma:1.0.2", "natives-windows-${arch}", "https://x/n.jar",
       "/L/alpha/beta/gamma/1.0.2/natives-windows-${arch}/n.jar"},
      {"alpha.beta:gamma", "natives-osx", "https://x/n.jar", ""},
      {"alpha.beta:gamma:1.0.2", "/natives", "https://x/n.jar", ""},
      {"alpha.beta:gamma:1.0.2", "../../natives", "https://x/n.jar", ""},
      {"alpha.beta:gamma:1.0.2", "natives/..", "https://x/n.jar", ""},
      {"alpha.beta:gamma:1.0.2", "natives-osx", "https://x/..", ""},
      {"alpha.beta:gamma:1.0.2", "natives-osx", "..", ""},
      {"alpha.beta:gamma:1.0.2", "natives-osx", "https://x/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.classifier) + " " + std::string(c.url));
    auto r = vm::Library::get_native_path(c.name, L, c.classifier, c.url);
    if (c.path.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().detailed();
      EXPECT_EQ(*r, fs::path(c.path));
    }
  }
}

TEST(Library, ArchOsNames) {
  struct Case {
    std::string_view os, arch, key;
  };
  // Only the exact spellings "arm64" and "arm32" add a suffix. Other case, a trailing space or the
  // synonym "aarch64" all yield the bare system name, so callers have to pass the architecture
  // already normalized.
  const Case cases[] = {{"osx", "x86_64", "osx"},     {"osx", "arm64", "osx-arm64"}, {"linux", "arm32", "linux-arm32"},
                        {"windows", "ARM64", "windows"}, {"osx", "aarch64", "osx"},     {"linux", "x86_64", "linux"},
                        {"linux", "arm64 ", "linux"}};
  for (const auto& c : cases) EXPECT_EQ(vm::get_arch_os_name(c.os, c.arch), c.key) << c.os << " " << c.arch;
}

TEST(Library, ReadingAndWriting) {
  struct Case {
    std::string what;
    std::string text;
    std::string expected;  // written back, or "error: " and the reading error
  };
  // Absent members are written as null, except `checksums`, which is left out unless a list was
  // given; an empty list is still written. Empty maps stay distinct from null because an empty
  // `downloads` changes the jar path. Members the type does not hold, such as `extract`, `size`
  // and `path`, are dropped. A repeated key inside `natives` keeps the later value, but a repeated
  // member of the library is an error. When a download lacks both keys, `sha1` is the one named.
  const Case cases[] = {
      {"only a name", R"({"name":"a:b:c"})",
       R"({"name":"a:b:c","downloads":null,"rules":null,"url":null,"sha1":null,"natives":null})"},
      {"every member", R"({"sha1":"s","url":"https://m/","natives":{"osx":"natives-osx"},"rules":[{"action":"allow"}],)"
                       R"("downloads":{"classifiers":{"natives-osx":{"url":"u","sha1":"h","size":5}},"artifact":{"url":"v","sha1":"g","path":"p"}},)"
                       R"("name":"a:b:c","extract":{"exclude":["META-INF/"]}})",
       R"({"name":"a:b:c","downloads":{"artifact":{"sha1":"g","url":"v"},"classifiers":{"natives-osx":{"sha1":"h","url":"u"}}},)"
       R"("rules":[{"action":"allow","os":null,"features":null}],"url":"https://m/","sha1":"s","natives":{"osx":"natives-osx"}})"},
      {"empty maps stay empty maps", R"({"name":"a:b:c","natives":{},"downloads":{"classifiers":{}}})",
       R"({"name":"a:b:c","downloads":{"artifact":null,"classifiers":{}},"rules":null,"url":null,"sha1":null,"natives":{}})"},
      {"empty downloads", R"({"name":"a:b:c","downloads":{}})",
       R"({"name":"a:b:c","downloads":{"artifact":null,"classifiers":null},"rules":null,"url":null,"sha1":null,"natives":null})"},
      {"natives key given twice keeps the later value", R"({"name":"a:b:c","natives":{"osx":"x","osx":"natives-osx"}})",
       R"({"name":"a:b:c","downloads":null,"rules":null,"url":null,"sha1":null,"natives":{"osx":"natives-osx"}})"},
      // A legacy installer's library: the digests its jar may have, kept as they are.
      {"legacy checksums", R"({"name":"a:b:c","url":"https://m/","checksums":["b2","a1"],"serverreq":true,"clientreq":true})",
       R"({"name":"a:b:c","downloads":null,"rules":null,"url":"https://m/","sha1":null,"natives":null,"checksums":["b2","a1"]})"},
      {"empty checksums", R"({"name":"a:b:c","checksums":[]})",
       R"({"name":"a:b:c","downloads":null,"rules":null,"url":null,"sha1":null,"natives":null,"checksums":[]})"},
      {"checksums null", R"({"name":"a:b:c","checksums":null})",
       R"({"name":"a:b:c","downloads":null,"rules":null,"url":null,"sha1":null,"natives":null})"},
      {"checksums not a list", R"({"name":"a:b:c","checksums":"a1"})",
       R"(error: invalid type: string "a1", expected a sequence at line 1 column 32)"},
      {"missing name", R"({"url":"u"})", "error: missing field `name` at line 1 column 11"},
      {"name null", R"({"name":null})", "error: invalid type: null, expected a string at line 1 column 12"},
      {"name given twice", R"({"name":"a:b:c","name":"a:b:c"})", "error: duplicate field `name` at line 1 column 22"},
      {"download without url", R"({"name":"a:b:c","downloads":{"artifact":{"sha1":"s"}}})",
       "error: missing field `url` at line 1 column 52"},
      {"download with neither key", R"({"name":"a:b:c","downloads":{"artifact":{}}})",
       "error: missing field `sha1` at line 1 column 42"},
      {"library of the wrong kind", R"([])", "error: invalid type: sequence, expected struct Library at line 1 column 2"},
      {"downloads of the wrong kind", R"({"name":"a:b:c","downloads":[]})",
       "error: invalid type: sequence, expected struct LibraryDownloads at line 1 column 30"},
      {"download of the wrong kind", R"({"name":"a:b:c","downloads":{"artifact":"u"}})",
       R"(error: invalid type: string "u", expected struct Download at line 1 column 43)"},
      {"natives value not text", R"({"name":"a:b:c","natives":{"osx":true}})",
       "error: invalid type: boolean `true`, expected a string at line 1 column 37"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = json::read<vm::Library>(c.text);
    EXPECT_EQ(r ? json::write(*r) : "error: " + r.error().cause_text(), c.expected);
    if (r) {
      // The written form must be stable input: reading it again gives an equal library, even
      // though members the type does not hold were dropped the first time.
      auto again = json::read<vm::Library>(json::write(*r));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *r);
      // A member that is added to the type but forgotten in clone would show up here, provided
      // that equality compares it and a case sets it.
      EXPECT_EQ(r->clone(), *r);
    }
  }
}

TEST(Library, RulesDecideWhetherALibraryApplies) {
  // No rules: always; an empty list: never (rules_apply gives false for it).
  const auto keep = [](const vm::Library& l) { return !l.rules || vm::rules_apply(*l.rules, "osx", "x86_64"); };
  EXPECT_TRUE(keep(library(R"({"name":"a:b:c"})")));
  // An empty list differs from an absent one, so a reader that turned one into the other would
  // change which libraries are kept.
  EXPECT_FALSE(keep(library(R"({"name":"a:b:c","rules":[]})")));
  EXPECT_TRUE(keep(library(R"({"name":"a:b:c","rules":[{"action":"allow","os":{"name":"osx"}}]})")));
}

}  // namespace

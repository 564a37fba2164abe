/*
 * Covers how launch arguments are read from version metadata, in both the list form and the older
 * single string. Elements are read and written back as JSON, so one comparison checks both the
 * variant chosen and its content. The string form is split at white space and paired with a
 * built-in JVM list. The last test joins these parts through get_arguments on whole documents.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "version/version_metadata.hpp"

namespace vm = shared::version::version_metadata;
namespace json = shared::json;

namespace {

// Compared without a position, because element() cuts the message at " at line".
constexpr std::string_view NO_VARIANT = "data did not match any variant of untagged enum VariableArgument";

// What one element of the game list reads as: its kind and value written
// back, or the reading error without its position.
std::string element(std::string_view text) {
  // The text is spliced in as the whole content of the game list: 1 becomes {"jvm":[],"game":[1]}.
  // It should therefore be exactly one JSON value.
  auto r = json::read<vm::Arguments>(R"({"jvm":[],"game":[)" + std::string(text) + "]}");
  if (!r) {
    auto msg = r.error().cause_text();
    // If the message has no position, find returns npos and substr keeps all of it.
    return "error: " + msg.substr(0, msg.find(" at line"));
  }
  if (r->game.size() != 1) return "not one element";
  const auto& e = r->game[0];
  if (std::holds_alternative<std::string>(e)) return "plain " + json::write(e);
  const auto& c = std::get<vm::ComplexArgument>(e);
  // The value is a variant of its own, and a list with one entry stays a list and is not folded
  // into a string.
  const char* kind = std::holds_alternative<std::string>(c.value) ? "complex string " : "complex list ";
  return kind + json::write(e);
}

TEST(Arguments, ElementKinds) {
  struct Case {
    std::string_view text, expected;
  };
  const std::string no_variant = "error: " + std::string(NO_VARIANT);
  // An object needs both value and rules, each present once and of the right type, while unknown
  // keys such as "note" are dropped. A fault deep inside, like a feature set to "yes", surfaces as
  // the same general message. Writing puts value before rules and shows an absent os as null.
  const Case cases[] = {
      {R"("--demo")", R"(plain "--demo")"},
      {R"("${auth_player_name}")", R"(plain "${auth_player_name}")"},
      {R"({"rules":[{"action":"allow","features":{"is_demo_user":true}}],"value":"--demo"})",
       R"(complex string {"value":"--demo","rules":[{"action":"allow","os":null,"features":{"is_demo_user":true}}]})"},
      {R"({"value":["--width","${resolution_width}"],"rules":[]})",
       R"(complex list {"value":["--width","${resolution_width}"],"rules":[]})"},
      {R"({"value":["-XstartOnFirstThread"],"rules":[]})", R"(complex list {"value":["-XstartOnFirstThread"],"rules":[]})"},
      {R"({"value":[],"rules":[]})", R"(complex list {"value":[],"rules":[]})"},
      {R"({"value":"x","rules":[],"compatibilityRules":[1],"note":null})", R"(complex string {"value":"x","rules":[]})"},
      {"1", no_variant},
      {"true", no_variant},
      {"null", no_variant},
      {"[]", no_variant},
      {R"({"value":"x"})", no_variant},
      {R"({"rules":[]})", no_variant},
      {R"({"value":["a",1],"rules":[]})", no_variant},
      {R"({"value":{},"rules":[]})", no_variant},
      {R"({"value":"x","rules":[{"os":{}}]})", no_variant},
      {R"({"value":"x","rules":[{"action":"allow","features":{"a":"yes"}}]})", no_variant},
      {R"({"value":"x","value":"y","rules":[]})", no_variant},
      {R"({"value":"x","rules":null})", no_variant},
  };
  for (const auto& c : cases) EXPECT_EQ(element(c.text), c.expected) << c.text;

  // A wrong type for the whole struct keeps its specific message, unlike a wrong element. Column 3
  // is the closing quote of the three-character input.
  auto wrong = json::read<vm::Arguments>(R"("x")");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().cause_text(), R"(invalid type: string "x", expected struct Arguments at line 1 column 3)");
  auto value = json::read<vm::ArgumentValue>("5");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().cause_text(), "data did not match any variant of untagged enum ArgumentValue at line 1 column 1");
}

// Loader installers write one list only (Forge for 1.13.2 to 1.16.5 leaves
// out `jvm`): a missing list reads as an empty one and is written back as
// one; a list of the wrong type still fails.
TEST(Arguments, AMissingListReadsAsEmpty) {
  struct Case {
    std::string_view text, written;
  };
  // The output has game before jvm whatever the order of the input, and the unknown key "other" is
  // gone.
  const Case cases[] = {
      {R"({"game":["--launchTarget","fmlclient"]})", R"({"game":["--launchTarget","fmlclient"],"jvm":[]})"},
      {R"({"jvm":["-Dx=1"]})", R"({"game":[],"jvm":["-Dx=1"]})"},
      {"{}", R"({"game":[],"jvm":[]})"},
      {R"({"jvm":[],"game":["a"],"other":1})", R"({"game":["a"],"jvm":[]})"},
  };
  for (const auto& c : cases) {
    auto r = json::read<vm::Arguments>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().detailed();
    EXPECT_EQ(json::write(*r), c.written) << c.text;
    // Reading the written form again must give an equal value, so filling in the missing list
    // loses nothing.
    EXPECT_EQ(json::read<vm::Arguments>(json::write(*r)).value(), *r) << c.text;
  }
  // An explicit null is not the same as a missing list, and a repeated key is refused even if both
  // lists are empty.
  for (std::string_view text : {R"({"game":null})", R"({"jvm":"-Dx"})", R"({"game":[],"game":[]})"}) {
    EXPECT_FALSE(json::read<vm::Arguments>(text)) << text;
  }
}

TEST(Arguments, WhiteSpaceSplit) {
  struct Case {
    std::string_view what, text;
    std::vector<std::string> pieces;
  };
  // Several literals are split in two, as in "\xC2\xA0" "a", because a hex escape takes in every
  // hex digit that follows and would swallow the letter. Separators are whole UTF-8 characters, so
  // the bytes of other multi-byte characters must not cause a split.
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks only", "   ", {}},
      {"every white-space character alone",
       "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
       "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       {}},
      {"one word", "--demo", {"--demo"}},
      {"words and placeholders", "--username ${auth_player_name} --version ${version_name}",
       {"--username", "${auth_player_name}", "--version", "${version_name}"}},
      {"runs, tabs, line feeds, leading and trailing", "  a\t\tb\n\nc   d \r\n", {"a", "b", "c", "d"}},
      {"no-break and ideographic spaces", "\xC2\xA0" "a\xC2\xA0" "b\xE3\x80\x80" "c\xE3\x80\x80", {"a", "b", "c"}},
      {"next line, line and paragraph separators", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"ogham, en quad to hair space, narrow no-break, medium mathematical",
       "a\xE1\x9A\x80" "b\xE2\x80\x80" "c\xE2\x80\x8A" "d\xE2\x80\xAF" "e\xE2\x81\x9F" "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"zero-width space and unit separator do not split", "a\xE2\x80\x8B" "b c\x1F" "d",
       {"a\xE2\x80\x8B" "b", "c\x1F" "d"}},
      {"quotes are ordinary characters", R"(--title "My world" --path C:\\x)",
       {"--title", "\"My", "world\"", "--path", R"(C:\\x)"}},
      {"non-ASCII words", "--name Пак 世界", {"--name", "Пак", "世界"}},
  };
  // Runs of white space give no empty pieces: "a\t\tb" yields two words.
  for (const auto& c : cases) EXPECT_EQ(vm::split_whitespace(c.text), c.pieces) << c.what;
}

TEST(Arguments, LegacyJvmList) {
  const auto& legacy = vm::LEGACY_JVM_ARGS();
  ASSERT_EQ(&legacy, &vm::LEGACY_JVM_ARGS());  // built once
  EXPECT_EQ(json::write(legacy),
            R"([{"value":"-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump",)"
            R"("rules":[{"action":"allow","os":{"name":"windows","arch":null},"features":null}]},)"
            R"({"value":["-Dos.name=Windows 10","-Dos.version=10.0"],)"
            R"("rules":[{"action":"allow","os":{"name":"windows","arch":null},"features":null}]},)"
            R"("-Djava.library.path=${natives_directory}","-Dminecraft.launcher.brand=${launcher_name}",)"
            R"("-Dminecraft.launcher.version=${launcher_version}","-cp","${classpath}"])");
  // Entries 1 and 2 never apply on macOS or Linux.
  for (int i : {0, 1}) {
    // std::get throws on a plain string, so this also requires the first two entries, at indexes 0
    // and 1, to be complex ones.
    const auto& rules = std::get<vm::ComplexArgument>(legacy[i]).rules;
    EXPECT_FALSE(vm::rules_apply(rules, "osx", "x86_64"));
    EXPECT_FALSE(vm::rules_apply(rules, "linux", "x86_64"));
    EXPECT_TRUE(vm::rules_apply(rules, "windows", "x86_64"));
  }
}

// Puts extra members into a minimal document. A non-empty argument must begin with a comma, as it
// follows the mainClass member directly.
vm::VersionMetadata document(std::string_view members) {
  auto r = vm::VersionMetadata::parse(R"({"id":"x","libraries":[],"mainClass":"M")" + std::string(members) + "}");
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(r) << members << ": " << r.error().detailed();
  // EXPECT_TRUE does not stop the test, so a failed parse needs an empty value to return.
  return r ? *r : vm::VersionMetadata{};
}

TEST(Arguments, OfADocumentInEitherForm) {
  // A copy, not a reference: compared with itself, the shared list would pass the later check even
  // after a change.
  const auto legacy_jvm = vm::LEGACY_JVM_ARGS();
  struct Case {
    std::string_view members;
    std::vector<vm::VariableArgument> game;
    std::vector<vm::VariableArgument> jvm;
  };
  // The arguments object wins when both forms are present, and its empty lists stay empty without
  // the built-in JVM list. A null object counts as missing. An empty or blank string is still
  // present, so it gives no game arguments but does bring in the built-in list.
  const Case cases[] = {
      {R"(,"arguments":{"game":["a"],"jvm":["b"]},"minecraftArguments":"c d")", {"a"}, {"b"}},
      {R"(,"arguments":{"game":[],"jvm":[]})", {}, {}},
      {R"(,"minecraftArguments":"--username ${auth_player_name}  --demo")", {"--username", "${auth_player_name}", "--demo"},
       legacy_jvm},
      {R"(,"minecraftArguments":"")", {}, legacy_jvm},
      {R"(,"minecraftArguments":" \t\n ")", {}, legacy_jvm},
      {R"(,"arguments":null,"minecraftArguments":"x")", {"x"}, legacy_jvm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = document(c.members).get_arguments();
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(r->game, c.game);
    EXPECT_EQ(r->jvm, c.jvm);
  }

  // With neither member there is nothing to fall back on, so the result is an error and not two
  // empty lists.
  auto none = document("").get_arguments();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(vm::VersionMetadataError::NoArguments));
  EXPECT_EQ(none.error().to_string(), "Version metadata has neither arguments nor minecraftArguments");

  // Every call builds a new value that shares nothing.
  const auto legacy = document(R"(,"minecraftArguments":"a b")");
  // Two results are taken from one document and then changed in different places, to show that
  // neither reaches the other's source.
  auto first = *legacy.get_arguments();
  auto second = *legacy.get_arguments();
  EXPECT_EQ(first, second);
  first.game.clear();
  first.jvm.emplace_back("extra");
  // Index 2 is the first plain string of the built-in list. At 0 or 1 this std::get would throw.
  std::get<std::string>(second.jvm[2]) = "changed";
  // A fresh call still splits "a b" into two pieces although first.game was cleared.
  EXPECT_EQ(legacy.get_arguments()->game.size(), 2u);
  EXPECT_EQ(vm::LEGACY_JVM_ARGS(), legacy_jvm);
  EXPECT_EQ(legacy.minecraft_arguments, "a b");
}

}  // namespace

/*
 * Checks two pure functions on tables of cases, without starting a process: scan_version_text,
 * which takes a version out of what `java -version` wrote to standard error, and does_match, which
 * decides whether a version fits a required one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "java/java.hpp"

namespace java = shared::java;

namespace {

// A `version` of nullopt means that no line qualified. An empty string is a real result, from two
// adjacent quotes.
struct ScanCase {
  const char* name;
  std::string stderr_bytes;
  std::optional<std::string> version;
};

// Lines end at a line feed alone, and those that begin with a banner are passed over. From the
// first remaining line with two quotes comes all between its first and last quote: `say "a" and
// "b" now` gives `a" and "b`. Bytes that are not valid UTF-8 are replaced with U+FFFD.
TEST(JavaVersionText, ScanTakesTheFirstLineWithTwoQuotesUpToItsLastQuote) {
  // Some literals are split after a hex escape, as in "\xA8" "2", because such an escape takes in
  // all hex digits that follow it. The pieces are joined only after the escapes are read.
  const ScanCase cases[] = {
      {"openjdk 17", "openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime Environment\n", "17.0.2"},
      {"java 8", "java version \"1.8.0_292\"\nJava(TM) SE Runtime Environment\n", "1.8.0_292"},
      {"later lines are not read", "v \"21\"\nv \"17\"\n", "21"},
      {"two quoted words", "say \"a\" and \"b\" now\n", "a\" and \"b"},
      {"single quote, then a later line", "a \" alone\nopenjdk version \"11.0.1\"\n", "11.0.1"},
      {"quotes split across lines", "\"17\n\"\n", std::nullopt},
      {"adjacent quotes", "version \"\" here", ""},
      {"no quotes", "Unrecognized option: -version\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"no line feed at the end", "version \"17.0.9\"", "17.0.9"},
      {"CR LF line ends", "openjdk version \"17.0.2\"\r\nnext\r\n", "17.0.2"},
      {"CR inside the quotes is kept", "version \"17\r\"\n", "17\r"},
      {"CR does not end a line", "a \" b\r\"17\"\n", " b\r\"17"},
      {"a CR between two quotes", "x \"\r\"8\n", "\r"},
      {"U+2028 does not end a line", "v \"1\xE2\x80\xA8" "2\"", "1\xE2\x80\xA8" "2"},
      {"invalid UTF-8 becomes U+FFFD", "v \"\xFF" "17\xC3\"", "\xEF\xBF\xBD" "17\xEF\xBF\xBD"},
      {"truncated sequence counts once", "v \"\xE2\x82" "8\"", "\xEF\xBF\xBD" "8"},
      {"surrogate bytes are replaced one by one", "v \"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid multi-byte text is kept", "v \"17 \xD0\xB6\xF0\x9F\x93\x82\"", "17 \xD0\xB6\xF0\x9F\x93\x82"},
      // The JVM's banner for option variables comes first and may quote anything.
      {"banner with a quoted value", "Picked up _JAVA_OPTIONS: -Dname=\"a b\"\nopenjdk version \"17.0.2\"\n", "17.0.2"},
      {"two banners", "Picked up JAVA_TOOL_OPTIONS: -Dx=\"1\"\nPicked up _JAVA_OPTIONS: \"y\"\nv \"8\"\n", "8"},
      {"banner only", "Picked up _JAVA_OPTIONS: -Dx=\"1\"\n", std::nullopt},
      {"the banner text elsewhere on a line", "x Picked up \"11\"\n", "11"},
      {"the launcher's note of JDK_JAVA_OPTIONS",
       "NOTE: Picked up JDK_JAVA_OPTIONS: -Dfoo=\"a b\"\nopenjdk version \"17.0.2\"\n", "17.0.2"},
      {"all three banners", "NOTE: Picked up JDK_JAVA_OPTIONS: \"a\"\nPicked up JAVA_TOOL_OPTIONS: \"b\"\n"
       "Picked up _JAVA_OPTIONS: \"c\"\nopenjdk version \"21.0.1\"\n", "21.0.1"},
      {"another note is read", "NOTE: \"x\"\nv \"8\"\n", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(java::scan_version_text(c.stderr_bytes), c.version) << c.name;
  }
}

// A version fits when it begins with the required text, or with "1." and the required text:
// "1.8.0_292" fits "8" through "1.8". The test knows no number boundaries, so "11.0.1" fits "1",
// and it goes one way, so "8" doesn't fit "1.8".
TEST(JavaVersionText, DoesMatchIsAPrefixTestWithTheOldOneDotForm) {
  struct Case {
    const char* version;
    const char* required;
    bool fits;
  };
  const Case cases[] = {
      {"17.0.2", "17", true},   {"1.8.0_292", "8", true},  {"1.8.0_292", "17", false},
      {"17", "17", true},       {"17.0.2", "8", false},    {"21.0.1", "2", true},
      {"1.17", "17", true},     {"", "17", false},         {" 17.0.2", "17", false},
      {"8", "1.8", false},      {"11.0.1", "1", true},     {"1.8", "1.8", true},
  };
  for (const auto& c : cases) {
    // The path takes no part in the decision, so one fixed text serves all cases.
    java::JavaInstallation installation{.version = c.version, .path = "/x/bin/java"};
    EXPECT_EQ(java::does_match(installation, c.required), c.fits) << c.version << " vs " << c.required;
  }
}

}  // namespace

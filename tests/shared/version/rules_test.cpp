/*
 * Checks how rule lists decide whether something applies to a platform, and how a single rule is
 * read from and written to JSON. The decision table feeds JSON text through the reader and
 * evaluates the result for two fixed platforms, so it does not depend on the machine except where
 * the host constants are checked. The second test compares either the written rule or the error
 * text with one expected string. Both tables name the failing row through a scoped trace.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "platform/system.hpp"
#include "version/version_metadata.hpp"

namespace vm = shared::version::version_metadata;
namespace json = shared::json;

namespace {

// A rule list written as JSON, for readable tables.
std::vector<vm::Rule> rules(std::string_view text) {
  // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
  // read the caller gets an empty list, which evaluates to false, and the failure is already
  // recorded. The error is streamed only when the check fails, so error() is not called on a
  // success.
  auto r = json::read<std::vector<vm::Rule>>(text);
  EXPECT_TRUE(r) << text << ": " << r.error().detailed();
  return r ? *r : std::vector<vm::Rule>{};
}

// The answer starts as false, a matching allow turns it to true and evaluation goes on, and a
// matching disallow ends it with false. For allow followed by disallow on osx, osx goes true and
// then false, while linux skips the second rule and stays true.
TEST(Rules, DecisionTable) {
  struct Case {
    std::string_view rules;
    bool osx;    // for "osx", "x86_64"
    bool linux;  // for "linux", "x86_64"
  };
  // An os name matches as the bare name or as name-arch, so "osx-x86_64" fits and "osx-arm64" does
  // not. The comparison is exact: "OSX", " osx" and the arch "x86" match nothing here. Of the
  // features, has_custom_resolution counts as on and is_demo_user as off, and each one listed must
  // have that value. An action spelled other than "allow", such as "Allow" or "deny", does not
  // permit anything.
  const Case cases[] = {
      {R"([])", false, false},
      {R"([{"action":"allow"}])", true, true},
      {R"([{"action":"allow","os":{"name":"osx"}}])", true, false},
      {R"([{"action":"allow","os":{"name":"osx-x86_64"}}])", true, false},
      {R"([{"action":"allow","os":{"name":"windows"}}])", false, false},
      {R"([{"action":"allow","os":{"name":"osx-arm64"}}])", false, false},
      {R"([{"action":"allow","os":{"arch":"arm64"}}])", false, false},
      {R"([{"action":"allow","os":{"arch":"x86_64"}}])", true, true},
      {R"([{"action":"allow","os":{"name":"osx","arch":"x86_64"}}])", true, false},
      {R"([{"action":"allow","os":{"name":"osx","arch":"x86"}}])", false, false},
      {R"([{"action":"allow","os":{}}])", true, true},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", false, true},
      {R"([{"action":"disallow","os":{"name":"osx"}},{"action":"allow"}])", false, true},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx-arm64"}}])", true, true},
      {R"([{"action":"allow","os":{"name":"osx"}},{"action":"allow","os":{"name":"osx-arm64"}}])", true, false},
      {R"([{"action":"disallow"}])", false, false},
      {R"([{"action":"Allow"}])", false, false},
      {R"([{"action":""}])", false, false},
      {R"([{"action":"deny"}])", false, false},
      {R"([{"action":"allow","features":{"has_custom_resolution":true}}])", true, true},
      {R"([{"action":"allow","features":{"has_custom_resolution":false}}])", false, false},
      {R"([{"action":"allow","features":{"is_demo_user":true}}])", false, false},
      {R"([{"action":"allow","features":{"is_demo_user":false}}])", true, true},
      {R"([{"action":"allow","features":{}}])", true, true},
      // further cases of the same rules
      {R"([{"action":"allow","os":{"name":"OSX"}}])", false, false},
      {R"([{"action":"allow","os":{"name":" osx"}}])", false, false},
      {R"([{"action":"allow","features":{"has_custom_resolution":true,"is_demo_user":false}}])", true, true},
      {R"([{"action":"allow","features":{"has_custom_resolution":true,"is_demo_user":true}}])", false, false},
      {R"([{"action":"allow","os":{"name":"linux"}}])", false, true},
      {R"([{"action":"allow","os":{"name":"linux-x86_64"}}])", false, true},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", true, false},
      // a disallow that does not match changes nothing; a matching one ends the evaluation
      {R"([{"action":"disallow","os":{"name":"windows"}}])", false, false},
      {R"([{"action":"disallow","os":{"name":"windows"}},{"action":"allow"}])", true, true},
      {R"([{"action":"allow","os":{"name":"osx"}},{"action":"disallow","features":{"is_demo_user":false}}])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // Parsed once per row, then evaluated for both platforms, so the two answers come from the
    // same list.
    const auto list = rules(c.rules);
    EXPECT_EQ(vm::rules_apply(list, "osx", "x86_64"), c.osx);
    EXPECT_EQ(vm::rules_apply(list, "linux", "x86_64"), c.linux);
  }
  // The platform constant is the host's own.
  EXPECT_EQ(shared::platform::os_name, "linux");
  // These two checks tie the test to an x86_64 Linux host; on another platform they fail although
  // the table above still holds.
  EXPECT_EQ(shared::platform::os_arch, "x86_64");
  EXPECT_TRUE(vm::rules_apply(rules(R"([{"action":"allow","os":{"name":"linux"}}])"), shared::platform::os_name,
                              shared::platform::os_arch));
}

// A rule is written with its three keys in a fixed order, and an absent member becomes null. An
// empty features object stays {} and is thus kept apart from an absent one.
TEST(Rules, ReadingAndWriting) {
  struct Case {
    std::string what;
    std::string text;
    std::string expected;  // written back, or "error: " and the reading error
  };
  // Columns count from 1 and mark where the reader noticed the problem. A missing field is
  // reported at the closing brace, column 21 of the 21 characters in that row; a duplicate at the
  // end of the second key, here column 26; a sequence of the wrong kind at its closing bracket.
  const Case cases[] = {
      {"nulls are absent", R"({"os": null, "features": null, "action": "allow"})",
       R"({"action":"allow","os":null,"features":null})"},
      {"os with only a name", R"({"action":"allow","os":{"name":"osx"}})",
       R"({"action":"allow","os":{"name":"osx","arch":null},"features":null})"},
      {"os with unknown keys", R"({"action":"allow","os":{"version":"^10\\.","arch":"x86"}})",
       R"({"action":"allow","os":{"name":null,"arch":"x86"},"features":null})"},
      {"feature given twice keeps its last value", R"({"action":"allow","features":{"a":true,"a":false}})",
       R"({"action":"allow","os":null,"features":{"a":false}})"},
      {"empty features object", R"({"action":"allow","features":{}})", R"({"action":"allow","os":null,"features":{}})"},
      {"missing action", R"({"os":{"name":"osx"}})", "error: missing field `action` at line 1 column 21"},
      {"action given twice", R"({"action":"allow","action":"allow"})", "error: duplicate field `action` at line 1 column 26"},
      {"rule of the wrong kind", R"("allow")", R"(error: invalid type: string "allow", expected struct Rule at line 1 column 7)"},
      {"os of the wrong kind", R"({"action":"allow","os":"osx"})",
       R"(error: invalid type: string "osx", expected struct Os at line 1 column 28)"},
      {"feature value not a boolean", R"({"action":"allow","features":{"a":1}})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 35"},
      {"features not an object", R"({"action":"allow","features":["a"]})",
       "error: invalid type: sequence, expected a map at line 1 column 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = json::read<vm::Rule>(c.text);
    // Success and failure are folded into one string, so a row that should fail but reads shows
    // the written rule in the mismatch.
    EXPECT_EQ(r ? json::write(*r) : "error: " + r.error().cause_text(), c.expected);
  }
  // A rule that allows only on macOS.
  vm::Rule osx{.action = "allow", .os = vm::Os{.name = "osx"}};
  EXPECT_EQ(json::write(osx), R"({"action":"allow","os":{"name":"osx","arch":null},"features":null})");
}

}  // namespace

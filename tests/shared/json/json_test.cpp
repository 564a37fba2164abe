/*
 * Reads and writes JSON through typed descriptions and compares the exact text. The structs in
 * `sample` hold plain data, and the specialisations of json::Enum, Record, Untagged and Tagged
 * after them say how each type maps to JSON; these must stand before the tests that use them. The
 * large read table sends each text through outcome<T>, which reads it as T and writes the value
 * back, so that one string covers the value, the key order or the error with its position. The
 * remaining tests look at parsed trees, written output and round trips.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = shared::json;
using namespace std::literals;

// ---- small records covering every kind of description ----
namespace sample {

// The JSON names come from json::Enum<Lang> below, not from these identifiers.
enum class Lang { English, Russian };

struct Profile {
  std::string auth_backend_id;
  std::string username;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// Brings the field kinds together in one record: required, optional and defaulted, with lists,
// maps, an enumeration and nested records. The comparison is what the round trip test relies on.
struct Settings {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  // Starts as true, so a missing key that wrongly cleared the flag would show in the output.
  bool enabled = true;
  // A std::map keeps its keys sorted, so the written text is predictable: reading x, y, x gives x
  // before y, with the last value of x.
  std::map<std::string, bool> features;
  Lang lang = Lang::English;
  std::optional<Profile> profile;
  // The iteration order of an unordered_map is not fixed, so the test that fills it with two
  // entries compares values and not text.
  std::unordered_map<std::string, Profile> profiles;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Integers of several widths, signed and unsigned, and both floating point types. All are
// defaulted in the description, so a case needs to name just the field it tests.
struct Numbers {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
};

// Deriving from std::variant makes a type of its own, on which json::Untagged can be specialised
// without touching other variants of the same alternatives. The inherited constructors let it be
// built directly from a string or a list.
struct ArgumentValue : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};
struct Rule {
  std::string action;
};
// Places one untagged type inside an alternative of another, to see which of the two reports a
// failure.
struct ComplexArgument {
  ArgumentValue value;
  std::vector<Rule> rules;
};
struct VariableArgument : std::variant<std::string, ComplexArgument> {
  using variant::variant;
};
struct Arguments {
  std::vector<VariableArgument> game;
};

struct Telegram {
  std::string auth_base_url;
};
struct ElyBy {
  std::string client_id;
  std::string client_secret;
};
// An alternative without data: its tag is all that is written for it.
struct Microsoft {};
struct Offline {};
// The order of the alternatives must match the order of `tags` in json::Tagged<Backend>: nothing
// else ties a tag to its type.
struct Backend : std::variant<Telegram, ElyBy, Microsoft, Offline> {
  using variant::variant;
};
// Holds the tagged type in an optional, so that null and a missing key can be tried as well.
struct Extra {
  std::optional<Backend> auth_backend;
};

// Accepts exactly 40 lower-case hexadecimal digits. The length has to be tested too, since an
// empty string holds no wrong character and would pass the second condition.
bool is_sha1(const std::string& s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}
struct Object {
  std::string hash;
  std::optional<std::string> note;  // left out when none
  json::Value raw;                  // kept as it is
};

}  // namespace sample

using namespace sample;

template <>
struct json::Enum<Lang> {
  static constexpr std::string_view name = "Lang";
  // Serves both directions, and its order shows in errors: an unknown name is answered with
  // "expected `English` or `Russian`".
  static constexpr std::array values{std::pair{Lang::English, "English"}, std::pair{Lang::Russian, "Russian"}};
};
template <>
struct json::Record<Profile> {
  static constexpr std::string_view name = "Profile";
  // The order here is the order in which keys are written and in which missing ones are reported,
  // whatever order the input has: `{}` complains about auth_backend_id, not username.
  static constexpr auto fields =
      std::tuple{required("auth_backend_id", &Profile::auth_backend_id), required("username", &Profile::username)};
};
template <>
struct json::Record<Settings> {
  static constexpr std::string_view name = "Settings";
  // A missing `required` key is an error. An `optional` one may be missing or null and is written
  // as null when there is none. A `defaulted` one keeps the member's initial value when missing
  // but refuses null, so {"tags":null} fails where {"name":null} is accepted.
  static constexpr auto fields = std::tuple{required("id", &Settings::id),
                                            optional("name", &Settings::name),
                                            defaulted("tags", &Settings::tags),
                                            defaulted("enabled", &Settings::enabled),
                                            defaulted("features", &Settings::features),
                                            defaulted("lang", &Settings::lang),
                                            optional("profile", &Settings::profile),
                                            defaulted("profiles", &Settings::profiles)};
};
template <>
struct json::Record<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields =
      std::tuple{defaulted("u8", &Numbers::u8),   defaulted("i8", &Numbers::i8),   defaulted("u32", &Numbers::u32),
                 defaulted("i64", &Numbers::i64), defaulted("u64", &Numbers::u64), defaulted("f64", &Numbers::f64),
                 defaulted("f32", &Numbers::f32)};
};
// Gives just a name for errors. The alternatives come from the variant and are tried in its order,
// a string first and then a list of strings.
template <>
struct json::Untagged<ArgumentValue> {
  static constexpr std::string_view name = "ArgumentValue";
};
template <>
struct json::Record<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::tuple{required("action", &Rule::action)};
};
template <>
struct json::Record<ComplexArgument> {
  static constexpr std::string_view name = "ComplexArgument";
  static constexpr auto fields =
      std::tuple{required("value", &ComplexArgument::value), required("rules", &ComplexArgument::rules)};
};
// When neither a string nor a ComplexArgument fits, the error names this type, even if the failure
// lay in the ArgumentValue inside.
template <>
struct json::Untagged<VariableArgument> {
  static constexpr std::string_view name = "VariableArgument";
};
template <>
struct json::Record<Arguments> {
  static constexpr std::string_view name = "Arguments";
  static constexpr auto fields = std::tuple{required("game", &Arguments::game)};
};
template <>
struct json::Record<Telegram> {
  // The name is free text for error messages and need not repeat the C++ type's name.
  static constexpr std::string_view name = "TelegramAuthBackend";
  static constexpr auto fields = std::tuple{required("auth_base_url", &Telegram::auth_base_url)};
};
template <>
struct json::Record<ElyBy> {
  static constexpr std::string_view name = "ElyByAuthBackend";
  static constexpr auto fields =
      std::tuple{required("client_id", &ElyBy::client_id), required("client_secret", &ElyBy::client_secret)};
};
template <>
struct json::Record<Microsoft> {
  static constexpr std::string_view name = "MicrosoftAuthBackend";
  // No fields: keys other than the tag are skipped on reading, so
  // {"type":"microsoft","client_id":"z"} is accepted and written back without client_id.
  static constexpr auto fields = std::tuple{};
};
template <>
struct json::Record<Offline> {
  static constexpr std::string_view name = "OfflineAuthBackend";
  static constexpr auto fields = std::tuple{};
};
template <>
struct json::Tagged<Backend> {
  static constexpr std::string_view name = "AuthBackend";
  // One tag for each alternative of Backend, in the same order. The tag is matched exactly, so
  // "Offline" is unknown, and an error lists the tags as they stand here.
  static constexpr std::array tags{"telegram", "ely.by", "microsoft", "offline"};
};
template <>
struct json::Record<Extra> {
  static constexpr std::string_view name = "Extra";
  static constexpr auto fields = std::tuple{optional("auth_backend", &Extra::auth_backend)};
};
template <>
struct json::Record<sample::Object> {
  static constexpr std::string_view name = "Object";
  // The text given to check() ends up after "expected" in the error when is_sha1 refuses the
  // value. omit_none() drops `note` from the output instead of writing null, while a missing `raw`
  // is written as null.
  static constexpr auto fields = std::tuple{required("hash", &sample::Object::hash).check(is_sha1, "40 hexadecimal digits"),
                                            optional("note", &sample::Object::note).omit_none(),
                                            defaulted("raw", &sample::Object::raw)};
};

namespace {

// What reading `text` as T gives: the value written back compactly, or "error: " and the text.
template <class T>
std::string outcome(std::string_view text) {
  // The template argument fixes the type, so outcome<Profile> and outcome<json::Value> have the
  // same signature and can stand in one table.
  auto r = json::read<T>(text);
  // A failure of another kind gives a text that no case expects, so it can't pass for a JSON
  // error.
  if (!r) return r.error().kind() == shared::ErrorKind::Json ? "error: " + r.error().cause_text() : "not a JSON error";
  return json::write(*r);
}

// Gives `depth` arrays inside one another: 2 gives `[[]]`. Used on both sides of the depth limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ReadCase {
  std::string what;
  // Points to an instance of outcome, which lets cases for different record types share the table.
  std::string (*read)(std::string_view);
  std::string text;
  std::string expected;
};

// What a Settings with just its id looks like when written: the shared expectation for missing
// keys and for explicit nulls.
const std::string settings_defaults =
    R"({"id":"a","name":null,"tags":[],"enabled":true,"features":{},"lang":"English","profile":null,"profiles":{}})";

// Errors give a line counted from 1 and a column that is the number of bytes read on that line up
// to the reported place. In {"u8":300} the number takes columns 7 to 9, so the range error says 9.
// A duplicate key is reported at its closing quote, a missing one at the object's closing brace.
// Empty text has read nothing and gives column 0.
TEST(JsonRead, RulesOfTheRecordLayer) {
  // Some inputs sit right at a limit. 128 nested arrays are read, and the 129th bracket is refused
  // at column 129. An unsigned value one past the 64-bit range turns into floating point and then
  // fails as a wrong type, not as a wrong value. A failed untagged value is reported at its own
  // end, so the number in {"game":["a",1]} gives column 14. The NUL case needs the `s` suffix:
  // without it the string would end before that byte.
  const std::vector<ReadCase> cases = {
      // required fields, order, unknown and repeated keys
      {"all fields", outcome<Profile>, R"({"auth_backend_id":"x","username":"u"})", R"({"auth_backend_id":"x","username":"u"})"},
      {"any key order", outcome<Profile>, R"( {"username":"u", "auth_backend_id":"x"} )", R"({"auth_backend_id":"x","username":"u"})"},
      {"first missing key in declaration order", outcome<Profile>, R"({})", "error: missing field `auth_backend_id` at line 1 column 2"},
      {"missing key reported at the closing brace", outcome<Profile>, R"({"auth_backend_id":"x","other":1})",
       "error: missing field `username` at line 1 column 33"},
      {"missing first key when a later one is present", outcome<Profile>, R"({"username":"u"})",
       "error: missing field `auth_backend_id` at line 1 column 16"},
      {"duplicate known key", outcome<Profile>, R"({"username":"a","username":"b","auth_backend_id":"x"})",
       "error: duplicate field `username` at line 1 column 26"},
      {"duplicate key after null", outcome<Settings>, R"({"id":"a","name":null,"name":"x"})",
       "error: duplicate field `name` at line 1 column 28"},
      {"duplicate unknown key", outcome<Profile>, R"({"x":1,"auth_backend_id":"x","x":[2],"username":"u"})",
       R"({"auth_backend_id":"x","username":"u"})"},
      {"unknown keys of any kind skipped", outcome<Profile>,
       R"({"auth_backend_id":"x","deep":{"a":[1,{"b":null}],"a":2},"username":"u","n":-1.5e3})",
       R"({"auth_backend_id":"x","username":"u"})"},
      {"keys are case-sensitive", outcome<Profile>, R"({"Username":"u","auth_backend_id":"x"})",
       "error: missing field `username` at line 1 column 38"},
      {"record as a string", outcome<Profile>, R"("x")", R"(error: invalid type: string "x", expected struct Profile at line 1 column 3)"},
      {"record as an array", outcome<Profile>, R"([])", "error: invalid type: sequence, expected struct Profile at line 1 column 2"},
      {"nested record as a number", outcome<Settings>, R"({"id":"a","profile":5})",
       "error: invalid type: integer `5`, expected struct Profile at line 1 column 21"},
      {"required string as a number", outcome<Profile>, R"({"auth_backend_id":1,"username":"u"})",
       "error: invalid type: integer `1`, expected a string at line 1 column 20"},
      {"required string as null", outcome<Profile>, R"({"auth_backend_id":null,"username":"u"})",
       "error: invalid type: null, expected a string at line 1 column 23"},
      {"nested error position on a later line", outcome<Settings>, "{\n  \"id\": \"a\",\n  \"profile\": {\"username\": \"u\"}\n}",
       "error: missing field `auth_backend_id` at line 3 column 30"},

      // optional and defaulted fields
      {"absent optional and defaults", outcome<Settings>, R"({"id":"a"})", settings_defaults},
      {"null optional", outcome<Settings>, R"({"id":"a","name":null,"profile":null})", settings_defaults},
      {"null for a defaulted list", outcome<Settings>, R"({"id":"a","tags":null})",
       "error: invalid type: null, expected a sequence at line 1 column 21"},
      {"null for a defaulted flag", outcome<Settings>, R"({"id":"a","enabled":null})",
       "error: invalid type: null, expected a boolean at line 1 column 24"},
      {"values replace the defaults", outcome<Settings>,
       R"({"tags":["t","u"],"enabled":false,"lang":"Russian","name":"n","id":"a","profile":{"username":"u","auth_backend_id":"b"}})",
       R"({"id":"a","name":"n","tags":["t","u"],"enabled":false,"features":{},"lang":"Russian","profile":{"auth_backend_id":"b","username":"u"},"profiles":{}})"},

      // maps of free keys
      {"free-key map keeps the last value", outcome<Settings>, R"({"id":"a","features":{"x":true,"y":true,"x":false}})",
       R"({"id":"a","name":null,"tags":[],"enabled":true,"features":{"x":false,"y":true},"lang":"English","profile":null,"profiles":{}})"},
      {"map value of the wrong type", outcome<Settings>, R"({"id":"a","features":{"x":1}})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {"map as an array", outcome<Settings>, R"({"id":"a","features":[]})", "error: invalid type: sequence, expected a map at line 1 column 23"},
      {"map of records", outcome<Settings>, R"({"id":"a","profiles":{"i":{"username":"u"}}})",
       "error: missing field `auth_backend_id` at line 1 column 42"},

      // enumerations
      {"enum by name", outcome<Settings>, R"({"id":"a","lang":"Russian"})",
       R"({"id":"a","name":null,"tags":[],"enabled":true,"features":{},"lang":"Russian","profile":null,"profiles":{}})"},
      {"enum in the wrong case", outcome<Settings>, R"({"id":"a","lang":"russian"})",
       "error: unknown variant `russian`, expected `English` or `Russian` at line 1 column 26"},
      {"enum as a number", outcome<Settings>, R"({"id":"a","lang":1})", "error: invalid type: integer `1`, expected enum Lang at line 1 column 18"},

      // integers and floating point
      {"integer limits", outcome<Numbers>, R"({"u8":255,"i8":-128,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615})",
       R"({"u8":255,"i8":-128,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,"f64":0.0,"f32":0.0})"},
      {"u8 too large", outcome<Numbers>, R"({"u8":300})", "error: invalid value: integer `300`, expected u8 at line 1 column 9"},
      {"u8 negative", outcome<Numbers>, R"({"u8":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {"i8 too small", outcome<Numbers>, R"({"i8":-129})", "error: invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {"u32 too large", outcome<Numbers>, R"({"u32":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"u64 past its range reads as floating point", outcome<Numbers>, R"({"u64":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"u64 with a fraction", outcome<Numbers>, R"({"u64":17.0})", "error: invalid type: floating point `17.0`, expected u64 at line 1 column 11"},
      {"u64 with an exponent", outcome<Numbers>, R"({"u64":1e2})", "error: invalid type: floating point `100.0`, expected u64 at line 1 column 10"},
      {"u64 as a string", outcome<Numbers>, R"({"u64":"17"})", R"(error: invalid type: string "17", expected u64 at line 1 column 11)"},
      {"floating point from integers", outcome<Numbers>, R"({"f64":-3,"f32":0.1})",
       R"({"u8":0,"i8":0,"u32":0,"i64":0,"u64":0,"f64":-3.0,"f32":0.1})"},
      {"floating point as a boolean", outcome<Numbers>, R"({"f64":true})", "error: invalid type: boolean `true`, expected f64 at line 1 column 11"},

      // untagged alternatives
      {"untagged alternatives in order", outcome<Arguments>,
       R"({"game":["a",{"value":"b","rules":[]},{"value":["c"],"rules":[{"action":"allow"}],"x":1}]})",
       R"({"game":["a",{"value":"b","rules":[]},{"value":["c"],"rules":[{"action":"allow"}]}]})"},
      {"no alternative fits", outcome<Arguments>, R"({"game":["a",1]})",
       "error: data did not match any variant of untagged enum VariableArgument at line 1 column 14"},
      {"inner untagged failure reported by the outer one", outcome<Arguments>, R"({"game":[{"value":[1],"rules":[]}]})",
       "error: data did not match any variant of untagged enum VariableArgument at line 1 column 33"},
      {"missing key inside an alternative", outcome<Arguments>, R"({"game":[{"value":"x"}]})",
       "error: data did not match any variant of untagged enum VariableArgument at line 1 column 22"},
      {"untagged on its own", outcome<ArgumentValue>, R"(null)",
       "error: data did not match any variant of untagged enum ArgumentValue at line 1 column 4"},

      // internally tagged alternatives
      {"tagged record", outcome<Extra>, R"({"auth_backend":{"type":"telegram","auth_base_url":"http://x"}})",
       R"({"auth_backend":{"type":"telegram","auth_base_url":"http://x"}})"},
      {"tag anywhere, written first", outcome<Extra>, R"({"auth_backend":{"client_secret":"s","client_id":"c","type":"ely.by"}})",
       R"({"auth_backend":{"type":"ely.by","client_id":"c","client_secret":"s"}})"},
      {"unit alternative skips unknown keys", outcome<Extra>, R"({"auth_backend":{"type":"microsoft","client_id":"z"}})",
       R"({"auth_backend":{"type":"microsoft"}})"},
      {"null tagged optional", outcome<Extra>, R"({"auth_backend":null})", R"({"auth_backend":null})"},
      {"absent tagged optional", outcome<Extra>, R"({})", R"({"auth_backend":null})"},
      {"missing tag", outcome<Extra>, R"({"auth_backend":{"client_id":"a"}})", "error: missing field `type` at line 1 column 33"},
      {"duplicate tag", outcome<Extra>, R"({"auth_backend":{"type":"offline","type":"offline"}})",
       "error: duplicate field `type` at line 1 column 40"},
      {"unknown tag", outcome<Extra>, R"({"auth_backend":{"type":"github"}})",
       "error: unknown variant `github`, expected one of `telegram`, `ely.by`, `microsoft`, `offline` at line 1 column 32"},
      {"tag in the wrong case", outcome<Extra>, R"({"auth_backend":{"type":"Offline"}})",
       "error: unknown variant `Offline`, expected one of `telegram`, `ely.by`, `microsoft`, `offline` at line 1 column 33"},
      {"tag not a string", outcome<Extra>, R"({"auth_backend":{"type":5}})",
       "error: invalid type: integer `5`, expected variant identifier at line 1 column 25"},
      {"missing payload key", outcome<Extra>, R"({"auth_backend":{"type":"ely.by","client_id":"a"}})",
       "error: missing field `client_secret` at line 1 column 49"},
      {"payload key of the wrong type", outcome<Extra>, R"({"auth_backend":{"type":"telegram","auth_base_url":5}})",
       "error: invalid type: integer `5`, expected a string at line 1 column 52"},
      {"tagged record as a string", outcome<Extra>, R"({"auth_backend":"microsoft"})",
       R"(error: invalid type: string "microsoft", expected internally tagged enum AuthBackend at line 1 column 27)"},

      // checked fields, omitted optionals and raw values
      {"checked field", outcome<sample::Object>, R"({"hash":"0123456789abcdef0123456789abcdef01234567","note":null})",
       R"({"hash":"0123456789abcdef0123456789abcdef01234567","raw":null})"},
      {"checked field refused", outcome<sample::Object>, R"({"hash":"../x"})",
       R"(error: invalid value: string "../x", expected 40 hexadecimal digits at line 1 column 14)"},
      {"raw value kept with order and duplicates", outcome<sample::Object>,
       R"({"raw":{"b":[1,2.5,"x",null,true],"a":-3,"b":{}},"hash":"0123456789abcdef0123456789abcdef01234567","note":"n"})",
       R"({"hash":"0123456789abcdef0123456789abcdef01234567","note":"n","raw":{"b":[1,2.5,"x",null,true],"a":-3,"b":{}}})"},

      // the document's text
      {"byte-order mark", outcome<Profile>, "\xEF\xBB\xBF{\"auth_backend_id\":\"x\",\"username\":\"u\"}", "error: expected value at line 1 column 1"},
      {"trailing white space", outcome<Profile>, "{\"auth_backend_id\":\"x\",\"username\":\"u\"} \n\t\r\n\n", R"({"auth_backend_id":"x","username":"u"})"},
      {"trailing characters", outcome<Profile>, R"({"auth_backend_id":"x","username":"u"} x)", "error: trailing characters at line 1 column 40"},
      {"second value", outcome<json::Value>, "{}\n{}", "error: trailing characters at line 2 column 1"},
      {"no-break space after the object", outcome<Profile>, "{\"auth_backend_id\":\"x\",\"username\":\"u\"}\xC2\xA0",
       "error: trailing characters at line 1 column 39"},
      {"NUL byte after the value", outcome<json::Value>, "{}\0"s, "error: trailing characters at line 1 column 3"},
      {"number at the top", outcome<json::Value>, " -12 ", "-12"},
      {"deepest nesting", outcome<json::Value>, nested(128), nested(128)},
      {"nesting too deep", outcome<json::Value>, nested(129), "error: recursion limit exceeded at line 1 column 129"},
      {"invalid UTF-8 in a string", outcome<Profile>, "{\"auth_backend_id\":\"a\xFF\",\"username\":\"u\"}",
       "error: invalid unicode code point at line 1 column 22"},
      {"overlong UTF-8", outcome<json::Value>, "[\"\xC0\xAF\"]", "error: invalid unicode code point at line 1 column 3"},
      {"UTF-8 of a surrogate", outcome<json::Value>, "\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 3"},
      {"valid UTF-8 and escapes", outcome<json::Value>, "[\"\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80\",\"\\u00fc\\ud83d\\ude00\\/\"]",
       "[\"\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80\",\"\xC3\xBC\xF0\x9F\x98\x80/\"]"},
      {"control character in a string", outcome<json::Value>, "\"a\x01\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"invalid escape", outcome<json::Value>, R"(["\x"])", "error: invalid escape at line 1 column 4"},
      {"lone surrogate", outcome<json::Value>, R"("\ud800x")", "error: lone leading surrogate in hex escape at line 1 column 8"},
      {"unterminated string", outcome<json::Value>, R"(["abc)", "error: EOF while parsing a string at line 1 column 5"},
      {"empty text", outcome<json::Value>, "", "error: EOF while parsing a value at line 1 column 0"},
      {"white space only", outcome<json::Value>, " \n ", "error: EOF while parsing a value at line 2 column 1"},
      {"unterminated object", outcome<json::Value>, R"({"a":1)", "error: EOF while parsing an object at line 1 column 6"},
      {"unterminated list", outcome<json::Value>, R"([1,2)", "error: EOF while parsing a list at line 1 column 4"},
      {"value missing after colon", outcome<json::Value>, R"({"a":)", "error: EOF while parsing a value at line 1 column 5"},
      {"trailing comma in an object", outcome<json::Value>, R"({"a":1,})", "error: trailing comma at line 1 column 8"},
      {"trailing comma in a list", outcome<json::Value>, R"([1, ])", "error: trailing comma at line 1 column 5"},
      {"missing colon", outcome<json::Value>, R"({"a" 1})", "error: expected `:` at line 1 column 6"},
      {"missing comma in an object", outcome<json::Value>, R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
      {"missing comma in a list", outcome<json::Value>, R"([1 2])", "error: expected `,` or `]` at line 1 column 4"},
      {"key not a string", outcome<json::Value>, R"({1:2})", "error: key must be a string at line 1 column 2"},
      {"bad literal", outcome<json::Value>, R"([tru])", "error: expected ident at line 1 column 5"},
      {"bad number", outcome<json::Value>, R"([-x])", "error: invalid number at line 1 column 3"},
      {"number out of range", outcome<json::Value>, R"([1e400])", "error: number out of range at line 1 column 6"},
      {"no value", outcome<json::Value>, "{\n  \"a\": 1,\n  \"b\": x\n}", "error: expected value at line 3 column 8"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the texts alone are hard to find again in a table
    // of this length.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(c.text), c.expected);
  }
}

TEST(JsonRead, ValuesKeepTheirPositionsAndKinds) {
  auto v = json::parse("{\n  \"a\": [1, -2, 2.5],\n  \"b\": \"x\",\n  \"a\": {}\n}");
  ASSERT_TRUE(v.has_value());
  const auto& members = v->as_object();
  // The tree keeps the repeated key "a" as a member of its own. Duplicates are judged by the
  // record layer, not by the parser.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key_position, (json::Position{2, 5}));
  const auto& list = members[0].value.as_array();
  // The kind follows from how the number is written: no sign is unsigned, a minus sign is signed,
  // a fraction is floating point.
  EXPECT_TRUE(list[0].is_uint());
  EXPECT_TRUE(list[1].is_int());
  EXPECT_TRUE(list[2].is_float());
  EXPECT_EQ(list[1].position(), (json::Position{2, 13}));
  EXPECT_EQ(members[0].value.position(), (json::Position{2, 19}));
  EXPECT_EQ(members[1].value.position(), (json::Position{3, 10}));
  EXPECT_EQ(members[2].value.position(), (json::Position{4, 9}));
  EXPECT_EQ(v->position(), (json::Position{5, 1}));
  EXPECT_EQ(v->find("a"), &members[0].value);  // the first of a repeated key
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonRead, ValuesBuiltInCodeHaveNoPositionInErrors) {
  json::Value::Object members;
  // The empty braces leave the key's position unset, as there was no text to take it from.
  members.push_back({"auth_backend_id", json::Value(5), {}});
  auto r = json::from_value<Profile>(json::Value(std::move(members)));
  ASSERT_FALSE(r.has_value());
  // The same failure as for parsed text, but without an "at line ... column ..." ending, since the
  // value has no position to give.
  EXPECT_EQ(r.error().cause_text(), "invalid type: integer `5`, expected a string");
}

// ---- writing ----

TEST(JsonWrite, GoldenOutputs) {
  // `name`, `enabled`, `lang` and `profiles` stay untouched, so the expected texts also pin how a
  // none and the defaults are written.
  Settings s;
  s.id = "inst";
  s.tags = {"a", "b"};
  s.features = {{"has_custom_resolution", true}};
  s.profile = Profile{"microsoft", "Steve"};
  // Keys follow the field order of json::Record<Settings>, and the absent name is written as null
  // and not left out.
  EXPECT_EQ(json::write(s),
            R"({"id":"inst","name":null,"tags":["a","b"],"enabled":true,"features":{"has_custom_resolution":true},)"
            R"("lang":"English","profile":{"auth_backend_id":"microsoft","username":"Steve"},"profiles":{}})");
  // Pretty style indents by two spaces for each level and adds no line feed at the end. The empty
  // `profiles` stays `{}` on one line.
  EXPECT_EQ(json::write(s, json::Style::Pretty),
            "{\n"
            "  \"id\": \"inst\",\n"
            "  \"name\": null,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"enabled\": true,\n"
            "  \"features\": {\n"
            "    \"has_custom_resolution\": true\n"
            "  },\n"
            "  \"lang\": \"English\",\n"
            "  \"profile\": {\n"
            "    \"auth_backend_id\": \"microsoft\",\n"
            "    \"username\": \"Steve\"\n"
            "  },\n"
            "  \"profiles\": {}\n"
            "}");

  // Mixes empty and filled containers at several depths: an empty one is never opened over two
  // lines, while one holding just an empty object is.
  auto nested_lists = json::parse(R"([[1,[]],{},[{"a":{}}]])");
  ASSERT_TRUE(nested_lists.has_value());
  EXPECT_EQ(json::write_value(*nested_lists, json::Style::Pretty),
            "[\n  [\n    1,\n    []\n  ],\n  {},\n  [\n    {\n      \"a\": {}\n    }\n  ]\n]");
  EXPECT_EQ(json::write(std::vector<int>{}, json::Style::Pretty), "[]");
  EXPECT_EQ(json::write(std::map<std::string, int>{}, json::Style::Pretty), "{}");
  EXPECT_EQ(json::write(std::optional<int>{}, json::Style::Pretty), "null");

  // The tag is written as the first key of the object, although Offline itself has no fields.
  EXPECT_EQ(json::write(Extra{Backend{Offline{}}}), R"({"auth_backend":{"type":"offline"}})");
  EXPECT_EQ(json::write(Extra{Backend{Offline{}}}, json::Style::Pretty), "{\n  \"auth_backend\": {\n    \"type\": \"offline\"\n  }\n}");
  // The inner braces build a ComplexArgument with an empty list as its value, which has to come
  // out as [] and not as an empty string. The untagged types leave no trace of the chosen
  // alternative in the text.
  EXPECT_EQ(json::write(Arguments{{VariableArgument{"-cp"}, VariableArgument{ComplexArgument{ArgumentValue{std::vector<std::string>{}}, {}}}}}),
            R"({"game":["-cp",{"value":[],"rules":[]}]})");
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string all_controls;
  // Starts at 0, so the string holds a NUL as its first character. push_back keeps it, where
  // building from a C string would stop there.
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(json::write(all_controls),
            R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
  // Of these characters just the quote and the backslash get an escape. The slash, the byte 0x7f,
  // the no-break space and the multi-byte characters are written as they are.
  const std::string other = "\"\\/\x7f \xC3\xBC \xD0\x9F\xD1\x80\xD0\xB8 \xE6\x97\xA5 \xF0\x9F\x8C\x90 \xC2\xA0";
  EXPECT_EQ(json::write(other), "\"\\\"\\\\/\x7f \xC3\xBC \xD0\x9F\xD1\x80\xD0\xB8 \xE6\x97\xA5 \xF0\x9F\x8C\x90 \xC2\xA0\"");
  // Keys are escaped the same way.
  EXPECT_EQ(json::write(std::map<std::string, int>{{"a\"\n\x1f", 1}}), R"({"a\"\n\u001f":1})");
  // Every escape reads back to the same text.
  auto back = json::read<std::string>(json::write(all_controls + other));
  ASSERT_TRUE(back.has_value());
  // Covers both directions at once: a wrong escape or a wrongly decoded one would change the text.
  EXPECT_EQ(*back, all_controls + other);
}

// The text holds the fewest digits that still read back to the same number. Whole numbers keep
// ".0", so that they stay floating point when read again.
TEST(JsonWrite, NumbersInTheirShortestForm) {
  // The notation changes between neighbouring entries: 1e15 is written out and 1e16 gets an
  // exponent, 0.00001 is written out and 1e-6 gets one. JSON has no NaN or infinity, so both
  // become null.
  const std::vector<std::pair<double, std::string>> doubles = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e100, "1e100"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : doubles) EXPECT_EQ(json::write(d), text) << text;
  // Shortest as a float: widened to double first, it would need 0.10000000149011612.
  EXPECT_EQ(json::write(0.1f), "0.1");
  EXPECT_EQ(json::write(16777216.0f), "16777216.0");
  // The two ends of the 64-bit ranges, which a detour through double could not keep exactly.
  EXPECT_EQ(json::write(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::write(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  for (const auto& [d, text] : doubles) {
    // NaN and the infinities were written as null, so there is no number to get back.
    if (!std::isfinite(d)) continue;
    auto back = json::read<double>(json::write(d));
    ASSERT_TRUE(back.has_value()) << text;
    // Zero and minus zero compare equal, so the sign of -0.0 is held by the text comparison above
    // and not by this one.
    EXPECT_EQ(*back, d) << text;
  }
}

TEST(JsonWrite, RecordsRoundTrip) {
  // Most fields get values unlike their defaults, so a field lost on the way would not go
  // unnoticed.
  Settings s;
  s.id = "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 \"1\"\n";
  // An empty string must come back as a present value and not turn into none.
  s.name = "";
  s.enabled = false;
  s.lang = Lang::Russian;
  s.features = {{"a", false}, {"b", true}};
  s.profiles = {{"x", Profile{"telegram_http://h_1", "\t"}}, {"y", Profile{"offline", "p"}}};
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    // Both styles have to read back to the same record, so white space carries no meaning.
    auto back = json::read<Settings>(json::write(s, style));
    // The error is asked for only when the assertion fails, as a successful result has none.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, s);
  }
  // A parsed tree written compactly gives the compact text back.
  const std::string text = R"({"b":[1,-2,2.5,"\u0001",true,null,{}],"a":{"x":[]},"b":1e-7})";
  // The text holds "b" twice and puts it before "a", so a tree that sorted or merged its keys
  // could not give it back.
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::write_value(*v), R"({"b":[1,-2,2.5,"\u0001",true,null,{}],"a":{"x":[]},"b":1e-7})");
  auto again = json::parse(json::write_value(*v, json::Style::Pretty));
  ASSERT_TRUE(again.has_value());
  // The pretty text puts the values at other lines and columns, so this equality also shows that
  // comparing values leaves their positions out.
  EXPECT_EQ(*again, *v);
}

}  // namespace

// The strict record layer: every file and server record is read and written
// through the descriptions below.
//
// Describe a record once, right after its struct. The description is an
// explicit specialization, so it stands at global scope or inside namespace
// `shared` (a namespace enclosing shared::json), not inside your own; the
// record must be default-constructible, and reading starts from T{}:
//
//   struct AuthProfile { std::string auth_backend_id; std::string username; };
//   template <> struct shared::json::Record<AuthProfile> {
//     static constexpr std::string_view name = "AuthProfile";
//     static constexpr auto fields = std::tuple{required("auth_backend_id", &AuthProfile::auth_backend_id),
//                                               required("username", &AuthProfile::username)};
//   };
//
//   struct Include {
//     std::string path;
//     bool overwrite = true;                 // a defaulted field keeps the struct's initial value when absent
//     std::vector<Object> objects;
//     std::optional<std::string> comment;
//   };
//   ... fields = std::tuple{required("path", &Include::path).check(is_relative_path, "a relative path"),
//                           defaulted("overwrite", &Include::overwrite),
//                           defaulted("objects", &Include::objects),
//                           optional("comment", &Include::comment)};
//
//   enum class Lang { English, Russian };
//   template <> struct shared::json::Enum<Lang> {
//     static constexpr std::string_view name = "Lang";
//     static constexpr std::array values{std::pair{Lang::English, "English"}, std::pair{Lang::Russian, "Russian"}};
//   };
//
//   // Alternatives tried in order (the first that reads wins):
//   struct ArgumentValue : std::variant<std::string, std::vector<std::string>> { using variant::variant; };
//   template <> struct shared::json::Untagged<ArgumentValue> { static constexpr std::string_view name = "ArgumentValue"; };
//
//   // One record of several kinds, chosen by the member "type"; each
//   // alternative is a described record (possibly with no fields), the tags
//   // are given in the variant's order:
//   struct AuthBackend : std::variant<TelegramAuthBackend, ElyByAuthBackend, MicrosoftAuthBackend, OfflineAuthBackend> {
//     using variant::variant;
//   };
//   template <> struct shared::json::Tagged<AuthBackend> {
//     static constexpr std::string_view name = "AuthBackend";
//     static constexpr std::string_view tag = "type";   // may be left out: "type" is the default
//     static constexpr std::array tags{"telegram", "ely.by", "microsoft", "offline"};
//   };
//
// Then:
//   shared::Result<Config> c = shared::json::read<Config>(text);        // a whole document
//   shared::Result<Config> d = shared::json::from_value<Config>(value); // a parsed tree
//   std::string s = shared::json::write(config, shared::json::Style::Pretty);
//
// Field kinds (keys are matched exactly; unknown keys are skipped; a known
// key given twice is an error, also when its first value was null):
//   required(key, &T::m)   absent: error (the first missing key in declaration
//                          order, reported after the whole object was read).
//   optional(key, &T::m)   m is std::optional<X>: absent or null reads as none;
//                          none is written as null, or left out with .omit_none().
//   defaulted(key, &T::m)  absent: m keeps the value the struct initialises it
//                          with (an empty list, `true`...); null is an error
//                          like any other wrong type.
//   .check(predicate, expected): after reading, predicate(value) must hold,
//                          else "invalid value: string \"..\", expected <expected>".
// Members are written in declaration order, maps in their iteration order.
//
// Value types: std::string, bool, every integer width (range-checked), float,
// double, std::optional<T>, std::vector<T>, std::map / std::unordered_map with
// std::string keys (a repeated key keeps its last value), described enums,
// records, untagged and tagged alternatives, and `Value` itself (kept as it
// is). Another type gets a `Codec<T>` specialization with
//   static bool read(const Value&, T& out, ReadContext&);  // out is overwritten
//   static void write(const T&, Writer&);
//
// Error texts (Error::json), each followed by " at line L column C" of the
// offending value's last byte (the closing brace for a missing field, the
// key for a duplicate), as serde_json words them:
//   missing field `id`                      duplicate field `id`
//   invalid type: string "x", expected struct Config
//   invalid type: null, expected a sequence  (a string, a boolean, a map, u32, f64, enum Lang...)
//   invalid value: integer `300`, expected u8
//   unknown variant `russian`, expected `English` or `Russian`
//   unknown variant `x`, expected one of `telegram`, `ely.by`, `microsoft`, `offline`
//   data did not match any variant of untagged enum ArgumentValue
//   invalid type: string "x", expected internally tagged enum AuthBackend
//   missing field `type`   (for a tagged record without its tag)
//   invalid type: integer `5`, expected variant identifier   (a tag that is not a string)
// and the syntax errors of `parse` (value.hpp). A record must be a JSON
// object: unlike serde, an array is never read as a record's fields in order.
// Errors about a `Value` built in code carry no position.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json/value.hpp"

namespace shared::json {

// ---- descriptions (specialize these) ----
template <class T>
struct Record;  // name, fields
template <class T>
struct Enum;  // name, values
template <class T>
struct Untagged;  // name
template <class T>
struct Tagged;  // name, tags, optionally tag
template <class T>
struct Codec;  // read, write

// ---- reading state, for codecs ----
class ReadContext {
 public:
  // Records the failure (unless inside an untagged attempt) and returns false.
  bool fail(Position at, std::string message);
  template <class F>
    requires std::invocable<F>
  bool fail(Position at, F&& message) {
    if (quiet_) return false;
    return fail(at, std::string(message()));
  }
  // "invalid type: <what v is>, expected <expected>" at v.
  bool invalid_type(const Value& v, std::string_view expected);
  // "invalid value: <what v is>, expected <expected>" at v.
  bool invalid_value(const Value& v, std::string_view expected);

  // Untagged alternatives are tried quietly: a failed attempt leaves no text.
  bool quiet() const { return quiet_; }
  bool set_quiet(bool q) { return std::exchange(quiet_, q); }

  Error error() const;

 private:
  bool quiet_ = false;
  std::string message_;
  Position at_;
};

namespace detail {

// Text pieces in serde_json's words.
std::string describe(const Value& v);  // "string \"x\"", "integer `5`", "null", "map"...
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected);
std::string untagged_mismatch(std::string_view name);
std::string prefixed(std::string_view prefix, std::string_view name);  // "struct Config"

template <class T>
concept described_record = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept described_enum = requires {
  Enum<T>::name;
  Enum<T>::values;
};
template <class T>
concept described_untagged = requires { Untagged<T>::name; };
template <class T>
concept described_tagged = requires {
  Tagged<T>::name;
  Tagged<T>::tags;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>&);
template <class T>
using variant_base_t = decltype(variant_base_of(std::declval<const T&>()));

template <class V>
struct Check {
  bool (*holds)(const V&) = nullptr;
  std::string_view expected;
};

template <class V>
bool run_check(const Check<V>& check, const V& value, const Value& source, ReadContext& cx) {
  if (!check.holds || check.holds(value)) return true;
  return cx.invalid_value(source, check.expected);
}

}  // namespace detail

// ---- field kinds ----
template <class C, class M>
struct RequiredField {
  std::string_view key;
  M C::*member;
  detail::Check<M> checked{};
  constexpr RequiredField check(bool (*holds)(const M&), std::string_view expected) const {
    auto f = *this;
    f.checked = {holds, expected};
    return f;
  }
};

template <class C, class M>
struct OptionalField {
  std::string_view key;
  std::optional<M> C::*member;
  bool omit = false;
  detail::Check<M> checked{};
  constexpr OptionalField omit_none() const {
    auto f = *this;
    f.omit = true;
    return f;
  }
  constexpr OptionalField check(bool (*holds)(const M&), std::string_view expected) const {
    auto f = *this;
    f.checked = {holds, expected};
    return f;
  }
};

template <class C, class M>
struct DefaultedField {
  std::string_view key;
  M C::*member;
  detail::Check<M> checked{};
  constexpr DefaultedField check(bool (*holds)(const M&), std::string_view expected) const {
    auto f = *this;
    f.checked = {holds, expected};
    return f;
  }
};

template <class C, class M>
constexpr RequiredField<C, M> required(std::string_view key, M C::*member) {
  static_assert(!detail::is_optional<M>::value, "a std::optional member is described with optional()");
  return {key, member};
}
template <class C, class M>
constexpr OptionalField<C, M> optional(std::string_view key, std::optional<M> C::*member) {
  return {key, member};
}
template <class C, class M>
constexpr DefaultedField<C, M> defaulted(std::string_view key, M C::*member) {
  static_assert(!detail::is_optional<M>::value, "a std::optional member is described with optional()");
  return {key, member};
}

// ---- codecs of the value types ----
template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out, ReadContext&) {
    out = v;
    return true;
  }
  static void write(const Value& v, Writer& w) { w.value(v); }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, ReadContext& cx) {
    if (!v.is_string()) return cx.invalid_type(v, "a string");
    out = v.as_string();
    return true;
  }
  static void write(const std::string& s, Writer& w) { w.string(s); }
};

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, ReadContext& cx) {
    if (!v.is_bool()) return cx.invalid_type(v, "a boolean");
    out = v.as_bool();
    return true;
  }
  static void write(bool b, Writer& w) { w.boolean(b); }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static constexpr std::string_view name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1: return s ? "i8" : "u8";
      case 2: return s ? "i16" : "u16";
      case 4: return s ? "i32" : "u32";
      default: return s ? "i64" : "u64";
    }
  }
  static bool read(const Value& v, I& out, ReadContext& cx) {
    if (v.is_uint()) {
      const std::uint64_t u = v.as_uint();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return cx.invalid_value(v, name());
      out = static_cast<I>(u);
      return true;
    }
    if (v.is_int()) {  // always negative
      const std::int64_t i = v.as_int();
      if constexpr (std::is_unsigned_v<I>) {
        return cx.invalid_value(v, name());
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return cx.invalid_value(v, name());
        out = static_cast<I>(i);
        return true;
      }
    }
    return cx.invalid_type(v, name());
  }
  static void write(I i, Writer& w) {
    if constexpr (std::is_signed_v<I>)
      w.integer(i);
    else
      w.unsigned_integer(i);
  }
};

template <std::floating_point F>
  requires(std::same_as<F, float> || std::same_as<F, double>)
struct Codec<F> {
  static bool read(const Value& v, F& out, ReadContext& cx) {
    if (v.is_float())
      out = static_cast<F>(v.as_float());
    else if (v.is_uint())
      out = static_cast<F>(v.as_uint());
    else if (v.is_int())
      out = static_cast<F>(v.as_int());
    else
      return cx.invalid_type(v, std::same_as<F, float> ? "f32" : "f64");
    return true;
  }
  static void write(F f, Writer& w) { w.number(f); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, ReadContext& cx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(v, out.emplace(), cx);
  }
  static void write(const std::optional<T>& o, Writer& w) {
    if (o)
      Codec<T>::write(*o, w);
    else
      w.null();
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(const Value& v, std::vector<T, A>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      if constexpr (std::is_same_v<T, bool>) {
        bool b = false;
        if (!Codec<bool>::read(e, b, cx)) return false;
        out.push_back(b);
      } else {
        if (!Codec<T>::read(e, out.emplace_back(), cx)) return false;
      }
    }
    return true;
  }
  static void write(const std::vector<T, A>& list, Writer& w) {
    w.begin_array();
    for (const auto& e : list) Codec<T>::write(e, w);
    w.end_array();
  }
};

namespace detail {

template <class Map>
struct MapCodec {
  using T = typename Map::mapped_type;
  static bool read(const Value& v, Map& out, ReadContext& cx) {
    if (!v.is_object()) return cx.invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.as_object()) {
      T value{};
      if (!Codec<T>::read(m.value, value, cx)) return false;
      out.insert_or_assign(m.key, std::move(value));
    }
    return true;
  }
  static void write(const Map& map, Writer& w) {
    w.begin_object();
    for (const auto& [k, value] : map) {
      w.key(k);
      Codec<T>::write(value, w);
    }
    w.end_object();
  }
};

}  // namespace detail

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> : detail::MapCodec<std::map<std::string, T, C, A>> {};
template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>> : detail::MapCodec<std::unordered_map<std::string, T, H, E, A>> {};

// ---- records ----
namespace detail {

template <class C, class M>
bool read_field(const RequiredField<C, M>& f, const Value& v, C& out, ReadContext& cx) {
  return Codec<M>::read(v, out.*f.member, cx) && run_check(f.checked, out.*f.member, v, cx);
}
template <class C, class M>
bool read_field(const DefaultedField<C, M>& f, const Value& v, C& out, ReadContext& cx) {
  return Codec<M>::read(v, out.*f.member, cx) && run_check(f.checked, out.*f.member, v, cx);
}
template <class C, class M>
bool read_field(const OptionalField<C, M>& f, const Value& v, C& out, ReadContext& cx) {
  auto& o = out.*f.member;
  if (v.is_null()) {
    o.reset();
    return true;
  }
  return Codec<M>::read(v, o.emplace(), cx) && run_check(f.checked, *o, v, cx);
}

template <class F>
constexpr bool is_required_field = false;
template <class C, class M>
constexpr bool is_required_field<RequiredField<C, M>> = true;

template <class C, class M>
void write_field(const RequiredField<C, M>& f, const C& in, Writer& w) {
  w.key(f.key);
  Codec<M>::write(in.*f.member, w);
}
template <class C, class M>
void write_field(const DefaultedField<C, M>& f, const C& in, Writer& w) {
  w.key(f.key);
  Codec<M>::write(in.*f.member, w);
}
template <class C, class M>
void write_field(const OptionalField<C, M>& f, const C& in, Writer& w) {
  const auto& o = in.*f.member;
  if (!o && f.omit) return;
  w.key(f.key);
  Codec<std::optional<M>>::write(o, w);
}

// Reads the members of object `v` into `out` by the fields of Record<T>;
// `skip` names a key that is not the record's (the tag of a tagged record).
template <class T, std::size_t... I>
bool read_members(const Value& v, [[maybe_unused]] T& out, ReadContext& cx, std::string_view skip,
                  std::index_sequence<I...>) {
  [[maybe_unused]] static constexpr const auto& fields = Record<T>::fields;
  [[maybe_unused]] bool seen[sizeof...(I) + 1] = {};
  for (const Member& m : v.as_object()) {
    if (!skip.empty() && m.key == skip) continue;
    [[maybe_unused]] bool ok = true;
    (void)((m.key == std::get<I>(fields).key
                ? (ok = seen[I] ? cx.fail(m.key_position, [&] { return duplicate_field(m.key); })
                                : (seen[I] = true, read_field(std::get<I>(fields), m.value, out, cx)),
                   true)
                : false) ||
           ...);
    if (!ok) return false;
  }
  bool ok = true;
  (void)((ok = ok && (seen[I] || !is_required_field<std::remove_cvref_t<decltype(std::get<I>(fields))>> ||
                      cx.fail(v.position(), [&] { return missing_field(std::get<I>(fields).key); }))),
         ...);
  return ok;
}

template <class T>
bool read_record(const Value& v, T& out, ReadContext& cx, std::string_view skip = {}) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  out = T{};
  return read_members(v, out, cx, skip, std::make_index_sequence<n>{});
}

template <class T>
void write_members(const T& in, Writer& w) {
  std::apply([&](const auto&... f) { (write_field(f, in, w), ...); }, Record<T>::fields);
}

template <class Pairs>
constexpr auto names_of(const Pairs& pairs) {
  std::array<std::string_view, std::tuple_size_v<Pairs>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::string_view(pairs[i].second);
  return names;
}

template <class Tags>
constexpr auto tags_of(const Tags& tags) {
  std::array<std::string_view, std::tuple_size_v<Tags>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::string_view(tags[i]);
  return names;
}

template <class T>
constexpr bool keys_unique() {
  return std::apply(
      [](const auto&... f) {
        const std::array<std::string_view, sizeof...(f)> keys{f.key...};
        for (std::size_t i = 0; i < keys.size(); ++i)
          for (std::size_t j = i + 1; j < keys.size(); ++j)
            if (keys[i] == keys[j]) return false;
        return true;
      },
      Record<T>::fields);
}

template <class T>
constexpr std::string_view tag_key() {
  if constexpr (requires { Tagged<T>::tag; })
    return Tagged<T>::tag;
  else
    return "type";
}

}  // namespace detail

template <detail::described_record T>
struct Codec<T> {
  static_assert(detail::keys_unique<T>(), "two fields of the record have the same key");
  static bool read(const Value& v, T& out, ReadContext& cx) {
    if (!v.is_object()) return cx.invalid_type(v, detail::prefixed("struct ", Record<T>::name));
    return detail::read_record(v, out, cx);
  }
  static void write(const T& in, Writer& w) {
    w.begin_object();
    detail::write_members(in, w);
    w.end_object();
  }
};

template <detail::described_enum T>
struct Codec<T> {
  static constexpr auto names = detail::names_of(Enum<T>::values);
  static bool read(const Value& v, T& out, ReadContext& cx) {
    if (!v.is_string()) return cx.invalid_type(v, detail::prefixed("enum ", Enum<T>::name));
    const std::string& s = v.as_string();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        out = Enum<T>::values[i].first;
        return true;
      }
    }
    return cx.fail(v.position(), [&] { return detail::unknown_variant(s, names); });
  }
  // A value missing from the table is written as null.
  static void write(const T& value, Writer& w) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (Enum<T>::values[i].first == value) return w.string(names[i]);
    }
    w.null();
  }
};

template <detail::described_untagged T>
struct Codec<T> {
  using Base = detail::variant_base_t<T>;
  static bool read(const Value& v, T& out, ReadContext& cx) {
    const bool was_quiet = cx.set_quiet(true);
    const bool ok = try_all(v, out, cx, std::make_index_sequence<std::variant_size_v<Base>>{});
    cx.set_quiet(was_quiet);
    if (ok) return true;
    return cx.fail(v.position(), [&] { return detail::untagged_mismatch(Untagged<T>::name); });
  }
  static void write(const T& in, Writer& w) {
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(alt, w); }, static_cast<const Base&>(in));
  }

 private:
  template <std::size_t... I>
  static bool try_all(const Value& v, T& out, ReadContext& cx, std::index_sequence<I...>) {
    return (try_one<I>(v, out, cx) || ...);
  }
  template <std::size_t I>
  static bool try_one(const Value& v, T& out, ReadContext& cx) {
    using Alt = std::variant_alternative_t<I, Base>;
    Alt alt{};
    if (!Codec<Alt>::read(v, alt, cx)) return false;
    out.template emplace<I>(std::move(alt));
    return true;
  }
};

template <detail::described_tagged T>
struct Codec<T> {
  using Base = detail::variant_base_t<T>;
  static constexpr std::string_view tag = detail::tag_key<T>();
  static constexpr auto tags = detail::tags_of(Tagged<T>::tags);
  static_assert(tags.size() == std::variant_size_v<Base>, "one tag per alternative");

  static bool read(const Value& v, T& out, ReadContext& cx) {
    if (!v.is_object()) return cx.invalid_type(v, detail::prefixed("internally tagged enum ", Tagged<T>::name));
    const Member* found = nullptr;
    for (const Member& m : v.as_object()) {
      if (m.key != tag) continue;
      if (found) return cx.fail(m.key_position, [&] { return detail::duplicate_field(tag); });
      found = &m;
    }
    if (!found) return cx.fail(v.position(), [&] { return detail::missing_field(tag); });
    const Value& t = found->value;
    if (!t.is_string()) return cx.invalid_type(t, "variant identifier");
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == t.as_string()) return read_alternative(v, i, out, cx, std::make_index_sequence<tags.size()>{});
    }
    return cx.fail(t.position(), [&] { return detail::unknown_variant(t.as_string(), tags); });
  }

  static void write(const T& in, Writer& w) {
    const Base& base = in;
    w.begin_object();
    w.key(tag);
    w.string(tags[base.index()]);
    std::visit([&](const auto& alt) { detail::write_members(alt, w); }, base);
    w.end_object();
  }

 private:
  template <std::size_t... I>
  static bool read_alternative(const Value& v, std::size_t index, T& out, ReadContext& cx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = read_one<I>(v, out, cx), true) : false) || ...);
    return ok;
  }
  template <std::size_t I>
  static bool read_one(const Value& v, T& out, ReadContext& cx) {
    using Alt = std::variant_alternative_t<I, Base>;
    static_assert(detail::described_record<Alt>, "each alternative of a tagged record is a described record");
    Alt alt{};
    if (!detail::read_record(v, alt, cx, tag)) return false;
    out.template emplace<I>(std::move(alt));
    return true;
  }
};

// ---- reading and writing ----
template <class T>
Result<T> from_value(const Value& value) {
  ReadContext cx;
  T out{};
  if (!Codec<T>::read(value, out, cx)) return fail(cx.error());
  return out;
}

template <class T>
Result<T> read(std::string_view text) {
  auto value = parse(text);
  if (!value) return fail(std::move(value.error()));
  return from_value<T>(*value);
}

template <class T>
std::string write(const T& value, Style style = Style::Compact) {
  Writer w(style);
  Codec<T>::write(value, w);
  return std::move(w).take();
}

}  // namespace shared::json

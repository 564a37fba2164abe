/*
 * Builds the error texts of the record layer and holds the one failure a read reports. Codecs call
 * the ReadContext methods, which return false so that the failure can be passed straight up;
 * error() then turns the stored text and position into the final Error. The functions in detail
 * supply the wording and keep no state.
 */
#include "json/json.hpp"

#include <charconv>

namespace shared::json {

// In a quiet attempt nothing is stored, so an earlier message stays untouched. Otherwise a later
// failure replaces the one before.
bool ReadContext::fail(Position at, std::string message) {
  if (quiet_) return false;
  message_ = std::move(message);
  at_ = at;
  return false;
}

bool ReadContext::invalid_type(const Value& v, std::string_view expected) {
  // The text is built inside a lambda, which the other overload of fail does not call in a quiet
  // attempt; trying untagged alternatives thus costs no string building here.
  return fail(v.position(), [&] {
    std::string s = "invalid type: ";
    s += detail::describe(v);
    s += ", expected ";
    s += expected;
    return s;
  });
}

bool ReadContext::invalid_value(const Value& v, std::string_view expected) {
  return fail(v.position(), [&] {
    std::string s = "invalid value: ";
    s += detail::describe(v);
    s += ", expected ";
    s += expected;
    return s;
  });
}

Error ReadContext::error() const {
  // Values built in code have no position, and their errors name none.
  if (at_.line == 0) return Error::json(message_);
  return Error::json(message_ + " at line " + std::to_string(at_.line) + " column " + std::to_string(at_.column));
}

namespace detail {

namespace {

// A string as serde shows it in error texts (Rust's debug form).
void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fall into
    // the control character branch; as it is, UTF-8 text passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >> 4) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <class I>
void append_int(std::string& out, I i) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

std::string describe(const Value& v) {
  std::string s;
  // Scalars are shown with their value, arrays and objects by kind alone, which keeps the message
  // short however large they are.
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int:
      s = "integer `";
      append_int(s, v.as_int());
      s += '`';
      return s;
    case Value::Kind::Uint:
      s = "integer `";
      append_int(s, v.as_uint());
      s += '`';
      return s;
    case Value::Kind::Float:
      s = "floating point `";
      append_float(s, v.as_float());
      s += '`';
      return s;
    case Value::Kind::String:
      s = "string ";
      append_debug_string(s, v.as_string());
      return s;
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return s;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// The wording depends on the count: two names are joined by "or", three or more become a
// comma-separated list after "one of". Names appear in the order given, which for enums is that of
// their table.
std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string s = "unknown variant `" + std::string(value) + "`, ";
  auto quoted = [&](std::string_view name) {
    s += '`';
    s += name;
    s += '`';
  };
  switch (expected.size()) {
    case 0: s += "there are no variants"; break;
    case 1:
      s += "expected ";
      quoted(expected[0]);
      break;
    case 2:
      s += "expected ";
      quoted(expected[0]);
      s += " or ";
      quoted(expected[1]);
      break;
    default:
      s += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) s += ", ";
        quoted(expected[i]);
      }
  }
  return s;
}

std::string untagged_mismatch(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

std::string prefixed(std::string_view prefix, std::string_view name) {
  // Appending works for two string_views, which operator+ does not join before C++26.
  std::string s(prefix);
  s += name;
  return s;
}

}  // namespace detail
}  // namespace shared::json

// The JSON tree of the record layer, its strict parser and its writer.
//
// `Value` is one JSON value: null, boolean, integer (signed or unsigned,
// 64 bits each; a non-negative integer is always unsigned, as the parser
// gives it), floating point, string, array or object. An object is a list of
// members in document order; a key may occur more than once. Every value that
// came from `parse` knows its position: the line and column of its last byte
// (1-based line, column counted in bytes from the start of the line), which
// is where error texts point. Values built in code have position 0:0, and
// errors about them carry no position.
//
// `parse` is strict: one value, white space (blank, tab, line feed, carriage
// return) around it and nothing else; no byte-order mark; strings must be
// valid UTF-8; at most `max_depth` nested arrays and objects. Its error texts
// are serde_json's ("trailing characters at line 1 column 3", "EOF while
// parsing an object at line 2 column 1", "expected `,` or `}` at ...").
//
// `write_value` writes a tree compactly (no white space) or pretty (two
// blanks per level, "key": value, closing bracket on its own line, empty
// containers as {} and [], no line break at the end). Only `"`, `\` and the
// control characters U+0000 to U+001F are escaped (\b \t \n \f \r, the others
// as \u00xx); everything else, non-ASCII included, is written as it is.
// Floating point numbers are written in their shortest round-trip form, an
// integral one with ".0"; NaN and the infinities as null.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace shared::json {

struct Position {
  std::uint32_t line = 0;    // 1-based; 0 for values built in code
  std::uint32_t column = 0;  // bytes from the start of the line up to and including the value's last byte
  friend bool operator==(const Position&, const Position&) = default;
};

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_uint() const { return kind() == Kind::Uint; }
  bool is_integer() const { return is_int() || is_uint(); }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the held alternative; calling the wrong one throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The value of the first member named `key` of an object; null for a
  // missing key or a value that is not an object.
  const Value* find(std::string_view key) const;

  Position position() const { return position_; }
  void set_position(Position p) { position_ = p; }

  // Structural equality; positions are ignored, an Int never equals a Uint
  // (they never hold the same number), and members compare in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
  Position position_;
};

struct Member {
  std::string key;
  Value value;
  Position key_position;  // the key's closing quotation mark
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value(Object o) : data_(std::move(o)) {}

// Arrays and objects nested deeper than this are refused by `parse`.
inline constexpr std::size_t max_depth = 128;

// Parses one JSON document; errors are `Error::json` with the position in the text.
Result<Value> parse(std::string_view text);

enum class Style { Compact, Pretty };

// Streams JSON text. Arrays and objects are opened and closed explicitly; an
// object member starts with `key`, an array element with the value itself
// (the writer puts the separators and, in the pretty style, the line breaks).
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) { out_.reserve(256); }

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void number(double d);
  void number(float f);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);

  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  Style style_;
  // One entry per open container: bit 0 set for an array, bit 1 set once it holds an element.
  std::vector<std::uint8_t> open_;
};

std::string write_value(const Value& value, Style style = Style::Compact);

// Text helpers shared by the writer and the error texts.
// `s` as a JSON string literal, quotes included, escaped as described above.
void append_quoted(std::string& out, std::string_view s);
// The shortest text that reads back as `d` ("1.0", "0.1", "1e100", "-2.5e-7").
void append_float(std::string& out, double d);
void append_float(std::string& out, float f);

}  // namespace shared::json

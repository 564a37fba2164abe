// `parse`: nlohmann/json's SAX parser feeding our own tree.
//
// nlohmann's lexer pulls bytes from `Input` one at a time; `Input` advances a
// cursor that the builder reads to learn where each token ends (a number is
// followed by one byte of look-ahead, which the builder subtracts). Line and
// column are computed from those offsets by a cursor that only moves forward.
//
// nlohmann tells only that a syntax error happened; the builder re-reads the
// text after the last complete token to name it the way serde_json does.
#include <nlohmann/json.hpp>

#include <cstring>

#include "json/value.hpp"

namespace shared::json {
namespace {

struct Cursor {
  const char* begin;
  const char* p;
  const char* end;
  bool eof = false;  // the lexer asked for a byte past the end
};

struct Input {
  using char_type = char;
  Cursor* c;
  std::char_traits<char>::int_type get_character() {
    if (c->p != c->end) return std::char_traits<char>::to_int_type(*c->p++);
    c->eof = true;
    return std::char_traits<char>::eof();
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Builder {
 public:
  using json = nlohmann::json;

  Builder(std::string_view text, Cursor& cursor) : text_(text), in_(cursor) {
    values_.reserve(64);
    members_.reserve(64);
    frames_.reserve(32);
  }

  // ---- SAX events ----
  bool null() { return put(Value(nullptr), token_end()); }
  bool boolean(bool b) { return put(Value(b), token_end()); }
  bool number_integer(json::number_integer_t i) { return put(Value(i), number_end()); }
  bool number_unsigned(json::number_unsigned_t u) { return put(Value(u), number_end()); }
  bool number_float(json::number_float_t d, const json::string_t&) { return put(Value(d), number_end()); }
  bool string(json::string_t& s) { return put(Value(std::string(s)), token_end()); }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON parser

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool key(json::string_t& k) {
    const std::size_t end = token_end();
    members_.push_back(Member{std::string(k), Value(), position_at(end)});
    last_end_ = end;
    last_ = Event::Key;
    return true;
  }

  bool end_object() {
    const std::size_t start = frames_.back().start;
    Value::Object object(std::make_move_iterator(members_.begin() + start), std::make_move_iterator(members_.end()));
    members_.resize(start);
    frames_.pop_back();
    return put(Value(std::move(object)), token_end());
  }

  bool end_array() {
    const std::size_t start = frames_.back().start;
    Value::Array array(std::make_move_iterator(values_.begin() + start), std::make_move_iterator(values_.end()));
    values_.resize(start);
    frames_.pop_back();
    return put(Value(std::move(array)), token_end());
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    diagnose(ex);
    return false;
  }

  // ---- after the parse ----
  bool failed() const { return !message_.empty(); }
  Error error() const {
    return Error::json(message_ + " at line " + std::to_string(error_at_.line) + " column " + std::to_string(error_at_.column));
  }
  Value take_root() { return std::move(root_); }

  // Only white space may follow the value.
  void check_rest() {
    std::size_t i = skip_space(last_end_);
    if (i < text_.size()) fail_at_byte(i, "trailing characters");
  }

  // Stands for serde_json's error for a text that does not start a value at `i`.
  void fail_at_byte(std::size_t i, const char* message) { fail(message, position_at(i + 1)); }

 private:
  enum class Event : std::uint8_t { None, Open, Key, Value };
  struct Frame {
    bool object;
    std::uint32_t start;  // index of the frame's first element in values_ or members_
  };

  std::size_t token_end() const { return static_cast<std::size_t>(in_.p - in_.begin); }
  std::size_t number_end() const { return token_end() - (in_.eof ? 0 : 1); }

  // serde_json's position after `end` bytes: the line of byte end-1 and the
  // number of bytes of that line up to and including it.
  Position position_at(std::size_t end) {
    if (end > text_.size()) end = text_.size();
    if (end < line_cursor_) {  // never happens in document order; stay correct anyway
      line_cursor_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    const char* base = text_.data();
    while (line_cursor_ < end) {
      const void* nl = std::memchr(base + line_cursor_, '\n', end - line_cursor_);
      if (!nl) break;
      ++line_;
      line_start_ = static_cast<const char*>(nl) - base + 1;
      line_cursor_ = line_start_;
    }
    line_cursor_ = end;
    return Position{line_, static_cast<std::uint32_t>(end - line_start_)};
  }

  bool put(Value v, std::size_t end) {
    v.set_position(position_at(end));
    last_end_ = end;
    last_ = Event::Value;
    if (frames_.empty())
      root_ = std::move(v);
    else if (frames_.back().object)
      members_.back().value = std::move(v);
    else
      values_.push_back(std::move(v));
    return true;
  }

  bool open(bool object) {
    const std::size_t end = token_end();
    if (frames_.size() >= max_depth) {
      fail("recursion limit exceeded", position_at(end));
      return false;
    }
    frames_.push_back(Frame{object, static_cast<std::uint32_t>(object ? members_.size() : values_.size())});
    last_end_ = end;
    last_ = Event::Open;
    return true;
  }

  void fail(const char* message, Position at) {
    if (!message_.empty()) return;
    message_ = message;
    error_at_ = at;
  }

  std::size_t skip_space(std::size_t i) const {
    while (i < text_.size() && is_space(text_[i])) ++i;
    return i;
  }

  // Errors found inside a token by the lexer point at the last byte it read.
  void fail_in_token(const char* message) { fail(message, position_at(token_end())); }
  void fail_at_eof(const char* message) { fail(message, position_at(text_.size())); }

  void diagnose(const nlohmann::detail::exception& ex) {
    const std::string_view t = text_;
    std::size_t i = skip_space(last_end_);
    const bool in_object = !frames_.empty() && frames_.back().object;
    const bool in_array = !frames_.empty() && !frames_.back().object;

    if (last_ == Event::Key) {  // a key was read; `:` and a value must follow
      if (i == t.size()) return fail_at_eof("EOF while parsing an object");
      if (t[i] != ':') return fail_at_byte(i, "expected `:`");
      return value_error(skip_space(i + 1), ex);
    }
    if (in_object && last_ == Event::Open) {  // right after `{`
      if (i == t.size()) return fail_at_eof("EOF while parsing an object");
      if (t[i] == '"') return string_error(ex);
      return fail_at_byte(i, "key must be a string");
    }
    if (in_object) {  // after a member's value
      if (i == t.size()) return fail_at_eof("EOF while parsing an object");
      if (t[i] != ',') return fail_at_byte(i, "expected `,` or `}`");
      i = skip_space(i + 1);
      if (i == t.size()) return fail_at_eof("EOF while parsing a value");
      if (t[i] == '"') return string_error(ex);
      if (t[i] == '}') return fail_at_byte(i, "trailing comma");
      return fail_at_byte(i, "key must be a string");
    }
    if (in_array && last_ == Event::Open) {  // right after `[`
      if (i == t.size()) return fail_at_eof("EOF while parsing a list");
      return value_error(i, ex);
    }
    if (in_array) {  // after an element
      if (i == t.size()) return fail_at_eof("EOF while parsing a list");
      if (t[i] != ',') return fail_at_byte(i, "expected `,` or `]`");
      i = skip_space(i + 1);
      if (i == t.size()) return fail_at_eof("EOF while parsing a value");
      if (t[i] == ']') return fail_at_byte(i, "trailing comma");
      return value_error(i, ex);
    }
    value_error(i, ex);  // the document's value itself
  }

  // The token at `i` should have been a value.
  void value_error(std::size_t i, const nlohmann::detail::exception& ex) {
    if (i == text_.size()) return fail_at_eof("EOF while parsing a value");
    const char c = text_[i];
    if (c == '"') return string_error(ex);
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (ex.id == 406) return fail("number out of range", position_at(number_end()));
      return fail_in_token("invalid number");
    }
    if (c == 't' || c == 'f' || c == 'n') return fail_in_token("expected ident");
    fail_at_byte(i, "expected value");
  }

  // The lexer refused a string; its own message says why.
  void string_error(const nlohmann::detail::exception& ex) {
    const std::string_view what = ex.what();
    auto says = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (in_.eof || says("missing closing quote")) return fail_at_eof("EOF while parsing a string");
    if (says("control character")) return fail_in_token("control character (\\u0000-\\u001F) found while parsing a string");
    if (says("ill-formed UTF-8")) return fail_in_token("invalid unicode code point");
    if (says("surrogate")) return fail_in_token("lone leading surrogate in hex escape");
    fail_in_token("invalid escape");
  }

  std::string_view text_;
  Cursor& in_;
  std::vector<Value> values_;    // elements of the open arrays
  std::vector<Member> members_;  // members of the open objects
  std::vector<Frame> frames_;
  Value root_;
  std::size_t last_end_ = 0;  // end of the last complete token
  Event last_ = Event::None;
  std::size_t line_cursor_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string message_;
  Position error_at_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Cursor cursor{text.data(), text.data(), text.data() + text.size()};
  Builder builder(text, cursor);
  // nlohmann's lexer skips a byte-order mark; a document must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    builder.fail_at_byte(0, "expected value");
    return fail(builder.error());
  }
  nlohmann::detail::parser<nlohmann::json, Input> parser(Input{&cursor}, nullptr, false, false);
  if (parser.sax_parse(&builder, /*strict=*/false))
    builder.check_rest();
  else if (!builder.failed())  // every stop gives a reason; stay an error all the same
    builder.fail_at_byte(cursor.p == cursor.begin ? 0 : cursor.p - cursor.begin - 1, "expected value");
  if (builder.failed()) return fail(builder.error());
  return builder.take_root();
}

}  // namespace shared::json

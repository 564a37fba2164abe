/*
 * Renders JSON as text, from a whole Value tree or from single Writer calls, and holds the lookup
 * and equality of values. Writer appends to one string and keeps a stack of flags for the open
 * containers. Scalars and opening brackets go through before_value, which reads the top flags to
 * place commas and line breaks; object members get theirs from key. Begin and end calls must
 * therefore balance, and each member needs its key before its value.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace shared::json {

// Scans the members in order, so the first of several equal keys wins. The pointer refers into
// this value's own member list and dangles once that list is changed or destroyed.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

// The variant compares the held kind first, then the content. A NaN is unequal to itself, so a
// tree holding one differs even from its own copy.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---- text helpers ----

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the run of characters copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because bytes of 0x80 and up could be negative as plain char and would then fall
    // below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  // Flushes what follows the last escape, or the whole string when nothing was escaped.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// Lays out the shortest digits of a finite number the way serde_json (ryu)
// does: plain decimal notation for decimal exponents from -5 to 16, else
// scientific notation with "e" and a signed exponent without "+".
template <class F>
void append_shortest(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Both zeros compare equal to 0, so only the sign bit can tell them apart.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Scientific form of the shortest round-trip digits: "-d.ddde+XX".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // A double needs at most 17 shortest digits, so they fit here, as the scientific form fits in
  // buf.
  char digits[32];
  int length = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  int exponent = 0;
  // from_chars accepts a minus but no leading plus, so "e+03" has its plus skipped.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  const int kk = exponent + 1;  // position of the decimal point relative to the first digit
  // Integral: 1200 has digits "12" and kk 4, so two zeros are added, giving "1200.0". 1e16 has kk
  // 17 and goes to the last branch.
  if (length <= kk && kk <= 16) {
    out.append(digits, length);
    out.append(kk - length, '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and becomes
    // "1e-6".
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    char exp[8];
    auto [e, ec2] = std::to_chars(exp, exp + sizeof exp, kk - 1);
    (void)ec2;
    out.append(exp, e);
  }
}

template <class I>
void append_integer(std::string& out, I value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void append_float(std::string& out, double d) { append_shortest(out, d); }
// Kept apart from the double overload because the shortest digits depend on the type: 0.1f gives
// "0.1", but widened to double it would give "0.10000000149011612".
void append_float(std::string& out, float f) { append_shortest(out, f); }

// ---- Writer ----

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * open_.size(), ' ');
}

// An array's flags go from 1 to 3 at its first element, and from then on each element is preceded
// by a comma.
void Writer::before_value() {
  if (open_.empty() || !(open_.back() & 1)) return;  // top level, or an object member after its key
  if (open_.back() & 2) out_.push_back(',');
  open_.back() |= 2;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t i) {
  before_value();
  append_integer(out_, i);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  append_integer(out_, u);
}

void Writer::number(double d) {
  before_value();
  append_shortest(out_, d);
}

void Writer::number(float f) {
  before_value();
  append_shortest(out_, f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(0);
}

// Does for a member what before_value does for an element; the value that follows then adds no
// separator. Needs an open object, since it reads the top of the stack unchecked.
void Writer::key(std::string_view k) {
  if (open_.back() & 2) out_.push_back(',');
  open_.back() |= 2;
  if (style_ == Style::Pretty) newline_indent();
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
}

void Writer::end_object() {
  const bool filled = open_.back() & 2;
  // Popped before indenting, so the closing bracket lines up with the level that holds the
  // container.
  open_.pop_back();
  if (filled && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  // Must come before the push, so that the comma and the filled flag belong to the parent and not
  // to the new array.
  before_value();
  out_.push_back('[');
  open_.push_back(1);
}

void Writer::end_array() {
  const bool filled = open_.back() & 2;
  open_.pop_back();
  if (filled && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Repeated keys
// are all written, in member order.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.as_bool()); break;
    case Value::Kind::Int: integer(v.as_int()); break;
    case Value::Kind::Uint: unsigned_integer(v.as_uint()); break;
    case Value::Kind::Float: number(v.as_float()); break;
    case Value::Kind::String: string(v.as_string()); break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string write_value(const Value& value, Style style) {
  Writer w(style);
  w.value(value);
  return std::move(w).take();
}

}  // namespace shared::json

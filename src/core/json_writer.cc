#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_scan.h"

namespace vexl::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Which bytes need escaping: 0 = none, otherwise the short escape letter or
// 'u' for the \u00xx form.
constexpr auto kEscape = [] {
  struct Table {
    char v[256]{};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  t.v['\b'] = 'b';
  t.v['\f'] = 'f';
  t.v['\n'] = 'n';
  t.v['\r'] = 'r';
  t.v['\t'] = 't';
  t.v['"'] = '"';
  t.v['\\'] = '\\';
  return t;
}();

// The first byte in [p, end) that kEscape marks, or end. Text is mostly
// clean: it is checked eight bytes at a time, single bytes only inside a
// word that holds a marked one.
const char* first_to_escape(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (word_needs_escape(w)) break;
    p += 8;
  }
  if (p != end && end - p < 8) {
    // The short tail, padded with a clean byte, as one more word.
    uint64_t w = 0x6161616161616161ull;
    std::memcpy(&w, p, static_cast<size_t>(end - p));
    if (!word_needs_escape(w)) return end;
  }
  for (; p != end; ++p)
    if (kEscape.v[static_cast<uint8_t>(*p)]) return p;
  return end;
}

// Decimal text of every byte value followed by a comma, one word a value:
// the text in the low four bytes (padded), its length in the fifth. One
// load gives both, and one fixed-size copy writes any of them.
struct ByteTexts {
  uint64_t word[256];
  constexpr ByteTexts() : word{} {
    for (int v = 0; v < 256; ++v) {
      char text[4] = {};
      int n = 0;
      if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
      text[n++] = static_cast<char>('0' + v % 10);
      text[n++] = ',';
      uint64_t w = static_cast<uint64_t>(n) << 32;
      for (int i = 0; i < 4; ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * i);
      word[v] = w;
    }
  }
};
constexpr ByteTexts kByteTexts;

// Lays one byte's text at `p` (four bytes written, the comma included);
// returns the end of the text.
inline char* put_byte_text(char* p, uint8_t b) {
  const uint64_t w = kByteTexts.word[b];
  const uint32_t text = static_cast<uint32_t>(w);
  std::memcpy(p, &text, 4);
  return p + (w >> 32);
}

// Lays out the digits of a shortest scientific rendering by our rules.
// `sci` is what std::to_chars(..., scientific) produced: [-]d[.ddd]e(+|-)xx.
void layout_float(std::string& out, const char* sci, size_t len, int min_exp, int max_exp) {
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = *p == '-';
    ++p;
    while (p < end) exp = exp * 10 + (*p++ - '0');
    if (neg) exp = -exp;
  }
  // Strip trailing zeros the renderer never emits, except the lone "0".
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (exp >= min_exp && exp <= max_exp) {
    if (exp >= 0) {
      int int_len = exp + 1;
      for (int i = 0; i < int_len; ++i) out.push_back(i < nd ? digits[i] : '0');
      out.push_back('.');
      if (nd > int_len)
        out.append(digits + int_len, nd - int_len);
      else
        out.push_back('0');
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, nd);
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, r.ptr);
}

void newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * 2, ' ');
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  const char* const end = s.data() + s.size();
  const char* p = first_to_escape(s.data(), end);
  const size_t at = out.size();
  if (p == end) {
    // The usual case: one fill lays both quotation marks, one copy the text.
    out.append(s.size() + 2, '"');
    std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out.reserve(at + s.size() + 8);
  out.push_back('"');
  const char* run = s.data();
  while (p != end) {
    out.append(run, static_cast<size_t>(p - run));
    const uint8_t c = static_cast<uint8_t>(*p);
    const char e = kEscape.v[c];
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    } else {
      const char two[2] = {'\\', e};
      out.append(two, 2);
    }
    run = p + 1;
    p = first_to_escape(run, end);
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void write_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_byte_array(std::string& out, std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  const size_t at = out.size();
  // '[' plus at most four bytes a value; the last comma becomes ']'.
  out.resize(at + 1 + bytes.size() * 4);
  char* p = out.data() + at;
  *p++ = '[';
  const uint8_t* in = bytes.data();
  const uint8_t* const end = in + bytes.size();
  // Four at a time: the loads of a group do not wait on one another's
  // lengths, only the stores do.
  for (; end - in >= 4; in += 4) {
    p = put_byte_text(p, in[0]);
    p = put_byte_text(p, in[1]);
    p = put_byte_text(p, in[2]);
    p = put_byte_text(p, in[3]);
  }
  for (; in != end; ++in) p = put_byte_text(p, *in);
  p[-1] = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

void write_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_float(out, buf, static_cast<size_t>(r.ptr - buf), -5, 15);
}

void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_float(out, buf, static_cast<size_t>(r.ptr - buf), -6, 12);
}

void write_value(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::Null: out += "null"; break;
    case JsonValue::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case JsonValue::Type::U64: write_u64(out, v.as_u64()); break;
    case JsonValue::Type::I64: write_i64(out, v.as_i64()); break;
    case JsonValue::Type::F64: write_f64(out, v.as_f64()); break;
    case JsonValue::Type::String: write_string(out, v.as_string()); break;
    case JsonValue::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_string(const JsonValue& v) {
  std::string s;
  write_value(s, v);
  return s;
}

void write_value_pretty(std::string& out, const JsonValue& v, int indent) {
  if (v.is_array() && !v.as_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const JsonValue& e : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      newline_indent(out, indent + 1);
      write_value_pretty(out, e, indent + 1);
    }
    newline_indent(out, indent);
    out.push_back(']');
  } else if (v.is_object() && !v.as_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      newline_indent(out, indent + 1);
      write_string(out, k);
      out += ": ";
      write_value_pretty(out, e, indent + 1);
    }
    newline_indent(out, indent);
    out.push_back('}');
  } else {
    write_value(out, v);
  }
}

}  // namespace vexl::json

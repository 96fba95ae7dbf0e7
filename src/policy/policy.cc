// Policy::from_toml. toml++ parses the text and gives each key and value its
// source region (line and column in characters, end exclusive); this file
// turns those into byte ranges of the text, walks every table's keys in
// document order (toml++ keeps tables as sorted maps, so the order comes from
// the keys' source positions) and renders a refused document as the
// five-line frame:
//
//   TOML parse error at line L, column C
//   <gutter>|
//   L | <text of line L>
//   <gutter>|<C blanks><one caret per byte of the range on line L, >= 1>
//   <message>
//
// where <gutter> is one blank more than the digits of L.
#include "policy/policy.h"
#include "core/json_reader.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <span>
#include <sstream>
#include <utility>

#include "policy/toml_guard.h"
#include "policy/toml_private.h"

namespace vexl {

// The walk that looks for assertion traps stops where the parser stops
// nesting values, so it must not stop sooner.
static_assert(kTomlMaxNestedValues >= TOML_MAX_NESTED_VALUES);

namespace {

struct Span {
  size_t begin = 0, end = 0;
};

struct ReadError {
  Span span;
  std::string message;
};

template <class T>
using Read = Expected<T, ReadError>;
// Check reading reports at the rule's table, so its steps carry only text.
template <class T>
using CheckRead = Expected<T, std::string>;

using Entries = std::vector<std::pair<std::string_view, const toml::node*>>;

// ---------------------------------------------------------------------------
// Positions.

// Length of the valid UTF-8 sequence at s[i], 0 when malformed.
size_t utf8_seq_len(std::string_view s, size_t i) {
  char32_t cp;
  return utf8_decode_at(s, i, cp);
}

class SourceMap {
 public:
  explicit SourceMap(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  // toml++ positions: 1-based line, 1-based column in code points.
  size_t offset(const toml::source_position& p) const {
    if (p.line == 0) return 0;
    size_t line = std::min<size_t>(p.line, starts_.size()) - 1;
    size_t i = starts_[line];
    for (size_t col = 1; col < p.column && i < text_.size() && text_[i] != '\n'; ++col) {
      size_t n = utf8_seq_len(text_, i);
      i += n == 0 ? 1 : n;
    }
    return i;
  }

  Span span(const toml::node& n) const {
    const auto& r = n.source();
    if (r.begin.line == 0) return {};
    size_t b = offset(r.begin);
    size_t e = r.end.line == 0 ? b : offset(r.end);
    return {b, std::max(b, e)};
  }

  // The most characters of the offending line a frame shows, and how many
  // of them come before the error's column when the line is cut.
  static constexpr size_t kMaxShownLineChars = 160;
  static constexpr size_t kShownCharsBefore = 60;

  std::string frame(Span s, const std::string& message, size_t* line_out,
                    size_t* column_out) const {
    size_t b = std::min(s.begin, text_.size());
    size_t line = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), b) -
                                      starts_.begin());  // 1-based
    size_t ls = starts_[line - 1];
    size_t le = text_.find('\n', ls);
    if (le == std::string_view::npos) le = text_.size();
    std::string_view content = text_.substr(ls, le - ls);
    size_t column = 1;
    for (size_t i = ls; i < b;) {
      size_t n = utf8_seq_len(text_, i);
      i += n == 0 ? 1 : n;
      ++column;
    }
    size_t carets = std::min(std::max(s.end, b), le) - b;
    if (carets == 0) carets = 1;
    std::string lnum = std::to_string(line);
    std::string gutter(lnum.size() + 1, ' ');
    std::string out = "TOML parse error at line " + lnum + ", column " + std::to_string(column) +
                      "\n" + gutter + "|\n" + lnum + " | ";
    // A long line is shown as a window of it around the error, cut with an
    // ellipsis ("…", one column wide), so the message stays small whatever
    // the line's length; the header keeps the true line and column.
    size_t chars = 0;
    for (size_t i = 0; i < content.size(); ++chars) {
      size_t n = utf8_seq_len(content, i);
      i += n == 0 ? 1 : n;
    }
    size_t first = 0, last = chars;  // shown characters [first, last)
    if (chars > kMaxShownLineChars) {
      first = column - 1 > kShownCharsBefore ? column - 1 - kShownCharsBefore : 0;
      last = std::min(chars, first + kMaxShownLineChars);
    }
    size_t caret_column = column - first + (first > 0 ? 1 : 0);
    if (first > 0) out += "\xE2\x80\xA6";
    // The line is shown as text: bytes that are not UTF-8 (only possible on
    // the line of an encoding error) are shown as U+FFFD.
    size_t shown_end = content.size();
    for (size_t i = 0, k = 0; i < content.size(); ++k) {
      size_t n = utf8_seq_len(content, i);
      if (k == last) {
        shown_end = i;
        break;
      }
      if (k < first) {
        i += n == 0 ? 1 : n;
        continue;
      }
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(content.substr(i, n));
        i += n;
      }
    }
    if (last < chars) out += "\xE2\x80\xA6";
    // Carets stop where the shown text does.
    const size_t shown_after = ls + shown_end > b ? ls + shown_end - b : 1;
    carets = std::max<size_t>(1, std::min(carets, shown_after));
    out += "\n" + gutter + "|" + std::string(caret_column, ' ') + std::string(carets, '^') +
           "\n" + message + "\n";
    *line_out = line;
    *column_out = column;
    return out;
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

// Measures how deep the dotted keys and headers of a document nest tables,
// so that one that would nest them too deep for a recursive walk is refused
// before parsing. A key's depth is the dots of the table header it sits
// under plus the dots of its own line (a line with inline tables counts
// all its dots: an over-estimate, never an under-one). The number of keys
// is not limited: a long policy nests no deeper than a short one. Dots
// inside strings and comments do not count, and a dot between two digits
// is taken for a number (float, time) unless the digit run already held one.
Read<void> check_key_nesting(std::string_view s) {
  size_t header_dots = 0;  // of the last table header
  size_t line_dots = 0;
  bool in_header = false;     // the current line is a table header
  bool line_start = true;     // nothing but blanks seen on this line yet
  bool run_has_dot = false;   // inside a run of digits and dots
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') {
      if (in_header) header_dots = line_dots;
      in_header = false;
      line_dots = 0;
      line_start = true;
      run_has_dot = false;
      continue;
    }
    if (line_start && c == '[') in_header = true;
    if (c != ' ' && c != '\t' && c != '\r') line_start = false;
    if (c == '#') {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      run_has_dot = false;
      continue;
    }
    if (c == '"' || c == '\'') {
      bool multi = s.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "\'\'\'");
      size_t j = i + (multi ? 3 : 1);
      while (j < s.size()) {
        if (c == '"' && s[j] == '\\') {
          j += 2;
          continue;
        }
        if (s[j] == c && (!multi || s.substr(j, 3) == s.substr(i, 3))) break;
        if (!multi && s[j] == '\n') break;
        ++j;
      }
      // A multi-line closing delimiter may be followed by up to two more quotes.
      i = j + (multi ? 2 : 0);
      while (multi && i + 1 < s.size() && s[i + 1] == c) ++i;
      // An unterminated single-line string stops at its newline, which
      // still ends the line.
      if (!multi && i < s.size() && s[i] == '\n') --i;
      run_has_dot = false;
      continue;
    }
    if (c == '.') {
      bool numeric = i > 0 && i + 1 < s.size() && is_digit(s[i - 1]) && is_digit(s[i + 1]);
      if (!numeric || run_has_dot) {
        ++line_dots;
        if ((in_header ? 0 : header_dots) + line_dots > kMaxPolicyKeyDots)
          return unexpected(ReadError{{i, i + 1},
                                      "document nests keys too deep: more than " +
                                          std::to_string(kMaxPolicyKeyDots) +
                                          " dotted key segments"});
      }
      run_has_dot = numeric || run_has_dot;
      continue;
    }
    if (!is_digit(c)) run_has_dot = false;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Naming found values.


// A finite float in plain decimal (never exponent) form with a decimal point.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: {
      return "string " + debug_quote(n.as_string()->get());
    }
    case toml::node_type::integer:
      return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(n.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array:
      return "sequence";
    default:  // tables, inline tables and date-time values
      return "map";
  }
}

bool is_date_time(const toml::node& n) {
  return n.is_date() || n.is_time() || n.is_date_time();
}


Entries ordered(const toml::table& t) {
  Entries e;
  std::vector<std::pair<toml::source_position, size_t>> pos;
  for (auto&& [k, v] : t) {
    pos.push_back({k.source().begin, e.size()});
    e.push_back({k.str(), &v});
  }
  std::vector<size_t> idx(e.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const auto& pa = pos[a].first;
    const auto& pb = pos[b].first;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Entries out;
  out.reserve(e.size());
  for (size_t i : idx) out.push_back(e[i]);
  return out;
}

// ---------------------------------------------------------------------------
// Values.

CheckRead<std::string> read_string(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  return unexpected("invalid type: " + found(n) + ", expected a string");
}

enum class EnumFlavor { Label, Mode, Operator };

// A name given as a string, or in toml's enumeration notation as a table of
// one key naming the value, with an empty table as that key's value.
CheckRead<uint8_t> read_enum(const toml::node& n, std::span<const std::string_view> names,
                             EnumFlavor flavor) {
  auto lookup = [&](std::string_view text) -> CheckRead<uint8_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return static_cast<uint8_t>(i);
    return unexpected("unknown variant `" + std::string(text) + "`, expected " + json::one_of_list(names));
  };
  if (auto s = n.as_string()) return lookup(s->get());
  if (is_date_time(n)) return unexpected(std::string("wanted exactly 1 element, found 0 elements"));
  if (auto t = n.as_table()) {
    if (t->empty()) return unexpected(std::string("wanted exactly 1 element, found 0 elements"));
    if (t->size() > 1)
      return unexpected(std::string("wanted exactly 1 element, more than 1 element"));
    for (auto&& [k, v] : *t) {
      auto code = lookup(k.str());
      if (!code) return code;
      auto inner = v.as_table();
      if (!inner || !inner->empty())
        return unexpected("invalid type: " + found(v) + ", expected unit");
      return code;
    }
  }
  if (flavor == EnumFlavor::Operator)
    return unexpected("invalid type: " + found(n) + ", expected string or map");
  return unexpected(std::string("wanted string or table"));
}

JsonValue to_json(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return JsonValue(n.as_string()->get());
    case toml::node_type::integer:
      return JsonValue(static_cast<int64_t>(n.as_integer()->get()));
    case toml::node_type::floating_point: {
      double d = n.as_floating_point()->get();
      return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr);
    }
    case toml::node_type::boolean:
      return JsonValue(n.as_boolean()->get());
    case toml::node_type::array: {
      JsonValue::Array a;
      for (const auto& e : *n.as_array()) a.push_back(to_json(e));
      return JsonValue(std::move(a));
    }
    case toml::node_type::table: {
      std::vector<JsonObject::Member> m;
      for (auto&& [k, v] : *n.as_table()) m.emplace_back(std::string(k.str()), to_json(v));
      return JsonValue(JsonObject::from_members(std::move(m)));
    }
    default: {
      // Date and time values have no JSON form of their own: their TOML
      // text (RFC 3339) is kept as a string.
      std::ostringstream os;
      if (auto d = n.as_date()) os << d->get();
      if (auto t = n.as_time()) os << t->get();
      if (auto dt = n.as_date_time()) os << dt->get();
      return JsonValue(os.str());
    }
  }
}

// ---------------------------------------------------------------------------
// Checks.

CheckRead<double> read_f64(const toml::node& n) {
  if (auto i = n.as_integer()) return static_cast<double>(i->get());
  if (auto f = n.as_floating_point()) return f->get();
  return unexpected("invalid type: " + found(n) + ", expected f64");
}
CheckRead<uint64_t> read_u64(const toml::node& n) {
  auto i = n.as_integer();
  if (!i) return unexpected("invalid type: " + found(n) + ", expected u64");
  if (i->get() < 0) return unexpected("invalid value: " + found(n) + ", expected u64");
  return static_cast<uint64_t>(i->get());
}
CheckRead<uint32_t> read_u32(const toml::node& n) {
  auto i = n.as_integer();
  if (!i) return unexpected("invalid type: " + found(n) + ", expected u32");
  if (i->get() < 0 || i->get() > 0xFFFFFFFFll)
    return unexpected("invalid value: " + found(n) + ", expected u32");
  return static_cast<uint32_t>(i->get());
}
CheckRead<std::vector<std::string>> read_string_list(const toml::node& n) {
  auto a = n.as_array();
  if (!a) return unexpected("invalid type: " + found(n) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : *a) {
    auto s = read_string(e);
    if (!s) return unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

CheckRead<PolicyCheck> read_check(const Entries& entries, size_t depth);

CheckRead<std::vector<PolicyCheck>> read_check_list(const toml::node& n, size_t depth) {
  auto a = n.as_array();
  if (!a) return unexpected("invalid type: " + found(n) + ", expected a sequence");
  std::vector<PolicyCheck> out;
  for (const auto& e : *a) {
    if (is_date_time(e)) return unexpected(std::string("missing field `type`"));
    auto t = e.as_table();
    if (!t)
      return unexpected("invalid type: " + found(e) +
                        ", expected internally tagged enum PolicyCheck");
    if (depth + 1 >= kMaxPolicyCheckDepth)
      return unexpected("checks nested more than " + std::to_string(kMaxPolicyCheckDepth) +
                        " levels deep");
    auto c = read_check(ordered(*t), depth + 1);
    if (!c) return unexpected(std::move(c).error());
    out.push_back(std::move(*c));
  }
  return out;
}

// The keys of each kind in declaration order (a row ends at its first empty
// text); missing keys are reported in this order after the walk.
constexpr std::string_view kKindKeys[][3] = {
    {"max_risk"},        {"max_cents"},        {"capability"},
    {},                  {"max_per_second"},   {"scope"},
    {"field", "operator", "value"},            {"signal", "max_value"},
    {"allowed_regimes"}, {"max_open"},         {"rules"},
    {"rules"}};
static_assert(std::size(kKindKeys) == std::variant_size_v<PolicyCheck::Variant>);

std::span<const std::string_view> kind_keys(size_t kind) {
  const auto& row = kKindKeys[kind];
  return {row, static_cast<size_t>(std::find(std::begin(row), std::end(row), "") - std::begin(row))};
}

// Parameters of any kind, filled by the walk; each kind takes its own.
struct CheckParams {
  std::optional<double> f64;           // max_risk, max_value
  std::optional<uint64_t> u64;         // max_cents, max_per_second
  std::optional<uint32_t> u32;         // max_open
  std::optional<std::string> text;     // capability, scope, signal
  std::optional<std::string> field;
  std::optional<PredicateOp> op;
  std::optional<JsonValue> value;
  std::optional<std::vector<std::string>> regimes;
  std::optional<std::vector<PolicyCheck>> rules;
};

CheckRead<void> read_param(std::string_view key, const toml::node& n, size_t depth,
                           CheckParams& p) {
  auto fail = [](std::string m) -> CheckRead<void> { return unexpected(std::move(m)); };
  if (key == "max_risk" || key == "max_value") {
    auto v = read_f64(n);
    if (!v) return fail(std::move(v).error());
    p.f64 = *v;
  } else if (key == "max_cents" || key == "max_per_second") {
    auto v = read_u64(n);
    if (!v) return fail(std::move(v).error());
    p.u64 = *v;
  } else if (key == "max_open") {
    auto v = read_u32(n);
    if (!v) return fail(std::move(v).error());
    p.u32 = *v;
  } else if (key == "capability" || key == "scope" || key == "signal") {
    auto v = read_string(n);
    if (!v) return fail(std::move(v).error());
    p.text = std::move(*v);
  } else if (key == "field") {
    auto v = read_string(n);
    if (!v) return fail(std::move(v).error());
    p.field = std::move(*v);
  } else if (key == "operator") {
    auto v = read_enum(n, predicate_op_names(), EnumFlavor::Operator);
    if (!v) return fail(std::move(v).error());
    p.op = static_cast<PredicateOp>(*v);
  } else if (key == "value") {
    p.value = to_json(n);
  } else if (key == "allowed_regimes") {
    auto v = read_string_list(n);
    if (!v) return fail(std::move(v).error());
    p.regimes = std::move(*v);
  } else if (key == "rules") {
    auto v = read_check_list(n, depth);
    if (!v) return fail(std::move(v).error());
    p.rules = std::move(*v);
  }
  return {};
}

CheckRead<PolicyCheck> read_check(const Entries& entries, size_t depth) {
  const toml::node* type = nullptr;
  for (const auto& [k, v] : entries)
    if (k == "type") type = v;
  if (!type) return unexpected(std::string("missing field `type`"));
  auto ts = type->as_string();
  if (!ts) return unexpected("invalid type: " + found(*type) + ", expected variant identifier");
  const auto kinds = PolicyCheck::kind_names();
  size_t kind = kinds.size();
  for (size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] == ts->get()) kind = i;
  if (kind == kinds.size())
    return unexpected("unknown variant `" + ts->get() + "`, expected " + json::one_of_list(kinds));

  const auto keys = kind_keys(kind);
  CheckParams p;
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [k, v] : entries) {
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it == keys.end()) continue;  // keys the kind does not use are ignored
    seen[static_cast<size_t>(it - keys.begin())] = true;
    auto r = read_param(k, *v, depth, p);
    if (!r) return unexpected(std::move(r).error());
  }
  for (size_t i = 0; i < keys.size(); ++i)
    if (!seen[i]) return unexpected("missing field `" + std::string(keys[i]) + "`");

  using C = PolicyCheck;
  switch (kind) {
    case 0: return PolicyCheck(C::RiskCap{*p.f64});
    case 1: return PolicyCheck(C::BudgetCap{*p.u64});
    case 2: return PolicyCheck(C::BlockCapability{std::move(*p.text)});
    case 3: return PolicyCheck(C::NoSideEffects{});
    case 4: return PolicyCheck(C::RateLimit{*p.u64});
    case 5: return PolicyCheck(C::BlockScope{std::move(*p.text)});
    case 6: return PolicyCheck(C::FieldPredicate{std::move(*p.field), *p.op, std::move(*p.value)});
    case 7: return PolicyCheck(C::KillSwitch{std::move(*p.text), *p.f64});
    case 8: return PolicyCheck(C::RegimeGate{std::move(*p.regimes)});
    case 9: return PolicyCheck(C::PositionLimit{*p.u32});
    case 10: return PolicyCheck(C::AnyOf{std::move(*p.rules)});
    default: return PolicyCheck(C::AllOf{std::move(*p.rules)});
  }
}

// ---------------------------------------------------------------------------
// Document.

class DocumentReader {
 public:
  explicit DocumentReader(const SourceMap& map) : map_(map) {}

  Read<Policy> read(const toml::table& root) {
    Policy policy;
    bool have_meta = false, have_rules = false;
    for (const auto& [k, v] : ordered(root)) {
      if (k == "meta") {
        VEXL_TRY(read_meta(*v, policy));
        have_meta = true;
      } else if (k == "rules") {
        VEXL_TRY(read_rules(*v, policy.rules));
        have_rules = true;
      }
    }
    if (!have_meta) return unexpected(ReadError{Span{}, "missing field `meta`"});
    if (!have_rules) return unexpected(ReadError{Span{}, "missing field `rules`"});
    return policy;
  }

 private:
  template <class T = void>
  Read<T> fail_at(const toml::node& n, std::string message) {
    return unexpected(ReadError{map_.span(n), std::move(message)});
  }
  Read<void> fail(Span s, std::string message) {
    return unexpected(ReadError{s, std::move(message)});
  }
  Read<void> string_at(const toml::node& n, std::string& out) {
    auto s = read_string(n);
    if (!s) return fail_at(n, std::move(s).error());
    out = std::move(*s);
    return {};
  }

  Read<void> read_meta(const toml::node& n, Policy& policy) {
    if (auto a = n.as_array()) {
      std::string* fields[] = {&policy.id, &policy.version, &policy.description};
      size_t i = 0;
      for (const auto& e : *a) {
        if (i == 3) break;
        VEXL_TRY(string_at(e, *fields[i]));
        ++i;
      }
      if (i < 3)
        return fail_at(n, "invalid length " + std::to_string(i) +
                              ", expected struct PolicyMeta with 3 elements");
      return {};
    }
    if (is_date_time(n)) return fail_at(n, "missing field `id`");
    auto t = n.as_table();
    if (!t) return fail_at(n, "invalid type: " + found(n) + ", expected struct PolicyMeta");
    bool id = false, version = false, description = false;
    for (const auto& [k, v] : ordered(*t)) {
      if (k == "id") {
        VEXL_TRY(string_at(*v, policy.id));
        id = true;
      } else if (k == "version") {
        VEXL_TRY(string_at(*v, policy.version));
        version = true;
      } else if (k == "description") {
        VEXL_TRY(string_at(*v, policy.description));
        description = true;
      }
    }
    if (!id) return fail_at(n, "missing field `id`");
    if (!version) return fail_at(n, "missing field `version`");
    if (!description) return fail_at(n, "missing field `description`");
    return {};
  }

  Read<void> read_rules(const toml::node& n, std::vector<PolicyRule>& rules) {
    auto a = n.as_array();
    if (!a) return fail_at(n, "invalid type: " + found(n) + ", expected a sequence");
    for (const auto& e : *a) {
      VEXL_ASSIGN_OR_RETURN(PolicyRule rule, read_rule(e));
      rules.push_back(std::move(rule));
    }
    return {};
  }

  Read<PolicyRule> read_rule(const toml::node& n) {
    if (is_date_time(n)) return fail_at<PolicyRule>(n, "missing field `name`");
    auto t = n.as_table();
    if (!t)
      return fail_at<PolicyRule>(n,
                                 "invalid type: " + found(n) + ", expected struct PolicyRuleToml");
    std::optional<std::string> name, message;
    std::optional<DecisionLabel> label;
    std::optional<std::vector<OperatingMode>> modes;
    Entries rest;
    for (const auto& [k, v] : ordered(*t)) {
      if (k == "name" || k == "message") {
        auto s = read_string(*v);
        if (!s) return fail_at<PolicyRule>(*v, std::move(s).error());
        (k == "name" ? name : message) = std::move(*s);
      } else if (k == "on_violation") {
        auto code = read_enum(*v, enum_names<DecisionLabel>().json, EnumFlavor::Label);
        if (!code) return fail_at<PolicyRule>(*v, std::move(code).error());
        label = static_cast<DecisionLabel>(*code);
      } else if (k == "modes") {
        auto arr = v->as_array();
        if (!arr)
          return fail_at<PolicyRule>(*v, "invalid type: " + found(*v) + ", expected a sequence");
        modes.emplace();
        for (const auto& e : *arr) {
          auto code = read_enum(e, operating_mode_names(), EnumFlavor::Mode);
          if (!code) return fail_at<PolicyRule>(e, std::move(code).error());
          modes->push_back(static_cast<OperatingMode>(*code));
        }
      } else {
        rest.push_back({k, v});
      }
    }
    if (!name) return fail_at<PolicyRule>(n, "missing field `name`");
    if (!label) return fail_at<PolicyRule>(n, "missing field `on_violation`");
    if (!message) return fail_at<PolicyRule>(n, "missing field `message`");
    auto check = read_check(rest, 0);
    if (!check) return fail_at<PolicyRule>(n, std::move(check).error());
    return PolicyRule{std::move(*name), std::move(*message), *label, std::move(modes),
                      std::move(*check)};
  }

  const SourceMap& map_;
};

// Puts back the code points the parser was given stand-ins for, in every
// string and key of the parsed document; a renamed key keeps its node and its
// source position.
void restore_stand_ins(toml::node& n, const TomlStandIns& stand_ins) {
  if (auto s = n.as_string()) {
    stand_ins.restore(s->get());
  } else if (auto a = n.as_array()) {
    for (auto& e : *a) restore_stand_ins(e, stand_ins);
  } else if (auto t = n.as_table()) {
    std::vector<toml::key> renamed;
    for (auto&& [k, v] : *t) {
      restore_stand_ins(v, stand_ins);
      if (stand_ins.holds_stand_in(k.str())) renamed.push_back(k);
    }
    for (const auto& k : renamed) {
      std::string name(k.str());
      stand_ins.restore(name);
      auto it = t->find(k.str());
      it->second.visit([&](auto& v) { t->insert(toml::key(name, k.source()), std::move(v)); });
      t->erase(it);
    }
  }
}

}  // namespace

Expected<Policy, PolicyDocumentError> Policy::from_toml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  SourceMap map(text);
  auto refuse = [&](const ReadError& e) -> Expected<Policy, PolicyDocumentError> {
    PolicyDocumentError out;
    out.begin = e.span.begin;
    out.end = e.span.end;
    out.message = e.message;
    out.display = map.frame(e.span, e.message, &out.line, &out.column);
    return unexpected(std::move(out));
  };

  if (size_t bad = first_invalid_utf8(text); bad != std::string_view::npos)
    return refuse({{bad, bad + 1}, "invalid UTF-8 sequence"});
  if (auto nesting = check_key_nesting(text); !nesting) return refuse(nesting.error());
  // The parser is handed nothing it cannot take (see toml_guard.h).
  if (auto trap = find_toml_assertion_trap(text))
    return refuse({{trap->offset, trap->offset + 1}, std::move(trap->message)});
  auto stand_ins = TomlStandIns::make(text);
  if (!stand_ins) {
    const auto& e = stand_ins.error();
    return refuse({{e.offset, e.offset + 1}, e.message});
  }

  toml::parse_result parsed = toml::parse(stand_ins->text(text));
  if (!parsed) {
    const auto& e = parsed.error();
    size_t b = map.offset(e.source().begin);
    std::string message(e.description());
    stand_ins->restore_message(message);
    return refuse({{b, b + 1}, std::move(message)});
  }
  if (!stand_ins->empty()) restore_stand_ins(parsed.table(), *stand_ins);
  DocumentReader reader(map);
  auto policy = reader.read(parsed.table());
  if (!policy) return refuse(policy.error());
  return std::move(*policy);
}

}  // namespace vexl

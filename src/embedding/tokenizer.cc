// Our reader of "tokenizer.json". The pipeline, per text:
//   1. split the raw text on added (special) tokens, matched verbatim,
//      leftmost and longest first; each match becomes its own id;
//   2. every other piece: normalizer, then pre-tokenizer (pieces of words),
//      then the WordPiece model (ids);
//   3. truncate the ids on the right so that, with the post-processor's
//      special tokens, at most max_length remain;
//   4. the post-processor's template wraps them in special tokens.
// Character classes and lowercase mappings come from generated tables that
// agree with the reference tokenizer code point by code point; canonical
// decomposition (accent stripping, NF* normalizers) comes from utf8proc.
#include "embedding/tokenizer.h"

#include <oniguruma.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/json_reader.h"
#include "core/text.h"
#include "embedding/tokenizer_tables.h"

namespace vexl {
namespace {

namespace tt = tokenizer_tables;

using U32 = std::u32string;

EmbeddingError tok_error(std::string msg) { return EmbeddingError::tokenizer(std::move(msg)); }

// ---------------------------------------------------------------- UTF-8

// The caller has checked validity.
U32 decode_utf8(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  char32_t c = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_decode_at(s, i, c);
    i += n == 0 ? 1 : n;
    out.push_back(c);
  }
  return out;
}

std::string encode_utf8(const U32& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// ---------------------------------------------------------------- classes

uint16_t class_bits(char32_t c) {
  size_t lo = 0, hi = tt::kClassRangeCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const auto& r = tt::kClassRanges[mid];
    if (c < r.first)
      hi = mid;
    else if (c > r.last)
      lo = mid + 1;
    else
      return r.bits;
  }
  return 0;
}

bool has(char32_t c, uint16_t bit) { return (class_bits(c) & bit) != 0; }

void append_lower(U32& out, char32_t c) {
  const tt::LowerEntry* begin = tt::kLowercase;
  const tt::LowerEntry* end = tt::kLowercase + tt::kLowercaseCount;
  auto it = std::lower_bound(begin, end, c,
                             [](const tt::LowerEntry& e, char32_t v) { return e.cp < v; });
  if (it == end || it->cp != c) {
    out.push_back(c);
    return;
  }
  for (char32_t t : it->to)
    if (t != 0) out.push_back(t);
}

U32 utf8proc_normalize_run(const U32& s, int options) {
  if (s.empty()) return s;
  std::string in = encode_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                   static_cast<utf8proc_ssize_t>(in.size()), &out,
                   static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  // Our input is valid UTF-8 of scalar values, so utf8proc cannot refuse it
  // (it only refuses invalid input or runs out of memory).
  if (n < 0) {
    std::free(out);
    return s;
  }
  U32 r = decode_utf8(std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)));
  std::free(out);
  return r;
}

// utf8proc over our code points. Characters that the reference cannot
// decompose in the requested form (it knows an older Unicode) are kept as
// they are: they are starters (combining class 0), so normalising the runs
// between them separately changes nothing else.
U32 utf8proc_normalize(const U32& s, int options) {
  const uint16_t keep = (options & UTF8PROC_COMPAT) ? tt::kNoCompat : tt::kNoCanon;
  U32 out, run;
  for (char32_t c : s) {
    if (has(c, keep)) {
      out += utf8proc_normalize_run(run, options);
      run.clear();
      out.push_back(c);
    } else {
      run.push_back(c);
    }
  }
  out += utf8proc_normalize_run(run, options);
  return out;
}

// ---------------------------------------------------------------- JSON helpers

EmbedResult<const JsonValue*> member(const JsonValue& o, std::string_view key,
                                     std::string_view where) {
  const JsonValue* v = o.get(key);
  if (v == nullptr)
    return unexpected(tok_error(std::string(where) + ": missing field `" + std::string(key) + "`"));
  return v;
}

EmbedResult<std::string> string_field(const JsonValue& o, std::string_view key,
                                      std::string_view where) {
  VEXL_ASSIGN_OR_RETURN(const JsonValue* v, member(o, key, where));
  if (!v->is_string())
    return unexpected(
        tok_error(std::string(where) + ": field `" + std::string(key) + "` is not a string"));
  return v->as_string();
}

// An optional boolean: absent or null gives `dflt`.
EmbedResult<std::optional<bool>> opt_bool(const JsonValue& o, std::string_view key,
                                          std::string_view where, std::optional<bool> dflt) {
  const JsonValue* v = o.get(key);
  if (v == nullptr || v->is_null()) return dflt;
  if (!v->is_bool())
    return unexpected(
        tok_error(std::string(where) + ": field `" + std::string(key) + "` is not a boolean"));
  return std::optional<bool>(v->as_bool());
}

EmbedResult<uint64_t> u64_field(const JsonValue& v, std::string_view where, uint64_t max) {
  if (v.type() != JsonValue::Type::U64 || v.as_u64() > max)
    return unexpected(tok_error(std::string(where) + ": not an integer in 0.." +
                                std::to_string(max)));
  return v.as_u64();
}

EmbedResult<std::string> type_of(const JsonValue& v, std::string_view where) {
  if (!v.is_object()) return unexpected(tok_error(std::string(where) + ": not an object"));
  return string_field(v, "type", where);
}

// ---------------------------------------------------------------- regex

struct RegexDeleter {
  void operator()(OnigRegexType* r) const { onig_free(r); }
};

EmbedResult<std::shared_ptr<OnigRegexType>> compile_regex(const std::string& pattern) {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    return unexpected(tok_error("invalid regex pattern " + debug_quote(pattern) + ": " +
                                reinterpret_cast<const char*>(buf)));
  }
  return std::shared_ptr<OnigRegexType>(re, RegexDeleter{});
}

// ---------------------------------------------------------------- normalizers

struct BertNorm {
  bool clean_text, chinese, strip_accents, lowercase;
};
struct Lower {};
struct StripAccents {};
struct UnicodeNorm {
  int options;
};
struct StripWs {
  bool left, right;
};
struct NormSeq;
using Normalizer = std::variant<BertNorm, Lower, StripAccents, UnicodeNorm, StripWs,
                                std::shared_ptr<NormSeq>>;
struct NormSeq {
  std::vector<Normalizer> items;
};

U32 strip_marks_nfd(const U32& s) {
  U32 d = utf8proc_normalize(s, UTF8PROC_DECOMPOSE);
  U32 out;
  out.reserve(d.size());
  for (char32_t c : d)
    if (!has(c, tt::kMark)) out.push_back(c);
  return out;
}

U32 lowercase(const U32& s) {
  U32 out;
  out.reserve(s.size());
  for (char32_t c : s) append_lower(out, c);
  return out;
}

U32 apply(const Normalizer& n, U32 s) {
  if (auto* b = std::get_if<BertNorm>(&n)) {
    if (b->clean_text) {
      U32 out;
      out.reserve(s.size());
      for (char32_t c : s) {
        uint16_t bits = class_bits(c);
        if (bits & tt::kControl) continue;
        out.push_back((bits & tt::kBertSpace) ? U' ' : c);
      }
      s = std::move(out);
    }
    if (b->chinese) {
      U32 out;
      out.reserve(s.size());
      for (char32_t c : s) {
        if (has(c, tt::kCjk)) {
          out.push_back(U' ');
          out.push_back(c);
          out.push_back(U' ');
        } else {
          out.push_back(c);
        }
      }
      s = std::move(out);
    }
    if (b->strip_accents) s = strip_marks_nfd(s);
    if (b->lowercase) s = lowercase(s);
    return s;
  }
  if (std::holds_alternative<Lower>(n)) return lowercase(s);
  if (std::holds_alternative<StripAccents>(n)) {
    // Unlike the BERT normalizer this neither decomposes first nor keeps
    // spacing and enclosing marks: the reference behaves so.
    U32 out;
    for (char32_t c : s)
      if (!has(c, tt::kCombining)) out.push_back(c);
    return out;
  }
  if (auto* u = std::get_if<UnicodeNorm>(&n)) return utf8proc_normalize(s, u->options);
  if (auto* w = std::get_if<StripWs>(&n)) {
    size_t a = 0, z = s.size();
    if (w->left)
      while (a < z && has(s[a], tt::kSpace)) ++a;
    if (w->right)
      while (z > a && has(s[z - 1], tt::kSpace)) --z;
    return s.substr(a, z - a);
  }
  for (const auto& item : std::get<std::shared_ptr<NormSeq>>(n)->items) s = apply(item, std::move(s));
  return s;
}

EmbedResult<Normalizer> parse_normalizer(const JsonValue& v, int depth) {
  if (depth > 8) return unexpected(tok_error("normalizer: sequences nested too deeply"));
  VEXL_ASSIGN_OR_RETURN(std::string type, type_of(v, "normalizer"));
  if (type == "BertNormalizer") {
    const char* w = "normalizer BertNormalizer";
    VEXL_ASSIGN_OR_RETURN(auto clean, opt_bool(v, "clean_text", w, true));
    VEXL_ASSIGN_OR_RETURN(auto chinese, opt_bool(v, "handle_chinese_chars", w, true));
    VEXL_ASSIGN_OR_RETURN(auto lower, opt_bool(v, "lowercase", w, true));
    VEXL_ASSIGN_OR_RETURN(auto strip, opt_bool(v, "strip_accents", w, std::nullopt));
    // Accents are stripped when asked, and by default whenever lowercasing.
    return Normalizer(BertNorm{*clean, *chinese, strip.value_or(*lower), *lower});
  }
  if (type == "Lowercase") return Normalizer(Lower{});
  if (type == "StripAccents") return Normalizer(StripAccents{});
  if (type == "NFD") return Normalizer(UnicodeNorm{UTF8PROC_DECOMPOSE});
  if (type == "NFC") return Normalizer(UnicodeNorm{UTF8PROC_COMPOSE});
  if (type == "NFKD") return Normalizer(UnicodeNorm{UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT});
  if (type == "NFKC") return Normalizer(UnicodeNorm{UTF8PROC_COMPOSE | UTF8PROC_COMPAT});
  if (type == "Strip") {
    VEXL_ASSIGN_OR_RETURN(auto l, opt_bool(v, "strip_left", "normalizer Strip", true));
    VEXL_ASSIGN_OR_RETURN(auto r, opt_bool(v, "strip_right", "normalizer Strip", true));
    return Normalizer(StripWs{*l, *r});
  }
  if (type == "Sequence") {
    VEXL_ASSIGN_OR_RETURN(const JsonValue* items, member(v, "normalizers", "normalizer Sequence"));
    if (!items->is_array())
      return unexpected(tok_error("normalizer Sequence: `normalizers` is not an array"));
    auto seq = std::make_shared<NormSeq>();
    for (const auto& item : items->as_array()) {
      VEXL_ASSIGN_OR_RETURN(Normalizer n, parse_normalizer(item, depth + 1));
      seq->items.push_back(std::move(n));
    }
    return Normalizer(std::move(seq));
  }
  return unexpected(tok_error("unsupported normalizer type `" + type + "`"));
}

// ---------------------------------------------------------------- pre-tokenizers

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct Span {
  size_t begin, end;  // code point offsets
  bool match;
};

// Cuts `s` into pieces around the matched spans, as `behavior` says.
void split_by(const U32& s, std::vector<Span> spans, Behavior behavior, bool invert,
              std::vector<U32>& out) {
  if (invert)
    for (auto& sp : spans) sp.match = !sp.match;
  if (behavior == Behavior::Contiguous) {
    std::vector<Span> merged;
    for (const auto& sp : spans) {
      if (!merged.empty() && merged.back().match && sp.match)
        merged.back().end = sp.end;
      else
        merged.push_back(sp);
    }
    spans = std::move(merged);
    behavior = Behavior::Isolated;
  }
  // The merging rules follow the reference exactly: a match joins its
  // neighbour only when that neighbour is not itself a match, so in a run
  // of matches only the one next to text merges and the others stay alone.
  std::vector<Span> pieces;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& sp : spans)
        if (!sp.match) pieces.push_back(sp);
      break;
    case Behavior::Isolated:
    case Behavior::Contiguous:
      pieces = spans;
      break;
    case Behavior::MergedWithPrevious: {
      bool prev_match = false;
      for (const auto& sp : spans) {
        if (sp.match && !prev_match && !pieces.empty())
          pieces.back().end = sp.end;
        else
          pieces.push_back(sp);
        prev_match = sp.match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool next_match = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !next_match && !pieces.empty())
          pieces.back().begin = it->begin;
        else
          pieces.push_back(*it);
        next_match = it->match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
  }
  for (const auto& p : pieces)
    if (p.end > p.begin) out.push_back(s.substr(p.begin, p.end - p.begin));
}

// Spans of `s` where `pred` holds for single characters, each its own match.
template <class Pred>
std::vector<Span> char_spans(const U32& s, Pred pred) {
  std::vector<Span> spans;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (pred(s[i])) {
      if (i > start) spans.push_back({start, i, false});
      spans.push_back({i, i + 1, true});
      start = i + 1;
    }
  }
  if (start < s.size()) spans.push_back({start, s.size(), false});
  return spans;
}

std::vector<Span> regex_spans(const U32& s, OnigRegexType* re) {
  std::string u8 = encode_utf8(s);
  // Byte offset -> code point offset.
  std::vector<size_t> cp_at(u8.size() + 1, 0);
  {
    size_t cp = 0;
    for (size_t i = 0; i < u8.size(); ++i) {
      if ((static_cast<unsigned char>(u8[i]) & 0xC0) != 0x80) cp_at[i] = cp++;
      else cp_at[i] = cp - 1;
    }
    cp_at[u8.size()] = cp;
  }
  const auto* str = reinterpret_cast<const OnigUChar*>(u8.data());
  const auto* end = str + u8.size();
  OnigRegion* region = onig_region_new();
  std::vector<Span> spans;
  size_t pos = 0, last = 0;
  while (pos <= u8.size()) {
    int r = onig_search(re, str, end, str + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    size_t mb = static_cast<size_t>(region->beg[0]);
    size_t me = static_cast<size_t>(region->end[0]);
    if (me == mb) {
      // Empty matches cut nothing; step over one character.
      pos = mb + 1;
      while (pos < u8.size() && (static_cast<unsigned char>(u8[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    if (mb > last) spans.push_back({cp_at[last], cp_at[mb], false});
    spans.push_back({cp_at[mb], cp_at[me], true});
    last = pos = me;
  }
  onig_region_free(region, 1);
  if (last < u8.size()) spans.push_back({cp_at[last], s.size(), false});
  return spans;
}

std::vector<Span> literal_spans(const U32& s, const U32& lit) {
  std::vector<Span> spans;
  size_t last = 0;
  if (!lit.empty()) {
    size_t pos = 0;
    while ((pos = s.find(lit, pos)) != U32::npos) {
      if (pos > last) spans.push_back({last, pos, false});
      spans.push_back({pos, pos + lit.size(), true});
      last = pos = pos + lit.size();
    }
  }
  if (last < s.size()) spans.push_back({last, s.size(), false});
  return spans;
}

struct BertPre {};
struct WsSplit {};
struct SplitPre {
  std::shared_ptr<OnigRegexType> regex;  // null: literal
  U32 literal;
  Behavior behavior;
  bool invert;
};
struct PunctPre {
  Behavior behavior;
};
struct PreSeq;
using PreTokenizer = std::variant<BertPre, WsSplit, SplitPre, PunctPre, std::shared_ptr<PreSeq>>;
struct PreSeq {
  std::vector<PreTokenizer> items;
};

void pre_tokenize(const PreTokenizer& p, std::vector<U32>& words) {
  std::vector<U32> out;
  for (const U32& w : words) {
    if (std::holds_alternative<BertPre>(p)) {
      std::vector<U32> tmp;
      split_by(w, char_spans(w, [](char32_t c) { return has(c, tt::kSpace); }),
               Behavior::Removed, false, tmp);
      for (const U32& t : tmp)
        split_by(t, char_spans(t, [](char32_t c) { return has(c, tt::kPunctuation); }),
                 Behavior::Isolated, false, out);
    } else if (std::holds_alternative<WsSplit>(p)) {
      split_by(w, char_spans(w, [](char32_t c) { return has(c, tt::kSpace); }),
               Behavior::Removed, false, out);
    } else if (auto* sp = std::get_if<SplitPre>(&p)) {
      split_by(w, sp->regex ? regex_spans(w, sp->regex.get()) : literal_spans(w, sp->literal),
               sp->behavior, sp->invert, out);
    } else if (auto* pp = std::get_if<PunctPre>(&p)) {
      split_by(w, char_spans(w, [](char32_t c) { return has(c, tt::kPunctuation); }),
               pp->behavior, false, out);
    } else {
      out.push_back(w);
    }
  }
  words = std::move(out);
  if (auto* seq = std::get_if<std::shared_ptr<PreSeq>>(&p))
    for (const auto& item : (*seq)->items) pre_tokenize(item, words);
}

EmbedResult<Behavior> parse_behavior(const JsonValue& v, std::string_view where) {
  VEXL_ASSIGN_OR_RETURN(std::string b, string_field(v, "behavior", where));
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  return unexpected(tok_error(std::string(where) + ": unknown behavior `" + b + "`"));
}

EmbedResult<PreTokenizer> parse_pre_tokenizer(const JsonValue& v, int depth) {
  if (depth > 8) return unexpected(tok_error("pre_tokenizer: sequences nested too deeply"));
  VEXL_ASSIGN_OR_RETURN(std::string type, type_of(v, "pre_tokenizer"));
  if (type == "BertPreTokenizer") return PreTokenizer(BertPre{});
  if (type == "WhitespaceSplit") return PreTokenizer(WsSplit{});
  if (type == "Whitespace") {
    VEXL_ASSIGN_OR_RETURN(auto re, compile_regex("\\w+|[^\\w\\s]+"));
    return PreTokenizer(SplitPre{std::move(re), {}, Behavior::Removed, true});
  }
  if (type == "Punctuation") {
    const JsonValue* b = v.get("behavior");
    Behavior behavior = Behavior::Isolated;
    if (b != nullptr) {
      VEXL_ASSIGN_OR_RETURN(behavior, parse_behavior(v, "pre_tokenizer Punctuation"));
    }
    return PreTokenizer(PunctPre{behavior});
  }
  if (type == "Split") {
    const char* w = "pre_tokenizer Split";
    VEXL_ASSIGN_OR_RETURN(const JsonValue* pat, member(v, "pattern", w));
    VEXL_ASSIGN_OR_RETURN(Behavior behavior, parse_behavior(v, w));
    VEXL_ASSIGN_OR_RETURN(auto invert, opt_bool(v, "invert", w, false));
    if (!pat->is_object() || pat->as_object().size() != 1)
      return unexpected(tok_error("pre_tokenizer Split: `pattern` is not {\"String\"|\"Regex\": ...}"));
    SplitPre sp{nullptr, {}, behavior, *invert};
    if (const JsonValue* s = pat->get("String"); s != nullptr && s->is_string()) {
      sp.literal = decode_utf8(s->as_string());
    } else if (const JsonValue* r = pat->get("Regex"); r != nullptr && r->is_string()) {
      VEXL_ASSIGN_OR_RETURN(sp.regex, compile_regex(r->as_string()));
    } else {
      return unexpected(tok_error("pre_tokenizer Split: `pattern` is not {\"String\"|\"Regex\": ...}"));
    }
    return PreTokenizer(std::move(sp));
  }
  if (type == "Sequence") {
    VEXL_ASSIGN_OR_RETURN(const JsonValue* items,
                          member(v, "pretokenizers", "pre_tokenizer Sequence"));
    if (!items->is_array())
      return unexpected(tok_error("pre_tokenizer Sequence: `pretokenizers` is not an array"));
    auto seq = std::make_shared<PreSeq>();
    for (const auto& item : items->as_array()) {
      VEXL_ASSIGN_OR_RETURN(PreTokenizer p, parse_pre_tokenizer(item, depth + 1));
      seq->items.push_back(std::move(p));
    }
    return PreTokenizer(std::move(seq));
  }
  return unexpected(tok_error("unsupported pre_tokenizer type `" + type + "`"));
}

// ---------------------------------------------------------------- template

struct TemplatePiece {
  bool is_sequence;
  std::vector<uint32_t> ids;  // special token ids (empty for the sequence)
  uint32_t type_id;
};

EmbedResult<std::vector<TemplatePiece>> parse_post_processor(const JsonValue& v) {
  VEXL_ASSIGN_OR_RETURN(std::string type, type_of(v, "post_processor"));
  std::vector<TemplatePiece> out;
  if (type == "BertProcessing") {
    auto pair_id = [&](std::string_view key) -> EmbedResult<uint32_t> {
      VEXL_ASSIGN_OR_RETURN(const JsonValue* p, member(v, key, "post_processor BertProcessing"));
      if (!p->is_array() || p->as_array().size() != 2 || !p->as_array()[0].is_string())
        return unexpected(tok_error("post_processor BertProcessing: `" + std::string(key) +
                                    "` is not [token, id]"));
      VEXL_ASSIGN_OR_RETURN(uint64_t id, u64_field(p->as_array()[1], "post_processor BertProcessing id",
                                                   UINT32_MAX));
      return static_cast<uint32_t>(id);
    };
    VEXL_ASSIGN_OR_RETURN(uint32_t cls, pair_id("cls"));
    VEXL_ASSIGN_OR_RETURN(uint32_t sep, pair_id("sep"));
    out.push_back({false, {cls}, 0});
    out.push_back({true, {}, 0});
    out.push_back({false, {sep}, 0});
    return out;
  }
  if (type != "TemplateProcessing")
    return unexpected(tok_error("unsupported post_processor type `" + type + "`"));
  const char* w = "post_processor TemplateProcessing";
  VEXL_ASSIGN_OR_RETURN(const JsonValue* single, member(v, "single", w));
  VEXL_ASSIGN_OR_RETURN(const JsonValue* specials, member(v, "special_tokens", w));
  if (!single->is_array() || !specials->is_object())
    return unexpected(tok_error(std::string(w) + ": malformed `single` or `special_tokens`"));
  bool seen_sequence = false;
  for (const auto& piece : single->as_array()) {
    if (!piece.is_object() || piece.as_object().size() != 1)
      return unexpected(tok_error(std::string(w) + ": malformed template piece"));
    const auto& [kind, body] = *piece.as_object().begin();
    if (!body.is_object())
      return unexpected(tok_error(std::string(w) + ": malformed template piece"));
    VEXL_ASSIGN_OR_RETURN(std::string id, string_field(body, "id", w));
    VEXL_ASSIGN_OR_RETURN(const JsonValue* tid, member(body, "type_id", w));
    VEXL_ASSIGN_OR_RETURN(uint64_t type_id, u64_field(*tid, "template type_id", UINT32_MAX));
    if (kind == "Sequence") {
      if (id != "A" || seen_sequence)
        return unexpected(tok_error(std::string(w) + ": the single template must hold sequence A once"));
      seen_sequence = true;
      out.push_back({true, {}, static_cast<uint32_t>(type_id)});
    } else if (kind == "SpecialToken") {
      const JsonValue* sp = specials->get(id);
      if (sp == nullptr)
        return unexpected(tok_error(std::string(w) + ": missing SpecialToken `" + id + "`"));
      VEXL_ASSIGN_OR_RETURN(const JsonValue* ids, member(*sp, "ids", w));
      if (!ids->is_array())
        return unexpected(tok_error(std::string(w) + ": `ids` of `" + id + "` is not an array"));
      TemplatePiece tp{false, {}, static_cast<uint32_t>(type_id)};
      for (const auto& x : ids->as_array()) {
        VEXL_ASSIGN_OR_RETURN(uint64_t n, u64_field(x, "special token id", UINT32_MAX));
        tp.ids.push_back(static_cast<uint32_t>(n));
      }
      out.push_back(std::move(tp));
    } else {
      return unexpected(tok_error(std::string(w) + ": unknown template piece `" + kind + "`"));
    }
  }
  if (!seen_sequence)
    return unexpected(tok_error(std::string(w) + ": the single template must hold sequence A once"));
  return out;
}

struct AddedToken {
  std::string content;
  uint32_t id;
};

}  // namespace

// ---------------------------------------------------------------- Impl

struct Tokenizer::Impl {
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  std::unordered_map<std::string, uint32_t> vocab;
  uint32_t unk_id = 0;
  std::string prefix;
  size_t max_input_chars = 100;
  std::vector<TemplatePiece> tmpl;  // empty: no post-processor
  size_t special_count = 0;
  std::vector<AddedToken> added;    // sorted longest first

  void word_piece(const U32& word, std::vector<uint32_t>& ids) const {
    if (word.size() > max_input_chars) {
      ids.push_back(unk_id);
      return;
    }
    size_t mark = ids.size();
    size_t start = 0;
    std::string piece;
    while (start < word.size()) {
      size_t end = word.size();
      bool found = false;
      while (start < end) {
        piece.clear();
        if (start > 0) piece = prefix;
        for (size_t i = start; i < end; ++i) append_utf8(piece, word[i]);
        auto it = vocab.find(piece);
        if (it != vocab.end()) {
          ids.push_back(it->second);
          found = true;
          break;
        }
        --end;
      }
      if (!found) {
        ids.resize(mark);
        ids.push_back(unk_id);
        return;
      }
      start = end;
    }
  }

  void encode_plain(std::string_view text, std::vector<uint32_t>& ids) const {
    U32 s = decode_utf8(text);
    if (normalizer) s = apply(*normalizer, std::move(s));
    std::vector<U32> words;
    words.push_back(std::move(s));
    if (pre_tokenizer) pre_tokenize(*pre_tokenizer, words);
    for (const U32& w : words)
      if (!w.empty()) word_piece(w, ids);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

EmbedResult<Tokenizer> Tokenizer::from_file(const std::string& path, Env& env) {
  auto text = env.read_file(path);
  if (!text.ok())
    return unexpected(tok_error("cannot read " + path + ": " + text.error().to_string()));
  return from_json(*text);
}

EmbedResult<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc.ok()) return unexpected(tok_error(doc.error().to_string()));
  const JsonValue& root = *doc;
  if (!root.is_object()) return unexpected(tok_error("tokenizer.json: the document is not an object"));
  auto impl = std::make_unique<Impl>();

  if (const JsonValue* n = root.get("normalizer"); n != nullptr && !n->is_null()) {
    VEXL_ASSIGN_OR_RETURN(Normalizer norm, parse_normalizer(*n, 0));
    impl->normalizer = std::move(norm);
  }
  if (const JsonValue* p = root.get("pre_tokenizer"); p != nullptr && !p->is_null()) {
    VEXL_ASSIGN_OR_RETURN(PreTokenizer pre, parse_pre_tokenizer(*p, 0));
    impl->pre_tokenizer = std::move(pre);
  }

  VEXL_ASSIGN_OR_RETURN(const JsonValue* model, member(root, "model", "tokenizer.json"));
  // Files written by older versions omit the model's "type".
  std::string mtype = "WordPiece";
  if (!model->is_object()) return unexpected(tok_error("model: not an object"));
  if (model->get("type") != nullptr) {
    VEXL_ASSIGN_OR_RETURN(mtype, string_field(*model, "type", "model"));
  }
  if (mtype != "WordPiece") return unexpected(tok_error("unsupported model type `" + mtype + "`"));
  const char* w = "model WordPiece";
  VEXL_ASSIGN_OR_RETURN(const JsonValue* vocab, member(*model, "vocab", w));
  if (!vocab->is_object()) return unexpected(tok_error("model WordPiece: `vocab` is not an object"));
  impl->vocab.reserve(vocab->as_object().size());
  for (const auto& [tok, id] : vocab->as_object()) {
    VEXL_ASSIGN_OR_RETURN(uint64_t n, u64_field(id, "model WordPiece vocab id", UINT32_MAX));
    impl->vocab.emplace(tok, static_cast<uint32_t>(n));
  }
  VEXL_ASSIGN_OR_RETURN(std::string unk, string_field(*model, "unk_token", w));
  auto unk_it = impl->vocab.find(unk);
  if (unk_it == impl->vocab.end())
    return unexpected(tok_error("model WordPiece: unk_token `" + unk + "` is not in the vocabulary"));
  impl->unk_id = unk_it->second;
  if (const JsonValue* pfx = model->get("continuing_subword_prefix"); pfx != nullptr) {
    if (!pfx->is_string())
      return unexpected(tok_error("model WordPiece: `continuing_subword_prefix` is not a string"));
    impl->prefix = pfx->as_string();
  } else {
    impl->prefix = "##";
  }
  if (const JsonValue* mx = model->get("max_input_chars_per_word"); mx != nullptr) {
    VEXL_ASSIGN_OR_RETURN(uint64_t n, u64_field(*mx, "model WordPiece max_input_chars_per_word",
                                                UINT32_MAX));
    impl->max_input_chars = static_cast<size_t>(n);
  }

  if (const JsonValue* pp = root.get("post_processor"); pp != nullptr && !pp->is_null()) {
    VEXL_ASSIGN_OR_RETURN(impl->tmpl, parse_post_processor(*pp));
    for (const auto& t : impl->tmpl) impl->special_count += t.ids.size();
  }

  if (const JsonValue* added = root.get("added_tokens"); added != nullptr && !added->is_null()) {
    if (!added->is_array()) return unexpected(tok_error("added_tokens: not an array"));
    for (const auto& t : added->as_array()) {
      const char* aw = "added_tokens";
      if (!t.is_object()) return unexpected(tok_error("added_tokens: entry is not an object"));
      VEXL_ASSIGN_OR_RETURN(std::string content, string_field(t, "content", aw));
      VEXL_ASSIGN_OR_RETURN(const JsonValue* idv, member(t, "id", aw));
      VEXL_ASSIGN_OR_RETURN(uint64_t id, u64_field(*idv, "added_tokens id", UINT32_MAX));
      VEXL_ASSIGN_OR_RETURN(auto single_word, opt_bool(t, "single_word", aw, false));
      VEXL_ASSIGN_OR_RETURN(auto lstrip, opt_bool(t, "lstrip", aw, false));
      VEXL_ASSIGN_OR_RETURN(auto rstrip, opt_bool(t, "rstrip", aw, false));
      VEXL_ASSIGN_OR_RETURN(auto special, opt_bool(t, "special", aw, false));
      VEXL_ASSIGN_OR_RETURN(auto normalized, opt_bool(t, "normalized", aw, !*special));
      // Only tokens matched verbatim in the raw text are understood; refusing
      // the rest keeps us from silently disagreeing with the reference.
      if (*single_word || *lstrip || *rstrip || *normalized)
        return unexpected(tok_error("added token `" + content +
                                    "`: single_word, lstrip, rstrip and normalized matching "
                                    "are not supported"));
      if (content.empty()) return unexpected(tok_error("added_tokens: empty content"));
      impl->added.push_back({std::move(content), static_cast<uint32_t>(id)});
    }
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& a, const AddedToken& b) {
                       return a.content.size() > b.content.size();
                     });
  }
  return Tokenizer(std::move(impl));
}

EmbedResult<Encoding> Tokenizer::encode(std::string_view text, size_t max_length) const {
  if (!is_valid_utf8(text)) return unexpected(tok_error("input is not valid UTF-8"));
  const Impl& im = *impl_;
  if (max_length < im.special_count)
    return unexpected(tok_error("max length " + std::to_string(max_length) + " is below the " +
                                std::to_string(im.special_count) + " special tokens"));
  std::vector<uint32_t> content;
  // Added tokens split the raw text first: leftmost match, longest first.
  size_t plain_start = 0, pos = 0;
  while (pos < text.size() && !im.added.empty()) {
    const AddedToken* hit = nullptr;
    for (const auto& a : im.added)
      if (text.compare(pos, a.content.size(), a.content) == 0) {
        hit = &a;
        break;
      }
    if (hit == nullptr) {
      ++pos;
      continue;
    }
    if (pos > plain_start) im.encode_plain(text.substr(plain_start, pos - plain_start), content);
    content.push_back(hit->id);
    pos += hit->content.size();
    plain_start = pos;
  }
  if (plain_start < text.size()) im.encode_plain(text.substr(plain_start), content);

  size_t keep = max_length - im.special_count;
  if (content.size() > keep) content.resize(keep);

  Encoding e;
  if (im.tmpl.empty()) {
    e.ids = std::move(content);
    e.type_ids.assign(e.ids.size(), 0);
  } else {
    for (const auto& t : im.tmpl) {
      const auto& src = t.is_sequence ? content : t.ids;
      e.ids.insert(e.ids.end(), src.begin(), src.end());
      e.type_ids.insert(e.type_ids.end(), src.size(), t.type_id);
    }
  }
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

size_t Tokenizer::vocab_size() const { return impl_->vocab.size(); }

int64_t Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& a : impl_->added)
    if (a.content == token) return a.id;
  auto it = impl_->vocab.find(std::string(token));
  return it == impl_->vocab.end() ? -1 : static_cast<int64_t>(it->second);
}

}  // namespace vexl

#include "core/pretty_writer.h"

#include "core/json_writer.h"

namespace vexl::json {

void PrettyWriter::newline() {
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  newline();
}

void PrettyWriter::key(std::string_view k) {
  if (counts_.back()++ > 0) out_.push_back(',');
  newline();
  write_string(out_, k);
  out_ += ": ";
  after_key_ = true;
}

void PrettyWriter::open(char c) {
  before_value();
  out_.push_back(c);
  counts_.push_back(0);
}

void PrettyWriter::close(char c) {
  int n = counts_.back();
  counts_.pop_back();
  if (n > 0) newline();
  out_.push_back(c);
}

void PrettyWriter::u64(uint64_t v) {
  before_value();
  write_u64(out_, v);
}
void PrettyWriter::i64(int64_t v) {
  before_value();
  write_i64(out_, v);
}
void PrettyWriter::f64(double v) {
  before_value();
  write_f64(out_, v);
}
void PrettyWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void PrettyWriter::null() {
  before_value();
  out_ += "null";
}
void PrettyWriter::string(std::string_view s) {
  before_value();
  write_string(out_, s);
}

void PrettyWriter::timestamp(const HybridTimestamp& ts) {
  begin_object();
  key("wall_ms");
  u64(ts.wall_ms);
  key("logical");
  u64(ts.logical);
  end_object();
}

void PrettyWriter::value(const JsonValue& v) {
  if (v.is_array()) {
    begin_array();
    for (const JsonValue& e : v.as_array()) value(e);
    end_array();
  } else if (v.is_object()) {
    begin_object();
    for (const auto& [k, e] : v.as_object()) {
      key(k);
      value(e);
    }
    end_object();
  } else {
    before_value();
    write_value(out_, v);
  }
}

}  // namespace vexl::json

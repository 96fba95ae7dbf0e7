// The two-space indented JSON form of the data directory's human-readable
// files (manifest.json, checkpoint.json, snapshot files, hlc.json, LOCK):
// one member or element per line, ": " after keys, "," after every item but
// the last, empty containers as [] and {}, no line break after the end.
// Typed records give their keys in declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hybrid_timestamp.h"
#include "core/json_value.h"

namespace vexl::json {

class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Starts a member of the current object; the next value call fills it.
  void key(std::string_view k);

  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void boolean(bool v);
  void null();
  void string(std::string_view s);
  // {"wall_ms": .., "logical": ..}
  void timestamp(const HybridTimestamp& ts);
  // A free-form value, pretty, objects in sorted key order.
  void value(const JsonValue& v);

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void newline();

  std::string& out_;
  std::vector<int> counts_;  // items written so far at each open level
  bool after_key_ = false;
};

}  // namespace vexl::json

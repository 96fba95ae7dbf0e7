// Test-only driver: lets the Python suite compare what Policy::from_toml
// reads with Python's tomllib, and check refused documents.
//
//   vexl_policy_tool parse    stdin: one whole policy document (raw bytes)
//
// Answers one JSON line:
//   {"policy":{"id":..,"version":..,"description":..,"rules":[RULE..]}}
//   RULE  = {"name":..,"message":..,"on_violation":"BLOCK","modes":null|["auto",..],
//            "check":CHECK}
//   CHECK = {"type":"risk_cap","max_risk":0.8} -- the kind's own keys only;
//           nested checks under "rules" as CHECK arrays
// or {"error":{"message":..,"display":..,"line":L,"column":C,"begin":B,"end":E}}.
// Floats are always written with a fraction or an exponent, so that a
// reader tells them from integers. Exit status 0 unless the command line is
// malformed (2).
#include <cmath>
#include <iostream>
#include <iterator>
#include <string>

#include "core/json_writer.h"
#include "policy/policy.h"

using namespace vexl;

namespace {

void write_float(std::string& out, double d) {
  size_t at = out.size();
  json::write_f64(out, d);
  if (!std::isfinite(d)) return;
  if (out.find_first_of(".eE", at) == std::string::npos) out += ".0";
}

void write_json(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::F64:
      write_float(out, v.as_f64());
      return;
    case JsonValue::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      return;
    }
    case JsonValue::Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, k);
        out += ':';
        write_json(out, e);
      }
      out += '}';
      return;
    }
    default:
      json::write_value(out, v);
  }
}

void key(std::string& out, const char* k) {
  out += ',';
  json::write_string(out, k);
  out += ':';
}

void write_check(std::string& out, const PolicyCheck& c) {
  out += "{\"type\":";
  json::write_string(out, c.kind_name());
  using C = PolicyCheck;
  const auto& v = c.variant();
  if (auto p = std::get_if<C::RiskCap>(&v)) {
    key(out, "max_risk");
    write_float(out, p->max_risk);
  } else if (auto p = std::get_if<C::BudgetCap>(&v)) {
    key(out, "max_cents");
    json::write_u64(out, p->max_cents);
  } else if (auto p = std::get_if<C::BlockCapability>(&v)) {
    key(out, "capability");
    json::write_string(out, p->capability);
  } else if (auto p = std::get_if<C::RateLimit>(&v)) {
    key(out, "max_per_second");
    json::write_u64(out, p->max_per_second);
  } else if (auto p = std::get_if<C::BlockScope>(&v)) {
    key(out, "scope");
    json::write_string(out, p->scope);
  } else if (auto p = std::get_if<C::FieldPredicate>(&v)) {
    key(out, "field");
    json::write_string(out, p->field);
    key(out, "operator");
    json::write_string(out, predicate_op_name(p->op));
    key(out, "value");
    write_json(out, p->value);
  } else if (auto p = std::get_if<C::KillSwitch>(&v)) {
    key(out, "signal");
    json::write_string(out, p->signal);
    key(out, "max_value");
    write_float(out, p->max_value);
  } else if (auto p = std::get_if<C::RegimeGate>(&v)) {
    key(out, "allowed_regimes");
    out += '[';
    for (size_t i = 0; i < p->allowed_regimes.size(); ++i) {
      if (i) out += ',';
      json::write_string(out, p->allowed_regimes[i]);
    }
    out += ']';
  } else if (auto p = std::get_if<C::PositionLimit>(&v)) {
    key(out, "max_open");
    json::write_u64(out, p->max_open);
  } else if (auto p = std::get_if<C::AnyOf>(&v); p || std::get_if<C::AllOf>(&v)) {
    const auto& rules = p ? p->rules : std::get<C::AllOf>(v).rules;
    key(out, "rules");
    out += '[';
    for (size_t i = 0; i < rules.size(); ++i) {
      if (i) out += ',';
      write_check(out, rules[i]);
    }
    out += ']';
  }
  out += '}';
}

std::string policy_json(const Policy& p) {
  static const char* kLabels[] = {"ALLOW", "CHALLENGE", "DEGRADE", "SANDBOX", "BLOCK"};
  std::string out = "{\"policy\":{\"id\":";
  json::write_string(out, p.id);
  key(out, "version");
  json::write_string(out, p.version);
  key(out, "description");
  json::write_string(out, p.description);
  key(out, "rules");
  out += '[';
  for (size_t i = 0; i < p.rules.size(); ++i) {
    const PolicyRule& r = p.rules[i];
    if (i) out += ',';
    out += "{\"name\":";
    json::write_string(out, r.name);
    key(out, "message");
    json::write_string(out, r.message);
    key(out, "on_violation");
    json::write_string(out, kLabels[static_cast<size_t>(r.on_violation)]);
    key(out, "modes");
    if (!r.modes) {
      out += "null";
    } else {
      out += '[';
      for (size_t m = 0; m < r.modes->size(); ++m) {
        if (m) out += ',';
        json::write_string(out, operating_mode_name((*r.modes)[m]));
      }
      out += ']';
    }
    key(out, "check");
    write_check(out, r.check);
    out += '}';
  }
  out += "]}}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "parse") {
    std::cerr << "usage: vexl_policy_tool parse < document\n";
    return 2;
  }
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto policy = Policy::from_toml(text);
  std::string out;
  if (policy) {
    out = policy_json(*policy);
  } else {
    const auto& e = policy.error();
    // The frame may quote a line that is not UTF-8 only after replacement,
    // so it is always valid JSON text.
    out = "{\"error\":{\"message\":";
    json::write_string(out, e.message);
    key(out, "display");
    json::write_string(out, e.display);
    out += ",\"line\":" + std::to_string(e.line) + ",\"column\":" + std::to_string(e.column) +
           ",\"begin\":" + std::to_string(e.begin) + ",\"end\":" + std::to_string(e.end) + "}}";
  }
  std::cout << out << "\n";
  return 0;
}

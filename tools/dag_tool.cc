// Test-only driver: lets the Python suite check the causal graph's snapshot
// file against an independent `struct` reference. Ids are 32 hex digits of
// their raw bytes; a list is comma-separated ids, "-" when empty.
//
//   vexl_dag_tool save FILE       stdin: "generation G", then one node per
//                                 line: "ID WALL LOGICAL EFFECTS CAUSES";
//                                 writes the nodes as given (file order).
//   vexl_dag_tool register FILE G stdin: one record per line: "ID WALL
//                                 LOGICAL CAUSES"; registers them in order
//                                 in a graph, collects its snapshot with
//                                 generation G and saves it.
//   vexl_dag_tool load FILE       one line per node, in file order:
//                                 "node ID WALL LOGICAL effects LIST causes
//                                 LIST", then "OK N"; or one line "ERR text".
//
// save and register answer "OK" or "ERR text". Exit status 0 unless the
// command line or the input is malformed (2).
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "causal/causal_dag.h"

using namespace vexl;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "vexl_dag_tool: " << why << "\n";
  std::exit(2);
}

std::string hex(const EventId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id.bytes()) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

EventId parse_id(const std::string& text) {
  if (text.size() != 32) usage("bad id " + text);
  auto id = EventId::parse(text);
  if (!id) usage("bad id " + text);
  return *id;
}

std::vector<EventId> parse_list(const std::string& text) {
  std::vector<EventId> out;
  if (text == "-") return out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) out.push_back(parse_id(part));
  return out;
}

std::string show_list(const std::vector<EventId>& ids) {
  if (ids.empty()) return "-";
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ",";
    s += hex(ids[i]);
  }
  return s;
}

HybridTimestamp parse_ts(const std::string& wall, const std::string& logical) {
  try {
    unsigned long long l = std::stoull(logical);
    if (l > 0xFFFF) usage("bad logical " + logical);
    return HybridTimestamp{std::stoull(wall), static_cast<uint16_t>(l)};
  } catch (...) {
    usage("bad timestamp " + wall + " " + logical);
  }
}

void answer(const IoResult<void>& r) {
  if (r.ok())
    std::cout << "OK\n";
  else
    std::cout << "ERR " << r.error().to_string() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage("usage: save FILE | register FILE GEN | load FILE");
  const std::string mode = argv[1];
  const std::string path = argv[2];
  std::string line;

  if (mode == "save") {
    DagSnapshot snap;
    if (!std::getline(std::cin, line)) usage("missing generation line");
    std::istringstream head(line);
    std::string word;
    if (!(head >> word >> snap.generation) || word != "generation") usage("bad generation line");
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::istringstream in(line);
      std::string id, wall, logical, effects, causes;
      if (!(in >> id >> wall >> logical >> effects >> causes)) usage("bad node line " + line);
      snap.nodes.push_back(DagNodeSnapshot{parse_id(id), parse_ts(wall, logical),
                                           parse_list(effects), parse_list(causes)});
    }
    answer(save_dag(path, snap));
    return 0;
  }
  if (mode == "register") {
    if (argc < 4) usage("register needs a generation");
    CausalDag dag;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::istringstream in(line);
      std::string id, wall, logical, causes;
      if (!(in >> id >> wall >> logical >> causes)) usage("bad record line " + line);
      dag.register_record(parse_id(id), parse_list(causes), parse_ts(wall, logical));
    }
    answer(save_dag(path, dag.snapshot(std::stoull(argv[3]))));
    return 0;
  }
  if (mode == "load") {
    auto nodes = load_dag(path);
    if (!nodes.ok()) {
      std::cout << "ERR " << nodes.error().to_string() << "\n";
      return 0;
    }
    for (const DagNodeSnapshot& n : *nodes) {
      std::cout << "node " << hex(n.id) << " " << n.timestamp.wall_ms << " "
                << n.timestamp.logical << " effects " << show_list(n.effects) << " causes "
                << show_list(n.causes) << "\n";
    }
    std::cout << "OK " << nodes->size() << "\n";
    return 0;
  }
  usage("unknown mode " + mode);
}

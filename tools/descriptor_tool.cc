// Test-only driver for the data directory's descriptor files. Reads one
// whole document on stdin, parses it with our reader and prints our
// rendering, or "ERR <message>".
//
//   vexl_descriptor_tool checkpoint | snapshot | manifest
#include <iostream>
#include <iterator>
#include <string>

#include "sstable/manifest.h"
#include "storage/checkpoint.h"

using namespace vexl;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vexl_descriptor_tool checkpoint|snapshot|manifest\n";
    return 2;
  }
  std::string mode = argv[1];
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (mode == "checkpoint") {
    auto m = checkpoint::parse_checkpoint(in);
    std::cout << (m.ok() ? checkpoint::render(*m) : "ERR " + m.error().to_string());
  } else if (mode == "snapshot") {
    auto s = checkpoint::parse_snapshot(in);
    std::cout << (s.ok() ? checkpoint::render(*s) : "ERR " + s.error().to_string());
  } else if (mode == "manifest") {
    auto b = parse_manifest(in);
    std::cout << (b.ok() ? render_manifest(*b) : "ERR " + b.error().to_string());
  } else {
    std::cerr << "unknown mode\n";
    return 2;
  }
  return 0;
}

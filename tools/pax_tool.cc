// Test-only driver: lets the Python suite check our columnar table payload
// (an Arrow IPC stream) against pyarrow.
//
//   vexl_pax_tool encode OUT   stdin: one record JSON per line -> OUT holds the raw
//                         IPC stream of PaxWriter::encode_stream
//   vexl_pax_tool decode IN    IN holds an IPC stream -> one compact record JSON
//                         per line, or a single line "ERR <error message>"
//
// Exit status: 0 on success, 1 when an input was refused (the ERR line says
// why), 2 on bad usage or a file that cannot be read or written.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "sstable/pax.h"

using namespace vexl;

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int encode(const char* out_path) {
  std::vector<CausalRecord> records;
  std::string line;
  size_t n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    auto rec = parse_record(line);
    if (!rec.ok()) {
      std::cout << "ERR line " << n << ": " << rec.error().to_string() << '\n';
      return 1;
    }
    records.push_back(std::move(rec).value());
  }
  auto stream = PaxWriter::encode_stream(records);
  if (!stream.ok()) {
    std::cout << "ERR " << stream.error().message() << '\n';
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(stream->data(), static_cast<std::streamsize>(stream->size()));
  return out.good() ? 0 : 2;
}

int decode(const char* in_path) {
  std::string bytes;
  if (!read_file(in_path, bytes)) {
    std::fprintf(stderr, "cannot read %s\n", in_path);
    return 2;
  }
  auto records = PaxReader::decode(bytes);
  if (!records.ok()) {
    std::cout << "ERR " << records.error().message() << '\n';
    return 1;
  }
  for (const CausalRecord& r : *records) std::cout << record_to_json(r) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 3 && std::string(argv[1]) == "encode") return encode(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "decode") return decode(argv[2]);
  std::fprintf(stderr, "usage: %s encode OUT < records | decode IN\n", argv[0]);
  return 2;
}

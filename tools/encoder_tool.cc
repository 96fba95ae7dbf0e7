// Test-only: runs the BERT encoder on token ids so that the Python suite can
// compare it with sentence-transformers fed the same ids.
//
//   vexl_encoder_tool [--text] [--kernel=auto|generic|avx2|avx512] [--threads=N] MODEL_DIR
//
// MODEL_DIR holds config.json and model.safetensors (and tokenizer.json for
// --text). Each input line is a list of token ids separated by spaces, or
// with --text one JSON string that the LocalEmbedder embeds; each output
// line is the embedding (floats printed with 9 significant digits, enough to
// round-trip) or "error: <message>". A model that does not load prints
// "load error: <message>" and exits with status 2.
#include <oneapi/tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "embedding/bert_encoder.h"
#include "embedding/local_embedder.h"

int main(int argc, char** argv) {
  using namespace vexl;
  BertKernelChoice choice = BertKernelChoice::Auto;
  std::optional<tbb::global_control> threads;
  std::string dir;
  bool text_mode = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text") {
      text_mode = true;
    } else if (a == "--kernel=generic") {
      choice = BertKernelChoice::Generic;
    } else if (a == "--kernel=avx512") {
      choice = BertKernelChoice::Avx512;
    } else if (a == "--kernel=avx2") {
      choice = BertKernelChoice::Avx2;
    } else if (a == "--kernel=auto") {
      choice = BertKernelChoice::Auto;
    } else if (a.rfind("--threads=", 0) == 0) {
      threads.emplace(tbb::global_control::max_allowed_parallelism,
                      std::strtoul(a.c_str() + 10, nullptr, 10));
    } else if (dir.empty() && a.rfind("--", 0) != 0) {
      dir = a;
    } else {
      std::fprintf(stderr, "usage: %s [--text] [--kernel=auto|generic|avx2|avx512] [--threads=N] MODEL_DIR\n",
                   argv[0]);
      return 64;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: %s [--text] [--kernel=auto|generic|avx2|avx512] [--threads=N] MODEL_DIR\n",
                 argv[0]);
    return 64;
  }
  auto print_vector = [](const std::vector<float>& v, std::string& out) {
    char buf[32];
    for (size_t i = 0; i < v.size(); ++i) {
      std::snprintf(buf, sizeof buf, i ? " %.9g" : "%.9g", v[i]);
      out += buf;
    }
  };
  std::string line;
  std::string out;
  if (text_mode) {
    auto emb = LocalEmbedder::from_files(
        {dir + "/config.json", dir + "/tokenizer.json", dir + "/model.safetensors"}, choice);
    if (!emb.ok()) {
      std::printf("load error: %s\n", emb.error().message().c_str());
      return 2;
    }
    while (std::getline(std::cin, line)) {
      out.clear();
      json::Reader r(line);
      auto text = r.read_string();
      if (!text.ok()) {
        out = "error: bad input line: " + text.error().to_string();
      } else if (auto v = (*emb)->embed(*text); !v.ok()) {
        out = "error: " + v.error().message();
      } else {
        print_vector(*v, out);
      }
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  auto enc = BertEncoder::load(dir + "/config.json", dir + "/model.safetensors", choice);
  if (!enc.ok()) {
    std::printf("load error: %s\n", enc.error().message().c_str());
    return 2;
  }
  std::fprintf(stderr, "kernels: %s\n", std::string((*enc)->kernel_name()).c_str());
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<uint32_t> ids;
    unsigned long long v;
    while (in >> v) ids.push_back(v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v));
    auto r = (*enc)->embed_ids(ids);
    out.clear();
    if (!r.ok()) {
      out = "error: " + r.error();
    } else {
      print_vector(*r, out);
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

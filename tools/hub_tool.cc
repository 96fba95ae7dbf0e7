// Test-only driver: lets the Python suite run the model-hub client against a
// local HTTP server (HF_ENDPOINT) and inspect the cache it leaves.
//
//   vexl_hub_tool fetch HOME
//       the local embedder's three files under HOME/.cache/huggingface/hub,
//       with the token from HOME/.cache/huggingface/token: prints the config,
//       tokenizer and weights paths on three lines, or the embedder error's
//       message on one line and exits 1
//   vexl_hub_tool get CACHE_DIR REPO REVISION FILE
//       one file (no token): prints its path, or "error: {message}" and
//       exits 1
//   vexl_hub_tool cached CACHE_DIR REPO REVISION FILE
//       the cached path, or "ABSENT"; never uses the network
#include <cstdio>
#include <iostream>
#include <string>

#include "embedding/model_hub.h"

using namespace vexl;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch" && argc == 3) {
    auto files = fetch_embedder_model_files(std::string(argv[2]));
    if (!files.ok()) {
      std::cout << files.error().message() << std::endl;
      return 1;
    }
    std::cout << files->config << '\n' << files->tokenizer << '\n' << files->weights << std::endl;
    return 0;
  }
  if ((mode == "get" || mode == "cached") && argc == 6) {
    HubOptions opts;
    opts.cache_dir = argv[2];
    opts.endpoint = hub_endpoint_from_env();
    auto hub = ModelHub::create(std::move(opts));
    if (!hub.ok()) {
      std::cout << "error: " << hub.error().message << std::endl;
      return 1;
    }
    if (mode == "cached") {
      auto p = hub->cached(argv[3], argv[4], argv[5]);
      std::cout << (p ? *p : std::string("ABSENT")) << std::endl;
      return 0;
    }
    auto p = hub->get(argv[3], argv[4], argv[5]);
    if (!p.ok()) {
      std::cout << "error: " << p.error().message << std::endl;
      return 1;
    }
    std::cout << *p << std::endl;
    return 0;
  }
  std::fprintf(stderr, "usage: %s fetch HOME | get|cached CACHE_DIR REPO REVISION FILE\n", argv[0]);
  return 2;
}

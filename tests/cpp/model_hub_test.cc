#include "embedding/model_hub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fault_env.h"
#include "temp_dir.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using vexl_test::TempDir;

constexpr const char* kRepo = "sentence-transformers/all-MiniLM-L6-v2";
constexpr const char* kFolder = "models--sentence-transformers--all-MiniLM-L6-v2";
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

void write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port on 127.0.0.1 that nobody listens on: any request fails at once.
std::string closed_endpoint() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Lays out one cached file by hand, as the hub cache holds it.
void cache_file(const std::string& cache, const std::string& name, const std::string& data,
                const std::string& etag) {
  std::string storage = cache + "/" + kFolder;
  write(storage + "/refs/main", kCommit);
  write(storage + "/blobs/" + etag, data);
  fs::create_directories(storage + "/snapshots/" + kCommit);
  fs::create_symlink("../../blobs/" + etag, storage + "/snapshots/" + kCommit + "/" + name);
}

HubOptions options(const std::string& cache, std::string endpoint) {
  HubOptions o;
  o.cache_dir = cache;
  o.endpoint = std::move(endpoint);
  o.progress = false;
  o.connect_timeout_s = 5;
  o.stall_timeout_s = 10;
  return o;
}

class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Requests of these tests go straight to 127.0.0.1, whatever proxy the
// machine's environment names.
struct LoopbackOnly {
  ScopedEnvVar lower{"no_proxy", "*"};
  ScopedEnvVar upper{"NO_PROXY", "*"};
};

// A one-file hub on 127.0.0.1: HEAD and GET of any path answer with the
// commit and ETag headers; GET carries the body. One request per connection.
class TinyHub {
 public:
  TinyHub(std::string commit, std::string etag, std::string body)
      : commit_(std::move(commit)), etag_(std::move(etag)), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TinyHub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      bool head = req.rfind("HEAD ", 0) == 0;
      std::string resp = "HTTP/1.1 200 OK\r\nX-Repo-Commit: " + commit_ + "\r\nETag: \"" + etag_ +
                         "\"\r\nContent-Length: " + std::to_string(body_.size()) +
                         "\r\nConnection: close\r\n\r\n";
      if (!head) resp += body_;
      size_t off = 0;
      while (off < resp.size()) {
        ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string commit_, etag_, body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(ModelHubNames, SafeComponentsAndEtags) {
  struct Case {
    std::string in;
    bool safe;
  } cases[] = {
      {kCommit, true},
      {"abc-DEF_123", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a.b", false},
      {"a b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_safe_component(c.in), c.safe) << c.in;

  struct Etag {
    const char* in;
    const char* out;
  } etags[] = {
      {"\"abc\"", "abc"}, {"W/\"abc\"", "abc"}, {"abc", "abc"}, {"\"\"", ""}, {"W/abc", "abc"},
  };
  for (const auto& e : etags) EXPECT_EQ(hub_normalize_etag(e.in), e.out) << e.in;

  EXPECT_EQ(hub_repo_folder("sentence-transformers/all-MiniLM-L6-v2"), kFolder);
  EXPECT_EQ(hub_repo_folder("gpt2"), "models--gpt2");
}

TEST(ModelHubCreate, RefusesEndpointsAndTokensItCannotUse) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> token;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://huggingface.co", std::nullopt, ""},
      {"http://127.0.0.1:8080/mirror/", "hf_abc", ""},
      {"ftp://127.0.0.1", std::nullopt,
       "endpoint is not an http or https URL: \"ftp://127.0.0.1\""},
      {"not a url", std::nullopt, "endpoint is not an http or https URL: \"not a url\""},
      {"https://h", "a\r\nX-Evil: 1",
       "the access token holds a character that an HTTP header cannot carry"},
      {"https://h", "has space",
       "the access token holds a character that an HTTP header cannot carry"},
  };
  for (const auto& c : cases) {
    HubOptions o = options("/tmp/unused-cache", c.endpoint);
    o.token = c.token;
    auto hub = ModelHub::create(o);
    if (c.error.empty()) {
      EXPECT_TRUE(hub.ok()) << c.endpoint << ": " << hub.error().message;
    } else {
      ASSERT_FALSE(hub.ok()) << c.endpoint;
      EXPECT_EQ(hub.error().message, c.error);
    }
  }
  auto hub = ModelHub::create(options("/tmp/x", "http://127.0.0.1:8080/mirror///"));
  ASSERT_TRUE(hub.ok());
  EXPECT_EQ(hub->options().endpoint, "http://127.0.0.1:8080/mirror");
}

TEST(ModelHubCache, CachedFileIsServedWithoutNetwork) {
  LoopbackOnly loopback;
  TempDir dir;
  std::string cache = dir / "hub";
  cache_file(cache, "config.json", "{}", "etag1");
  // The endpoint refuses connections: any network use would fail the call.
  auto hub = ModelHub::create(options(cache, closed_endpoint()));
  ASSERT_TRUE(hub.ok());
  std::string want = cache + "/" + kFolder + "/snapshots/" + kCommit + "/config.json";
  auto got = hub->get(kRepo, "main", "config.json");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(slurp(*got), "{}");
  EXPECT_EQ(hub->cached(kRepo, "main", "config.json"), want);
}

TEST(ModelHubCache, WhatIsNotTakenAsPresent) {
  LoopbackOnly loopback;
  struct Case {
    const char* name;
    void (*setup)(const std::string& storage);
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"ref only", [](const std::string& s) { write(s + "/refs/main", kCommit); }},
      {"partial blob only",
       [](const std::string& s) {
         write(s + "/refs/main", kCommit);
         write(s + "/blobs/etag1.123-0.incomplete", "{");
       }},
      {"dangling snapshot link",
       [](const std::string& s) {
         write(s + "/refs/main", kCommit);
         fs::create_directories(s + "/snapshots/" + kCommit);
         fs::create_symlink("../../blobs/etag1", s + "/snapshots/" + kCommit + "/config.json");
       }},
      {"hostile ref",
       [](const std::string& s) {
         write(s + "/refs/main", "../../../outside");
         write(s + "/outside/config.json", "{}");
         write(s + "/snapshots/../../../outside/config.json", "{}");
       }},
      {"ref with a slash",
       [](const std::string& s) {
         write(s + "/refs/main", "a/b");
         write(s + "/snapshots/a/b/config.json", "{}");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string cache = dir / "hub";
    c.setup(cache + "/" + kFolder);
    std::string endpoint = closed_endpoint();
    auto hub = ModelHub::create(options(cache, endpoint));
    ASSERT_TRUE(hub.ok());
    EXPECT_EQ(hub->cached(kRepo, "main", "config.json"), std::nullopt) << c.name;
    auto got = hub->get(kRepo, "main", "config.json");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message.rfind("Couldn't connect to server", 0), 0u)
        << c.name << ": " << got.error().message;
    EXPECT_NE(got.error().message.find("(" + endpoint + "/" + kRepo + "/resolve/main/config.json)"),
              std::string::npos)
        << got.error().message;
  }
}

TEST(ModelHubCache, RefusesCallerNamesThatLeaveTheCache) {
  TempDir dir;
  auto hub = ModelHub::create(options(dir / "hub", closed_endpoint()));
  ASSERT_TRUE(hub.ok());
  struct Case {
    const char* repo;
    const char* revision;
    const char* file;
    const char* error;
  } cases[] = {
      {"noslash", "main", "config.json", "invalid repository id \"noslash\""},
      {"a/../b", "main", "config.json", "invalid repository id \"a/../b\""},
      {"../a", "main", "config.json", "invalid repository id \"../a\""},
      {kRepo, "..", "config.json", "invalid revision \"..\""},
      {kRepo, "main", "../refs/main", "invalid file name \"../refs/main\""},
      {kRepo, "main", ".hidden", "invalid file name \".hidden\""},
  };
  for (const auto& c : cases) {
    auto got = hub->get(c.repo, c.revision, c.file);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(ModelHubDownload, InstallsLayoutAndThenNeedsNoNetwork) {
  LoopbackOnly loopback;
  TempDir dir;
  std::string cache = dir / "hub";
  TinyHub server(kCommit, "e7c3", "{\"a\":1}");
  auto hub = ModelHub::create(options(cache, server.url()));
  ASSERT_TRUE(hub.ok());
  auto got = hub->get(kRepo, "main", "config.json");
  ASSERT_TRUE(got.ok()) << got.error().message;
  std::string storage = cache + "/" + kFolder;
  EXPECT_EQ(*got, storage + "/snapshots/" + kCommit + "/config.json");
  EXPECT_EQ(fs::read_symlink(*got).string(), "../../blobs/e7c3");
  EXPECT_EQ(slurp(storage + "/refs/main"), kCommit);
  EXPECT_EQ(slurp(storage + "/blobs/e7c3"), "{\"a\":1}");
  std::vector<std::string> blobs;
  for (const auto& e : fs::directory_iterator(storage + "/blobs"))
    blobs.push_back(e.path().filename());
  EXPECT_EQ(blobs, std::vector<std::string>{"e7c3"});
  int seen = server.requests();
  EXPECT_EQ(seen, 2);  // HEAD, GET
  ASSERT_TRUE(hub->get(kRepo, "main", "config.json").ok());
  EXPECT_EQ(server.requests(), seen);
}

TEST(ModelHubDownload, FileFaultsLeaveNothingTakenAsPresent) {
  LoopbackOnly loopback;
  struct Case {
    const char* name;
    FaultEnv::Op op;
    int err;
    const char* path_part;
    const char* message_start;
  } cases[] = {
      {"disk full while writing", FaultEnv::Op::Write, ENOSPC, ".incomplete", "IO error: "},
      {"flush fails", FaultEnv::Op::Sync, EIO, ".incomplete", "IO error: "},
      {"rename into place fails", FaultEnv::Op::Rename, EIO, ".incomplete", "IO error: "},
      {"cannot open the temporary file", FaultEnv::Op::Open, EACCES, ".incomplete", "IO error: "},
      {"pointer rename fails", FaultEnv::Op::Rename, EIO, ".link", "IO error: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string cache = dir / "hub";
    TinyHub server(kCommit, "e7c3", std::string(5000, 'w'));
    FaultEnv env;
    env.fail(c.op, c.err, 1, c.path_part);
    HubOptions o = options(cache, server.url());
    o.env = &env;
    auto hub = ModelHub::create(o);
    ASSERT_TRUE(hub.ok());
    auto got = hub->get(kRepo, "main", "model.safetensors");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u)
        << c.name << ": " << got.error().message;
    EXPECT_EQ(hub->cached(kRepo, "main", "model.safetensors"), std::nullopt) << c.name;
    std::string storage = cache + "/" + kFolder;
    for (const auto& e : fs::recursive_directory_iterator(storage)) {
      std::string name = e.path().filename();
      EXPECT_EQ(name.find(".incomplete"), std::string::npos) << c.name << ": " << e.path();
      EXPECT_EQ(name.find(".link"), std::string::npos) << c.name << ": " << e.path();
    }
    // The fault passed: the next call completes the cache.
    env.clear_faults();
    auto again = hub->get(kRepo, "main", "model.safetensors");
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().message;
    EXPECT_EQ(slurp(*again), std::string(5000, 'w'));
  }
}

TEST(ModelHubDownload, HostileCommitFromTheServerNamesNoPath) {
  LoopbackOnly loopback;
  TempDir dir;
  std::string cache = dir / "hub";
  TinyHub server("../../../../pwned", "e7c3", "{}");
  auto hub = ModelHub::create(options(cache, server.url()));
  ASSERT_TRUE(hub.ok());
  auto got = hub->get(kRepo, "main", "config.json");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "server sent an unsafe commit hash \"../../../../pwned\" for " +
                                     server.url() + "/" + kRepo + "/resolve/main/config.json");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(ModelHubHome, HomeTokenAndEndpoint) {
  {
    ScopedEnvVar home("HOME", "/some/home");
    EXPECT_EQ(user_home_dir(), "/some/home");
  }
  {
    // An empty HOME falls back to the user database.
    ScopedEnvVar home("HOME", "");
    auto h = user_home_dir();
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->empty());
  }
  EXPECT_EQ(hub_cache_dir("/h"), "/h/.cache/huggingface/hub");

  struct Token {
    std::optional<std::string> file;
    std::optional<std::string> want;
  } tokens[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"hf_abc", "hf_abc"},
      {"  hf_abc\n", "hf_abc"},
  };
  for (const auto& t : tokens) {
    TempDir dir;
    if (t.file) write(dir / ".cache/huggingface/token", *t.file);
    EXPECT_EQ(read_hub_token(Env::posix(), dir.path()), t.want);
  }

  struct Endpoint {
    const char* var;
    const char* want;
  } endpoints[] = {
      {nullptr, "https://huggingface.co"},
      {"", "https://huggingface.co"},
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
  };
  for (const auto& e : endpoints) {
    ScopedEnvVar v("HF_ENDPOINT", e.var);
    EXPECT_EQ(hub_endpoint_from_env(), e.want);
  }
}

TEST(ModelHubEmbedderFiles, ErrorTextsNameTheFile) {
  LoopbackOnly loopback;
  std::string endpoint = closed_endpoint();
  ScopedEnvVar v("HF_ENDPOINT", endpoint.c_str());
  struct Case {
    std::vector<const char*> cached;
    const char* prefix;  // empty: all three resolve
  } cases[] = {
      {{}, "failed to load model: config.json download failed: Couldn't connect to server"},
      {{"config.json"},
       "failed to load model: tokenizer.json download failed: Couldn't connect to server"},
      {{"config.json", "tokenizer.json"},
       "failed to load model: model.safetensors download failed: Couldn't connect to server"},
      {{"config.json", "tokenizer.json", "model.safetensors"}, ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::string cache = hub_cache_dir(home.path());
    std::string storage = cache + "/" + kFolder;
    write(storage + "/refs/main", kCommit);
    int i = 0;
    for (const char* name : c.cached) {
      std::string etag = "etag" + std::to_string(i++);
      write(storage + "/blobs/" + etag, name);
      fs::create_directories(storage + "/snapshots/" + kCommit);
      fs::create_symlink("../../blobs/" + etag, storage + "/snapshots/" + kCommit + "/" + name);
    }
    auto files = fetch_embedder_model_files(home.path());
    if (*c.prefix == '\0') {
      ASSERT_TRUE(files.ok()) << files.error().message();
      std::string snap = storage + "/snapshots/" + kCommit + "/";
      EXPECT_EQ(files->config, snap + "config.json");
      EXPECT_EQ(files->tokenizer, snap + "tokenizer.json");
      EXPECT_EQ(files->weights, snap + "model.safetensors");
    } else {
      ASSERT_FALSE(files.ok());
      EXPECT_EQ(files.error().code(), EmbeddingError::Code::ModelLoad);
      EXPECT_EQ(files.error().message().rfind(c.prefix, 0), 0u) << files.error().message();
    }
  }
}

TEST(ModelHubEmbedderFiles, InitFailure) {
  TempDir home;
  write(home / ".cache/huggingface/token", "hf_a\x01" "b");
  auto files = fetch_embedder_model_files(home.path());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(),
            "failed to load model: HF Hub init failed: the access token holds a character that an "
            "HTTP header cannot carry");
}

}  // namespace
}  // namespace vexl

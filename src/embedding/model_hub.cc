#include "embedding/model_hub.h"

#include <curl/curl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace vexl {
namespace {

constexpr int kMaxRedirects = 10;

HubError hub_error(std::string message) { return HubError{std::move(message)}; }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Server-supplied text shown in an error: control and non-ASCII bytes as
// \xNN, cut at 200 bytes, so a hostile header cannot forge terminal output.
std::string shown(std::string_view s) {
  std::string out;
  size_t n = 0;
  for (unsigned char c : s) {
    if (++n > 200) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A repository part, revision or file name chosen by the caller: visible
// name characters, never "." or "..", never hidden.
bool caller_component(std::string_view s) {
  if (s.empty() || s.size() > 255 || s.front() == '.') return false;
  for (char c : s) {
    if (!name_char(c) && c != '.') return false;
  }
  return true;
}

HubResult<std::pair<std::string, std::string>> split_repo(std::string_view repo_id) {
  size_t slash = repo_id.find('/');
  if (slash == std::string_view::npos || !caller_component(repo_id.substr(0, slash)) ||
      !caller_component(repo_id.substr(slash + 1)))
    return unexpected(hub_error("invalid repository id \"" + shown(repo_id) + "\""));
  return std::pair<std::string, std::string>(repo_id.substr(0, slash), repo_id.substr(slash + 1));
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// scheme://host:port with the scheme's default port filled in and the host
// lower-cased; nothing for a URL that is not http or https.
std::optional<std::string> url_origin(const std::string& url) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  for (auto& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  return *scheme + "://" + *host + ":" + *port;
}

// `location` (absolute or relative) resolved against `base`.
std::optional<std::string> join_url(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto joined = u.part(CURLUPART_URL);
  if (!joined || !url_origin(*joined)) return std::nullopt;
  return joined;
}

std::string human_bytes(uint64_t n) {
  char buf[32];
  if (n >= (1u << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  } else if (n >= (1u << 10)) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / (1 << 10));
  } else {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  }
  return buf;
}

// One line on standard error, redrawn in place at most ten times a second.
class ProgressBar {
 public:
  ProgressBar(bool enabled, std::string name) : enabled_(enabled), name_(std::move(name)) {}
  ~ProgressBar() { finish(); }
  void set_total(uint64_t total) { total_ = total; }
  void add(uint64_t n) {
    done_ += n;
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    draw();
  }
  void finish() {
    if (!enabled_ || finished_) return;
    finished_ = true;
    draw();
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  void draw() {
    drawn_ = true;
    std::string line = "\r" + name_;
    if (total_ > 0) {
      constexpr int kWidth = 30;
      uint64_t shown_done = done_ < total_ ? done_ : total_;
      int filled = static_cast<int>(shown_done * kWidth / total_);
      int pct = static_cast<int>(shown_done * 100 / total_);
      line += " [" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + "] ";
      char buf[8];
      std::snprintf(buf, sizeof buf, "%3d%%", pct);
      line += buf;
      line += " " + human_bytes(done_) + " / " + human_bytes(total_);
    } else {
      line += " " + human_bytes(done_);
    }
    line += "\x1b[K";  // clear what a longer earlier line left
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  bool enabled_;
  std::string name_;
  uint64_t total_ = 0, done_ = 0;
  bool drawn_ = false, finished_ = false;
  std::chrono::steady_clock::time_point last_{};
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; last value wins

  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
  bool redirect() const { return status >= 300 && status < 400 && header("location"); }
};

// Where the body of a 2xx response goes; bodies of other responses are dropped.
struct BodySink {
  WritableFile* file = nullptr;
  ProgressBar* progress = nullptr;
  uint64_t written = 0;
  std::optional<IoError> io_error;
};

struct TransferState {
  CURL* curl = nullptr;
  Response response;
  BodySink* sink = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    st->response.headers.clear();  // a new response (after 1xx) starts
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(trim_ascii(line.substr(0, colon)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  st->response.headers[name] = std::string(trim_ascii(line.substr(colon + 1)));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300 || st->sink == nullptr || st->sink->file == nullptr) return n;
  BodySink& sink = *st->sink;
  auto r = sink.file->append(std::string_view(data, n));
  if (!r.ok()) {
    sink.io_error = std::move(r).error();
    return 0;  // makes curl stop with a write error
  }
  sink.written += n;
  if (sink.progress) sink.progress->add(n);
  return n;
}

class Session {
 public:
  Session(const HubOptions& opts, std::string origin) : opts_(opts), origin_(std::move(origin)) {}

  // One request, no redirect followed. The token goes along only when the
  // URL is on the endpoint's origin and the chain has not left it.
  HubResult<Response> perform(const std::string& url, bool head, bool chain_left_origin,
                              BodySink* sink) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return unexpected(hub_error("cannot start an HTTP transfer"));
    TransferState st;
    st.curl = curl.get();
    st.sink = sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    std::string auth;
    bool on_origin = url_origin(url) == origin_;
    if (opts_.token && on_origin && !chain_left_origin) {
      auth = "Authorization: Bearer " + *opts_.token;
      headers = curl_slist_append(headers, auth.c_str());
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vexl_store-model-hub/1");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, opts_.connect_timeout_s);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, opts_.stall_timeout_s);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (sink && sink->io_error) {
      return unexpected(hub_error("IO error: " + sink->io_error->to_string()));
    }
    if (rc != CURLE_OK) {
      std::string msg = curl_easy_strerror(rc);
      if (errbuf[0]) msg += std::string(": ") + errbuf;
      return unexpected(hub_error(msg + " (" + url + ")"));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st.response.status);
    if (st.response.status >= 400 || st.response.status < 200) {
      return unexpected(
          hub_error("HTTP status " + std::to_string(st.response.status) + " from " + url));
    }
    if (st.response.status >= 300 && st.response.status < 400 && !st.response.header("location")) {
      return unexpected(hub_error("HTTP status " + std::to_string(st.response.status) +
                                  " without a Location header from " + url));
    }
    return std::move(st.response);
  }

  const std::string& origin() const { return origin_; }

 private:
  const HubOptions& opts_;
  std::string origin_;
};

struct FileMeta {
  std::string commit;
  std::string etag;
  std::optional<uint64_t> size;
  std::string download_url;
};

std::optional<uint64_t> parse_size(const std::string* s) {
  if (!s || s->empty() || s->size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

HubResult<FileMeta> resolve_meta(Session& session, std::string url) {
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects)
      return unexpected(hub_error("more than " + std::to_string(kMaxRedirects) +
                                  " redirects, last to " + url));
    VEXL_ASSIGN_OR_RETURN(Response r, session.perform(url, /*head=*/true, false, nullptr));
    std::string download_url = url;
    if (r.redirect()) {
      auto target = join_url(url, *r.header("location"));
      if (!target)
        return unexpected(hub_error("redirect from " + url + " to an unusable location \"" +
                                    shown(*r.header("location")) + "\""));
      // Follow only redirects that stay on the endpoint (a renamed repository);
      // a redirect elsewhere (a CDN) carries the file's metadata itself.
      if (!r.header("x-linked-etag") && url_origin(*target) == session.origin()) {
        url = *target;
        continue;
      }
      download_url = *target;
    }
    FileMeta meta;
    const std::string* commit = r.header("x-repo-commit");
    if (!commit || commit->empty())
      return unexpected(hub_error("response from " + url + " has no X-Repo-Commit header"));
    if (!hub_safe_component(*commit))
      return unexpected(
          hub_error("server sent an unsafe commit hash \"" + shown(*commit) + "\" for " + url));
    const std::string* etag = r.header("x-linked-etag");
    if (!etag || etag->empty()) etag = r.header("etag");
    if (!etag || etag->empty())
      return unexpected(hub_error("response from " + url + " has no ETag header"));
    std::string norm = hub_normalize_etag(*etag);
    if (!hub_safe_component(norm))
      return unexpected(hub_error("server sent an unsafe ETag \"" + shown(norm) + "\" for " + url));
    meta.commit = *commit;
    meta.etag = norm;
    meta.size = parse_size(r.header("x-linked-size"));
    if (!meta.size && !r.redirect()) meta.size = parse_size(r.header("content-length"));
    meta.download_url = download_url;
    return meta;
  }
}

std::atomic<uint64_t> g_temp_counter{0};

std::string temp_suffix() {
  return "." + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1));
}

HubResult<void> io(IoResult<void> r) {
  if (!r.ok()) return unexpected(hub_error("IO error: " + r.error().to_string()));
  return {};
}

// GETs `url` (following redirects) into a temporary sibling of `blob`, then
// renames it into place.
HubResult<void> download_blob(Session& session, Env& env, const std::string& url,
                              std::optional<uint64_t> expected, const std::string& blob,
                              const std::string& display_name, bool progress) {
  std::string tmp = blob + temp_suffix() + ".incomplete";
  OpenOptions oo;
  oo.create = true;
  oo.exclusive = true;
  oo.mode = 0644;
  auto opened = env.open_writable(tmp, oo);
  if (!opened.ok()) return unexpected(hub_error("IO error: " + opened.error().to_string()));
  std::unique_ptr<WritableFile> file = std::move(opened).value();

  auto fail = [&](HubError e) -> HubResult<void> {
    file.reset();
    (void)env.remove(tmp);
    return unexpected(std::move(e));
  };

  ProgressBar bar(progress && ::isatty(STDERR_FILENO) == 1, display_name);
  if (expected) bar.set_total(*expected);
  BodySink sink;
  sink.file = file.get();
  sink.progress = &bar;
  std::string current = url;
  bool left_origin = false;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects)
      return fail(hub_error("more than " + std::to_string(kMaxRedirects) +
                            " redirects, last to " + current));
    if (url_origin(current) != session.origin()) left_origin = true;
    auto r = session.perform(current, /*head=*/false, left_origin, &sink);
    if (!r.ok()) return fail(std::move(r).error());
    if (r->redirect()) {
      auto target = join_url(current, *r->header("location"));
      if (!target)
        return fail(hub_error("redirect from " + current + " to an unusable location \"" +
                              shown(*r->header("location")) + "\""));
      current = *target;
      continue;
    }
    if (!expected) {
      if (auto len = parse_size(r->header("content-length"))) expected = len;
    }
    break;
  }
  if (expected && sink.written != *expected) {
    return fail(hub_error("download from " + current + " ended after " +
                          std::to_string(sink.written) + " of " + std::to_string(*expected) +
                          " bytes"));
  }
  bar.finish();
  if (auto r = io(file->sync()); !r.ok()) return fail(std::move(r).error());
  file.reset();
  if (auto r = io(env.rename(tmp, blob)); !r.ok()) {
    (void)env.remove(tmp);
    return r;
  }
  return io(env.sync_dir(parent_dir(blob)));
}

// Points `pointer` at `target` (relative) through a temporary link and a
// rename, so the pointer is either absent or complete.
HubResult<void> install_symlink(Env& env, const std::string& target, const std::string& pointer) {
  std::string tmp = pointer + temp_suffix() + ".link";
  // The file layer has no symbolic links; this is the one call made directly.
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    IoError e = IoError::from_errno(errno, "symlink " + tmp);
    return unexpected(hub_error("IO error: " + e.to_string()));
  }
  if (auto r = io(env.rename(tmp, pointer)); !r.ok()) {
    (void)env.remove(tmp);
    return r;
  }
  return io(env.sync_dir(parent_dir(pointer)));
}

}  // namespace

bool hub_safe_component(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    if (!name_char(c)) return false;
  }
  return true;
}

std::string hub_normalize_etag(std::string_view etag) {
  if (etag.substr(0, 2) == "W/") etag.remove_prefix(2);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return std::string(etag);
}

std::string hub_repo_folder(std::string_view repo_id) {
  std::string out = "models";
  size_t start = 0;
  while (true) {
    size_t slash = repo_id.find('/', start);
    out += "--";
    out += repo_id.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                 : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

HubResult<ModelHub> ModelHub::create(HubOptions options) {
  curl_init_once();
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  if (!url_origin(options.endpoint)) {
    return unexpected(
        hub_error("endpoint is not an http or https URL: \"" + shown(options.endpoint) + "\""));
  }
  if (options.token) {
    for (unsigned char c : *options.token) {
      if (c <= 0x20 || c >= 0x7f)
        return unexpected(
            hub_error("the access token holds a character that an HTTP header cannot carry"));
    }
  }
  if (options.cache_dir.empty()) return unexpected(hub_error("no cache directory"));
  return ModelHub(std::move(options));
}

std::optional<std::string> ModelHub::cached(std::string_view repo_id, std::string_view revision,
                                            std::string_view filename) const {
  if (!split_repo(repo_id).ok() || !caller_component(revision) || !caller_component(filename))
    return std::nullopt;
  std::string storage = join_path(options_.cache_dir, hub_repo_folder(repo_id));
  auto ref = env().read_file(join_path(join_path(storage, "refs"), revision));
  if (!ref.ok()) return std::nullopt;
  std::string_view commit = trim_ascii(*ref);
  // A ref file is data like any other: it names a path only when safe.
  if (!hub_safe_component(commit)) return std::nullopt;
  std::string pointer =
      join_path(join_path(join_path(storage, "snapshots"), commit), filename);
  struct stat st;
  if (::stat(pointer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return pointer;
}

HubResult<std::string> ModelHub::get(std::string_view repo_id, std::string_view revision,
                                     std::string_view filename) const {
  VEXL_TRY(split_repo(repo_id));
  if (!caller_component(revision))
    return unexpected(hub_error("invalid revision \"" + shown(revision) + "\""));
  if (!caller_component(filename))
    return unexpected(hub_error("invalid file name \"" + shown(filename) + "\""));
  if (auto hit = cached(repo_id, revision, filename)) return *hit;

  Env& e = env();
  Session session(options_, *url_origin(options_.endpoint));
  std::string url = options_.endpoint + "/" + std::string(repo_id) + "/resolve/" +
                    std::string(revision) + "/" + std::string(filename);
  VEXL_ASSIGN_OR_RETURN(FileMeta meta, resolve_meta(session, url));

  std::string storage = join_path(options_.cache_dir, hub_repo_folder(repo_id));
  std::string blobs = join_path(storage, "blobs");
  std::string snapshot = join_path(join_path(storage, "snapshots"), meta.commit);
  std::string refs = join_path(storage, "refs");
  std::string blob = join_path(blobs, meta.etag);
  std::string pointer = join_path(snapshot, filename);
  VEXL_TRY(io(e.create_dirs(blobs, 0755)));
  VEXL_TRY(io(e.create_dirs(snapshot, 0755)));
  VEXL_TRY(io(e.create_dirs(refs, 0755)));

  std::string ref_path = join_path(refs, revision);
  auto old_ref = e.read_file(ref_path);
  if (!old_ref.ok() || *old_ref != meta.commit) {
    VEXL_TRY(io(write_file_atomic(e, ref_path, meta.commit, ref_path + temp_suffix() + ".tmp")));
  }

  struct stat st;
  if (::stat(pointer.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return pointer;
  if (::stat(blob.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VEXL_TRY(download_blob(session, e, meta.download_url, meta.size, blob, std::string(filename),
                           options_.progress));
  }
  VEXL_TRY(install_symlink(e, "../../blobs/" + meta.etag, pointer));
  return pointer;
}

std::optional<std::string> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::string hub_cache_dir(const std::string& home) {
  return join_path(home, ".cache/huggingface/hub");
}

std::optional<std::string> read_hub_token(Env& env, const std::string& home) {
  auto text = env.read_file(join_path(home, ".cache/huggingface/token"));
  if (!text.ok()) return std::nullopt;
  std::string_view t = trim_ascii(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string hub_endpoint_from_env() {
  const char* v = std::getenv("HF_ENDPOINT");
  std::string s = (v && *v) ? std::string(v) : std::string(kDefaultHubEndpoint);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

EmbedResult<EmbedderModelFiles> fetch_embedder_model_files(std::optional<std::string> home,
                                                           Env* env) {
  if (!home) home = user_home_dir();
  if (!home) return unexpected(EmbeddingError::model_load("Cache directory cannot be found."));
  Env& e = env ? *env : Env::posix();
  HubOptions opts;
  opts.cache_dir = hub_cache_dir(*home);
  opts.endpoint = hub_endpoint_from_env();
  opts.token = read_hub_token(e, *home);
  opts.env = env;
  auto hub = ModelHub::create(std::move(opts));
  if (!hub.ok())
    return unexpected(EmbeddingError::model_load("HF Hub init failed: " + hub.error().message));
  EmbedderModelFiles files;
  struct Want {
    const char* name;
    std::string* out;
  } wants[] = {{"config.json", &files.config},
               {"tokenizer.json", &files.tokenizer},
               {"model.safetensors", &files.weights}};
  for (const Want& w : wants) {
    auto path = hub->get(kEmbedderModelRepo, kEmbedderModelRevision, w.name);
    if (!path.ok())
      return unexpected(EmbeddingError::model_load(std::string(w.name) + " download failed: " +
                                                   path.error().message));
    *w.out = std::move(path).value();
  }
  return files;
}

}  // namespace vexl

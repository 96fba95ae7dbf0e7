// ModelHub: files of a model repository, kept in the Hugging Face cache layout
// and downloaded over HTTP(S) with libcurl when missing.
//
// Cache layout (shared with every other tool that uses this cache, so it must
// stay exactly so):
//
//   {cache_dir}/models--{org}--{name}/
//     refs/{revision}                text file: the commit hash the revision
//                                    resolved to (no trailing newline)
//     blobs/{etag}                   file content, named by the server's ETag
//     snapshots/{commit}/{filename}  relative symlink "../../blobs/{etag}"
//
// A file is present when refs/{revision} names a commit and
// snapshots/{commit}/{filename} resolves to a file; then no network is used.
//
// Download protocol (what the hub serves):
//   HEAD {endpoint}/{org}/{name}/resolve/{revision}/{filename}
//     -> 200, or 3xx whose Location is another origin (a CDN). Redirects that
//        stay on the endpoint's origin are followed. The response carries
//        X-Repo-Commit (the commit), X-Linked-Etag or ETag (the blob name,
//        possibly W/ and quoted), X-Linked-Size or Content-Length.
//   GET  the final location, following redirects.
//
// Safety rules:
// - The bearer token goes only to the endpoint's own origin (scheme, host,
//   port); once a redirect chain has left that origin it is never sent again.
// - A commit hash or ETag from the server names a cache path only when it is
//   1 to 255 characters of [A-Za-z0-9_-]: no "/", no ".", no "..".
// - A blob is written to a unique "{etag}.{pid}-{n}.incomplete" sibling,
//   flushed and renamed into place; the snapshot symlink is made under a
//   temporary name and renamed too. A killed download leaves only an
//   ".incomplete" file, which no lookup takes as present.
// - Concurrent downloads of one file need no lock: each writes its own
//   temporary file and both renames install the same content.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "embedding/embedder.h"

namespace vexl {

// The hub client's error: one message text, which callers put after their
// own prefix ("config.json download failed: {}").
struct HubError {
  std::string message;
};

template <class T>
using HubResult = Expected<T, HubError>;

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

struct HubOptions {
  std::string cache_dir;  // the ".../huggingface/hub" directory
  std::string endpoint = std::string(kDefaultHubEndpoint);
  std::optional<std::string> token;  // sent as "Authorization: Bearer {}"
  long connect_timeout_s = 15;
  // A transfer slower than one byte per second for this long is abandoned.
  long stall_timeout_s = 60;
  // Draw a progress bar on standard error while downloading, when standard
  // error is a terminal.
  bool progress = true;
  Env* env = nullptr;  // file layer; null means Env::posix()
};

class ModelHub {
 public:
  // Checks the options: the endpoint must be an http or https URL and the
  // token must be printable text (it becomes an HTTP header line).
  static HubResult<ModelHub> create(HubOptions options);

  // Path of `filename` of `repo_id` ("org/name") at `revision`: the snapshot
  // path when the cache holds it (no network), otherwise downloaded first.
  HubResult<std::string> get(std::string_view repo_id, std::string_view revision,
                             std::string_view filename) const;

  // The snapshot path when the cache holds the file; never uses the network.
  std::optional<std::string> cached(std::string_view repo_id, std::string_view revision,
                                    std::string_view filename) const;

  const HubOptions& options() const { return options_; }

 private:
  explicit ModelHub(HubOptions options) : options_(std::move(options)) {}
  Env& env() const { return options_.env ? *options_.env : Env::posix(); }

  HubOptions options_;
};

// "models--{org}--{name}" for "org/name".
std::string hub_repo_folder(std::string_view repo_id);

// True for a server-supplied name that may become one path component.
bool hub_safe_component(std::string_view s);

// The ETag header's value without a leading "W/" and surrounding quotes.
std::string hub_normalize_etag(std::string_view etag);

// The HOME variable when set and non-empty, else the user database's home of
// the current user; nothing when neither exists.
std::optional<std::string> user_home_dir();

// {home}/.cache/huggingface/hub
std::string hub_cache_dir(const std::string& home);

// The token in {home}/.cache/huggingface/token, trimmed; nothing when the
// file is missing, unreadable or blank.
std::optional<std::string> read_hub_token(Env& env, const std::string& home);

// HF_ENDPOINT without trailing slashes when set and non-empty, else the
// public hub.
std::string hub_endpoint_from_env();

inline constexpr std::string_view kEmbedderModelRepo = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr std::string_view kEmbedderModelRevision = "main";

struct EmbedderModelFiles {
  std::string config;     // config.json
  std::string tokenizer;  // tokenizer.json
  std::string weights;    // model.safetensors
};

// Where the local sentence embedder's files come from: the home directory,
// the hub client and the three files, in that order, with the embedder's
// error texts ("Cache directory cannot be found.", "HF Hub init failed: {}",
// "{file} download failed: {}", all as ModelLoad). `home` overrides the
// home-directory lookup when given (tests).
EmbedResult<EmbedderModelFiles> fetch_embedder_model_files(
    std::optional<std::string> home = std::nullopt, Env* env = nullptr);

}  // namespace vexl

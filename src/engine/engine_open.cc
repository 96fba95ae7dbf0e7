// Opening a data directory and the engine's lifetime.
//
// Layout of a data directory (formats beside each component and in
// docs/formats/):
//   LOCK                         holder description; the flock is the lock
//   hlc.json                     clock watermark
//   wal/<tenant>_<scope>.<N>.wal log segments
//   wal/sync.mark                the newest stamp a completed sync covered
//   wal/<segment>.cut-<offset>, wal/<segment>.orphans-<offset>
//                                frames an open cut off or left out, kept
//   sstables/L0-<seq>.sst, L1-<seq>.sst, manifest.json
//   sstables/purge.mark          the latest time a compaction purged by
//   checkpoint.json, snapshots/, dag.snap, hnsw.snap, embedding.cache
#include <algorithm>
#include <cinttypes>
#include <optional>
#include <string_view>
#include <variant>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/pool.h"
#include "embedding/noop_embedder.h"
#include "engine/engine.h"

namespace vexl {

StorageEngine::StorageEngine(VexlConfig config, Env& env)
    : config_(std::move(config)), env_(&env), data_dir_(config_.data_dir) {}

StorageEngine::~StorageEngine() {
  if (!owner_.is_current()) {
    // A copy made by fork(): the parent still writes these files and holds
    // the lock through the same open file descriptions. Nothing is synced
    // or written from here; the clock and the lock skip their own teardown
    // writes in a foreign process, and closing a descriptor leaves the
    // parent's files and lock as they are.
    return;
  }
  // The watermark must be durable before another opener can take the
  // directory, or that opener could start its clock below stamps this
  // engine issued. Then the log files close, and only then LOCK goes.
  if (persistent_clock_) (void)persistent_clock_->flush_and_sync();
  if (wal_) {
    // A clean close vouches for what it flushed, as a sync does: without
    // the mark, a segment lost later would have the other scopes' records,
    // durable since this close, judged as a power loss would leave them.
    // A refused open leaves the mark as it found it.
    std::optional<HybridTimestamp> covered;
    if (opened_) covered = logged_through();
    if (wal_->sync_all().ok() && covered) (void)wal_->note_synced(*covered);
  }
  wal_.reset();
  persistent_clock_.reset();
  if (dir_lock_) dir_lock_->release();
}

Result<void> StorageEngine::observe_stored_stamp(HybridTimestamp ts, std::string_view what,
                                                 std::string_view field) {
  switch (clock_->observe(ts.wall_ms, ts.logical)) {
    case HlcClock::Observe::Merged:
      return {};
    case HlcClock::Observe::TooFarAhead:
    case HlcClock::Observe::WallOutOfRange:
      break;
  }
  // A clock left below stored stamps would stamp new writes at or below the
  // flush watermark, and recovery would then skip them: refuse, as the
  // watermark file's own check does.
  return unexpected(VexlError::internal(
      std::string(what) + (field.empty() ? "" : " ") + std::string(field) + " " +
      std::to_string(ts.wall_ms) +
      " is more than 86400000 ms ahead of system wall clock. System clock may be set "
      "incorrectly. Refusing to open: " + data_dir_));
}

namespace {

// Names the flushes and compactions give their tables (table_file_name).
bool is_table_file_name(std::string_view name) {
  return (name.starts_with("L0-") || name.starts_with("L1-")) && name.ends_with(".sst") &&
         name.size() > 7;
}

}  // namespace

Result<void> StorageEngine::refuse_lost_manifest() const {
  const std::string sst_dir = join_path(data_dir_, "sstables");
  const std::string path = join_path(sst_dir, "manifest.json");
  auto present = env_->exists(path);
  // A file that cannot even be looked at is the manifest load's to report.
  if (!present.ok() || *present) return {};

  std::vector<std::string> tables;
  if (auto dir = env_->exists(sst_dir); dir.ok() && *dir) {
    auto names = env_->list_dir(sst_dir);
    if (!names.ok())
      return unexpected(VexlError::internal("list tables: " + names.error().to_string()));
    for (std::string& name : *names)
      if (is_table_file_name(name)) tables.push_back(std::move(name));
  }
  // A checkpoint that cannot be read says nothing either way.
  std::optional<HybridTimestamp> flushed;
  if (auto cp = checkpoint::load_manifest(*env_, data_dir_); cp.ok() && *cp) {
    const HybridTimestamp mark{(*cp)->hwm_wall_ms, (*cp)->hwm_logical};
    if (mark != HybridTimestamp{}) flushed = mark;
  }
  if (tables.empty() && !flushed) return {};  // a new directory

  std::string found;
  if (!tables.empty()) {
    std::sort(tables.begin(), tables.end());
    constexpr size_t kNamed = 4;
    found = std::to_string(tables.size()) +
            (tables.size() == 1 ? " table file lies" : " table files lie") + " beside it (";
    for (size_t i = 0; i < tables.size() && i < kNamed; ++i)
      found += (i ? ", " : "") + tables[i];
    found += tables.size() > kNamed ? ", ...)" : ")";
  }
  if (flushed) {
    if (!found.empty()) found += " and ";
    found += join_path(data_dir_, "checkpoint.json") +
             " records tables flushed up to wall_ms " + std::to_string(flushed->wall_ms) +
             ", logical " + std::to_string(flushed->logical);
  }
  return unexpected(VexlError::internal("missing manifest: " + path + " does not exist, but " +
                                        found + "; without it their records would be missing "
                                        "from the store: restore it before opening"));
}

Result<void> StorageEngine::load_manifest() {
  const std::string sst_dir = join_path(data_dir_, "sstables");
  if (auto r = env_->create_dirs(sst_dir); !r.ok()) return unexpected(VexlError::io(r.error()));
  VEXL_ASSIGN_OR_RETURN(manifest_, Manifest::load(sst_dir, *env_));
  // Without their marks, recovery would judge a purged record by the clock
  // alone, and a clock behind the purge would bring it back, and the chain
  // check would take a lost record for a purge or a purge for loss; a mark
  // that does not read must not pass for none either.
  // A mark that is intact for all the open knows (it could not open it for
  // writing) is named with the file system's error and kept; only a lost
  // or damaged one is given the remedies that give up what it held.
  auto refuse = [&](std::string_view what, std::string_view file, std::string_view records,
                    std::string_view if_empty,
                    const std::variant<std::string, MarkFile::Problem>& found) {
    std::string message = std::string(what) + ": " + join_path(sst_dir, std::string(file)) + " ";
    if (const auto* problem = std::get_if<MarkFile::Problem>(&found)) {
      message += problem->said();
      if (problem->error) return unexpected(VexlError::internal(std::move(message)));
    } else {
      message += std::get<std::string>(found);
    }
    return unexpected(VexlError::internal(
        std::move(message) + ". It records " + std::string(records) + ", which recovery and the "
        "chain check need to tell a purged record from a lost one. Put back a copy of "
        "sstables/" + std::string(file) + " from a backup of this data directory; without "
        "one, put an empty file in its place: the store then takes " + std::string(if_empty)));
  };
  auto lost = [&] {
    return "is missing, though manifest.json (version " + std::to_string(manifest_->version()) +
           ") says a compaction made it";
  };
  auto refuse_purge = [&](const std::variant<std::string, MarkFile::Problem>& found) {
    return refuse("purge mark", PurgeMark::kFileName,
                  "the latest time a compaction purged deleted records by",
                  "every deletion of a record a compaction reached as old enough to have been "
                  "purged (recovery brings no such deleted record back from the log)",
                  found);
  };
  auto mark = PurgeMark::open(*env_, sst_dir);
  if (!mark.ok()) return refuse_purge(mark.error());
  if (!(*mark)->purged_by() && manifest_->version() >= Manifest::kPurgeMarkVersion)
    return refuse_purge(lost());
  purge_mark_ = std::move(mark).value();

  auto refuse_compactions = [&](const std::variant<std::string, MarkFile::Problem>& found) {
    return refuse("compactions mark", CompactionsMark::kFileName,
                  "which compactions of this directory the store accounts for and, per "
                  "tenant, the newest record they purged",
                  "every record the tables held before each tenant's newest record as possibly "
                  "purged by a compaction it cannot account for, and judges a gap after that "
                  "record, and the records written from then on, exactly",
                  found);
  };
  auto compactions = CompactionsMark::open(*env_, sst_dir);
  if (!compactions.ok()) return refuse_compactions(compactions.error());
  if (!(*compactions)->exists() && manifest_->version() >= Manifest::kCompactionsMarkVersion)
    return refuse_compactions(lost());
  compactions_mark_ = std::move(compactions).value();
  return {};
}

Result<void> StorageEngine::load_tables() {
  // Every listed table is read and checked here, once: a damaged or missing
  // table fails the open, naming its file, instead of taking its records
  // out of every read. Nothing on disk is changed on the way.
  return manifest_->open_tables();
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open(VexlConfig config,
                                                           EngineOptions options) {
  Env& env = options.env ? *options.env : Env::posix();
  std::shared_ptr<StorageEngine> e(new StorageEngine(std::move(config), env));
  const std::string& dir = e->data_dir_;

  if (auto r = env.create_dirs(dir); !r.ok()) return unexpected(VexlError::io(r.error()));
  VEXL_ASSIGN_OR_RETURN(e->dir_lock_, DataDirLock::acquire(dir, env));

  VEXL_ASSIGN_OR_RETURN(e->persistent_clock_, PersistentHlcClock::load(dir, env, options.wall));
  e->clock_ = e->persistent_clock_->clock();
  // Before the log is opened (which may cut a torn tail): a refused open
  // leaves every data file as it found it.
  VEXL_TRY(e->refuse_lost_manifest());
  VEXL_TRY(e->load_manifest());

  // The log and the tables are read at once: neither needs the other, and
  // after a crash each takes a good share of the open. Only the log's side
  // writes (it cuts torn tails), and its error wins, as when it came first.
  std::optional<WalResult<std::unique_ptr<WalManager>>> wal;
  Result<void> tables;
  pool::parallel_invoke(
      [&] {
        wal = WalManager::open_log(env, dir, e->config_.wal_hmac_key,
                                   WalOptions{options.wal_max_segment_bytes});
      },
      [&] { tables = e->load_tables(); });
  if (!wal->ok()) return unexpected(std::move(*wal).error().error);
  e->wal_ = std::move(**wal);
  VEXL_TRY(tables);

  e->stats_ = std::make_unique<EngineStats>();
  for (const WalTailCut& cut : e->wal_->tail_cuts()) {
    e->stats_->add(e->stats_->wal_tail_cuts);
    e->stats_->add(e->stats_->wal_tail_cut_bytes, cut.bytes);
  }
  e->txn_manager_ = std::make_unique<TransactionManager>(e->clock_);
  e->active_ = std::make_shared<MemTable>(e->config_.memtable_capacity_bytes);
  e->dag_ = std::make_shared<CausalDag>();
  e->embedder_ = std::make_shared<NoOpEmbedder>(384);
  e->embedding_cache_ = std::make_shared<EmbeddingCache>(
      e->config_.auto_embed ? e->config_.embedding_cache_capacity : 0);
  e->vector_index_ = std::make_shared<VectorIndex>();
  e->policies_ = std::make_unique<PolicyEvaluator>();
  // Before anything trusts a summary: the clock reads max_ts just below.
  e->repair_table_summaries();

  e->idempotency_bloom_ = BloomFilter::with_capacity(kIdempotencyBloomBits / BloomFilter::kBitsPerKey);
  e->observed_time_index_ = std::make_unique<ObservedTimeIndex>();
  e->tag_index_ = std::make_unique<TagIndex>();
  e->pinned_index_ = std::make_unique<TagIndex>();

  // The clock never stamps at or below what is already in a table, even when
  // the system clock was stepped back since the watermark file was written.
  VEXL_TRY(e->observe_stored_stamp(e->manifest_->flushed_high_water_mark(),
                                   "Flush watermark"));
  HybridTimestamp newest_table{};
  e->manifest_->levels()->for_each([&](const SstEntry& entry) {
    if (entry.summary.record_count > 0) newest_table = std::max(newest_table, entry.summary.max_ts);
  });
  VEXL_TRY(e->observe_stored_stamp(newest_table, "Table timestamp"));

  VEXL_TRY(e->recover());
  if (!e->wal_->mark_found()) {
    // What this open replayed, it took as synced (no mark said otherwise):
    // it is made durable and the new mark says so, so that every later
    // open replays it too. A new directory gets its mark here.
    if (auto r = e->wal_->sync_all(); !r.ok()) return unexpected(std::move(r).error());
    if (auto r = e->wal_->note_synced(e->logged_through()); !r.ok())
      return unexpected(VexlError::internal("Failed to reopen WAL: writing the sync mark: " +
                                            r.error().to_string()));
  }
  // A flush of the log that failed on the way (one the open could go on
  // without, as retiring kept frames) is final all the same: a store that
  // could take no write is refused, saying why.
  if (std::optional<std::string> refused = e->wal_->refusal())
    return unexpected(VexlError::internal("Failed to reopen WAL: " + *refused));
  e->opened_ = true;
#if defined(__GLIBC__)
  // The open frees much that it held for a moment (decoded table texts, log
  // entries) in the arenas of the pool's threads; handing the free pages
  // back keeps the process near what the store holds.
  malloc_trim(0);
#endif
  return e;
}

std::shared_ptr<VectorIndex> StorageEngine::vector_index() const {
  std::shared_lock lock(components_mu_);
  return vector_index_;
}

std::shared_ptr<const Embedder> StorageEngine::embedder() const {
  std::shared_lock lock(components_mu_);
  return embedder_;
}

std::shared_ptr<EmbeddingCache> StorageEngine::embedding_cache() const {
  std::shared_lock lock(components_mu_);
  return embedding_cache_;
}

void StorageEngine::install_embedder(std::shared_ptr<const Embedder> embedder,
                                     std::shared_ptr<EmbeddingCache> cache) {
  std::unique_lock lock(components_mu_);
  embedder_ = std::move(embedder);
  embedding_cache_ = std::move(cache);
}

void StorageEngine::install_vector_index(std::shared_ptr<VectorIndex> index) {
  seed_vectors(*index);
  std::unique_lock lock(components_mu_);
  vector_index_ = std::move(index);
}

std::optional<ChainHash> StorageEngine::chain_tip(std::string_view tenant) const {
  return chain_tips_.tip(tenant);
}

void StorageEngine::set_recall_weights(const std::string& tenant, RecallWeights w) {
  std::unique_lock lock(weights_mu_);
  recall_weights_[tenant] = w;
}

std::optional<RecallWeights> StorageEngine::recall_weights(const std::string& tenant) const {
  std::shared_lock lock(weights_mu_);
  auto it = recall_weights_.find(tenant);
  if (it == recall_weights_.end()) return std::nullopt;
  return it->second;
}

Result<void> StorageEngine::sync() {
  const HybridTimestamp covered = logged_through();
  if (auto r = wal_->sync_all(); !r.ok()) return r;
  // The writes are durable now, but a sync whose mark could not be raised
  // would leave them to be judged as a power loss would leave them, should
  // a segment of another scope be lost later: it is reported.
  if (auto r = wal_->note_synced(covered); !r.ok())
    return unexpected(VexlError::internal("sync mark: " + r.error().to_string()));
  // A watermark a second ahead: stamps issued before this call are covered,
  // and most calls then need no file replacement of their own.
  return persistent_clock_->cover(1000);
}

}  // namespace vexl

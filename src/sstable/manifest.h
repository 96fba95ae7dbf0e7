// The catalogue of one data directory's SSTables: two level lists (level 0
// from memtable flushes, level 1 from compaction, each newest first), the
// sequence counter that names table files, and the flush watermark (the log
// entry stamp at or below which every entry's effect is in a table: recovery
// replays only entries stamped after it, and log collection deletes closed
// segments whose entries are all at or below it). It lives in memory for the engine's
// life; sstables/manifest.json is a copy rewritten whole through
// atomic_write after every change.
//
// manifest.json (two-space pretty JSON, keys in this order):
//   {
//     "version": u32,                      1; 2 once sstables/purge.mark
//                                          exists; 3 once
//                                          sstables/compactions.mark does
//                                          too (never lowered)
//     "next_seq": u64,                     the next table's sequence number,
//                                          above every listed seq (else refused)
//     "flushed_high_water_mark": {"wall_ms": u64, "logical": u16},
//     "l0": [entry...],                    newest first
//     "l1": [entry...]                     newest first
//   }
//   entry:   {"filename": text, "level": u32, "seq": u64, "summary": summary}
//   summary: {"record_count": u32, "min_ts": ts, "max_ts": ts,
//             "tenants": [text...], "event_ids": [uuid text...],
//             "bloom": null | [byte...]}   (bloom may be absent)
// Versions 2 and 3 are the marks' witnesses: a compaction makes the purge
// mark (purge_mark.h) and the compactions mark (compactions_mark.h) before
// it first raises the version, so a directory of version 2 without its
// purge mark, or of version 3 without either, has lost it, and the engine
// refuses to open it rather than take "no mark" for "no compaction
// recorded a purge". Readers take any version (earlier builds never checked
// it, and keep the one they read; a higher one is read as 3 would be, and
// kept).
// Every key is required ("bloom" may be null or absent): a list that is
// missing would read as a level without tables. The file has no checksum:
// the engine checks every listed summary against its table at open and
// replaces one that disagrees (engine_summaries.cc).
// Readers also take each record as an array of its values. A filename is a
// bare name inside the sstables directory: "", ".", "..", or one holding '/'
// or NUL is refused, so a damaged manifest can never point outside it.
//
// A directory gets its manifest.json before its first table file
// (persist_if_absent) and never loses it: a table file or a checkpoint that
// records a flush without a manifest.json is damage, and the engine refuses
// to open it (engine_open.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "sstable/bloom.h"
#include "sstable/sst_error.h"
#include "sstable/sst_reader.h"

namespace vexl {

struct SstEntry {
  std::string filename;
  uint32_t level = 0;
  uint64_t seq = 0;
  SstSummary summary;
  friend bool operator==(const SstEntry&, const SstEntry&) = default;
};

struct ManifestBody {
  uint32_t version = 1;
  uint64_t next_seq = 0;
  HybridTimestamp flushed_high_water_mark{};
  std::vector<SstEntry> l0;
  std::vector<SstEntry> l1;
  friend bool operator==(const ManifestBody&, const ManifestBody&) = default;
};

// Both level lists at one moment, each newest first. Never changed once
// published: readers share one without a lock and without copying the
// summaries (which hold every event id of their table).
//
// Each listed table comes with its decoded records. Whoever holds a
// TableLevels holds every table it lists, so a read that took the lists
// before a compaction still finds the records of the level-0 tables that
// compaction has since deleted from disk, and a read never opens a file.
struct TableLevels {
  struct Table {
    std::shared_ptr<const SstEntry> entry;
    // Null only in a manifest whose tables were never opened (open_tables).
    std::shared_ptr<const SstReader> reader;
  };
  std::vector<Table> l0, l1;

  // Level 0 first, then level 1.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Table& t : l0) visit(*t.entry);
    for (const Table& t : l1) visit(*t.entry);
  }
  template <class Visit>
  void for_each_table(Visit visit) const {
    for (const Table& t : l0) visit(t);
    for (const Table& t : l1) visit(t);
  }
  // The newest version (is_newer_version) of `id` the listed tables hold,
  // or null; it lives as long as this TableLevels.
  const CausalRecord* newest_version(const EventId& id) const;
  // Each table's records, in the order of for_each_table.
  std::vector<std::span<const CausalRecord>> records() const {
    std::vector<std::span<const CausalRecord>> out;
    for_each_table([&](const Table& t) { out.emplace_back(t.reader->records); });
    return out;
  }
};

std::string render_manifest(const ManifestBody& body);
json::JResult<ManifestBody> parse_manifest(std::string_view text);
// "L0-000000000007.sst" / "L1-...": the sequence zero-padded to 12 digits.
std::string table_file_name(uint32_t level, uint64_t seq);

class Manifest {
 public:
  // Loads <sstables_dir>/manifest.json. Only a missing file gives the empty
  // manifest (whether a missing file may stand for a new directory is the
  // engine's to judge); any other read failure is Internal "read manifest:
  // {}" and a damaged file Internal "parse manifest: {}", so a transient
  // error never lets the next flush overwrite the catalogue with an empty
  // one.
  static Result<std::shared_ptr<Manifest>> load(const std::string& sstables_dir,
                                                Env& env = Env::posix());

  const std::string& dir() const { return dir_; }

  // The versions that say sstables/purge.mark, and then also
  // sstables/compactions.mark, exist.
  static constexpr uint32_t kPurgeMarkVersion = 2;
  static constexpr uint32_t kCompactionsMarkVersion = 3;
  uint32_t version() const;
  // Raises the version the next persist writes; it is never lowered.
  void raise_version(uint32_t version);

  // Reads and checks every listed table that is not open yet and lists it
  // with its records from then on. A table that cannot be read is
  // SstableError "<path>: <why>", and then no table is attached: the engine
  // refuses to open rather than serve a catalogue with a hole in it.
  Result<void> open_tables();

  // The next sequence number. Refused (Internal) once next_seq is at the
  // top of its range: it never wraps to numbers that name listed tables.
  Result<uint64_t> allocate_seq();
  struct NewTable {
    uint64_t seq;
    std::string filename;  // table_file_name(level, seq)
  };
  // A sequence number and the name of the table of `level` it gives. Also
  // refused when a listed table already has that name (only a manifest
  // whose names disagree with their seqs lists one): the new table's file
  // would replace it.
  Result<NewTable> allocate_table(uint32_t level);
  // Raises the watermark to the entry's max_ts when greater, then puts the
  // entry at the front of l0, in one hold of the lock.
  void record_flush(SstEntry entry);
  // The same with the watermark raised only to `flushed_bound`: the engine
  // passes the log stamp up to which every entry is known to be in a table,
  // which can be lower than the entry's max_ts while older writes are in
  // flight, and higher when the flushed versions were logged later than
  // their write_ts (imports, marks, field updates). `reader` holds the
  // table's records (the writer's input), so the table is never read back
  // from disk while this manifest lives.
  void record_flush(SstEntry entry, HybridTimestamp flushed_bound,
                    std::shared_ptr<const SstReader> reader = nullptr);
  void add_l1(SstEntry entry, std::shared_ptr<const SstReader> reader = nullptr);
  void remove_l0(const std::vector<std::string>& filenames);
  // Puts `summary` in place of the listed summary of the table `filename`
  // (a summary rebuilt from the table itself); the entry keeps its place.
  void replace_summary(const std::string& filename, const SstSummary& summary);

  std::vector<SstEntry> l0_entries() const;
  std::vector<SstEntry> l1_entries() const;
  // The level lists as they are now; every change publishes a new value.
  std::shared_ptr<const TableLevels> levels() const;
  HybridTimestamp flushed_high_water_mark() const;
  ManifestBody body() const;

  // Writes the whole body through atomic_write, holding the read lock so
  // every file written is one consistent state. Callers serialise persists
  // (the engine's commit/flush lock): they share manifest.json.tmp.
  SstResult<void> persist();
  // persist, when no manifest.json of this catalogue is on disk yet (it was
  // loaded as missing and never persisted since). A flush calls it before
  // writing its table file, so that no crash can leave a table file in a
  // directory without a manifest: a missing manifest beside table files is
  // then always a lost one. Same callers' lock as persist.
  SstResult<void> persist_if_absent();

 private:
  Manifest(std::string dir, ManifestBody body, Env& env, bool on_disk);
  // Publishes a copy of the level lists changed by `change`; the entries
  // themselves are shared, not copied. Called with mu_ held for writing.
  template <class Change>
  void change_levels(Change change);
  // Both with mu_ held for writing.
  Result<uint64_t> allocate_seq_locked();
  // Keeps next_seq above every listed seq, so a manifest this catalogue
  // writes always loads, whoever chose the seq of an added table.
  void raise_next_seq_past(uint64_t seq);

  const std::string dir_;
  Env& env_;
  mutable std::shared_mutex mu_;
  ManifestBody head_;  // version, next_seq and watermark; its lists stay empty
  std::shared_ptr<const TableLevels> levels_;
  std::atomic<bool> on_disk_;  // manifest.json was read or written
};

}  // namespace vexl

/*
 * Keeps the catalogue of tables in memory and stores it as manifest.json. The scalar fields live
 * in head_ and the two table lists in an immutable TableLevels behind a shared pointer; a change
 * copies the lists, edits the copy and swaps the pointer under mu_, so snapshots already handed
 * out stay as they were. load parses the file into entries without readers, and open_tables
 * attaches the readers. Changes stay in memory until persist renders both parts and replaces the
 * file.
 */
#include "sstable/manifest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/causal_record.h"
#include "core/pool.h"
#include "core/pretty_writer.h"
#include "core/read_apart.h"
#include "core/record_version.h"
#include "core/typed_json.h"
#include "sstable/atomic_write.h"

namespace vexl {

using namespace json;

namespace {

// A name's position in these lists is the case number that its reader function switches on, so the
// lists and the switches must change together.
constexpr std::string_view kBodyFields[] = {"version", "next_seq", "flushed_high_water_mark",
                                            "l0", "l1"};
constexpr std::string_view kEntryFields[] = {"filename", "level", "seq", "summary"};
constexpr std::string_view kSummaryFields[] = {"record_count", "min_ts",    "max_ts",
                                               "tenants",      "event_ids", "bloom"};

// Calls `element` for each element of an array at the reader's position.
template <class F>
JResult<void> read_array(Reader& r, F&& element) {
  if (r.peek() != Reader::Kind::Array) return unexpected(r.invalid_type("a sequence"));
  VEXL_TRY(r.begin_array());
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return {};
    VEXL_TRY(element());
  }
}

// The name is later joined to the tables directory and the file there is opened or removed, so a
// separator or a dot name could lead outside it. A NUL would end the path early in a system call.
bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Fills the summary field by field as the keys arrive. The first five fields are required; bloom,
// the sixth, may be left out or null, and both leave the summary without a filter.
JResult<SstSummary> read_summary(Reader& r) {
  SstSummary s;
  static constexpr StructShape kShape{"struct SstSummary", "struct SstSummary with 6 elements",
                                     kSummaryFields, first_fields(5), 5};
  VEXL_TRY(read_struct(
      r, kShape,
      [&](size_t f) -> JResult<void> {
        switch (f) {
          case 0: {
            VEXL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, UINT32_MAX, "u32"));
            s.record_count = static_cast<uint32_t>(v);
            return {};
          }
          case 1: {
            VEXL_ASSIGN_OR_RETURN(s.min_ts, read_timestamp(r));
            return {};
          }
          case 2: {
            VEXL_ASSIGN_OR_RETURN(s.max_ts, read_timestamp(r));
            return {};
          }
          case 3:
            return read_array(r, [&]() -> JResult<void> {
              VEXL_ASSIGN_OR_RETURN(std::string t, r.read_string());
              s.tenants.insert(std::move(t));
              return {};
            });
          case 4: {
            s.event_ids.clear();
            VEXL_TRY(read_array(r, [&]() -> JResult<void> {
              VEXL_ASSIGN_OR_RETURN(EventId id, read_event_id(r));
              s.event_ids.push_back(id);
              return {};
            }));
            // The file may list ids in another order or twice; equality compares the vectors
            // position by position, so they are brought to the one agreed form.
            sort_distinct(s.event_ids);
            return {};
          }
          default: {
            if (r.take_null()) {
              s.bloom.reset();
              return {};
            }
            // The usual array of plain numbers in one scan; anything else
            // element by element, for its errors.
            std::string bytes;
            if (!r.take_byte_array(bytes)) {
              VEXL_TRY(read_array(r, [&]() -> JResult<void> {
                VEXL_ASSIGN_OR_RETURN(uint64_t b, read_unsigned(r, 255, "u8"));
                bytes.push_back(static_cast<char>(b));
                return {};
              }));
            }
            // Bytes that do not decode fail the entry; they are not treated like an absent filter.
            auto bloom = BloomFilter::from_bytes(bytes);
            if (!bloom.ok()) return unexpected(r.error(ErrorKind::Custom, bloom.error().message()));
            s.bloom = std::move(bloom).value();
            return {};
          }
        }
      }));
  return s;
}

JResult<SstEntry> read_entry(Reader& r) {
  SstEntry e;
  static constexpr StructShape kShape{"struct SstEntry", "struct SstEntry with 4 elements",
                                     kEntryFields, first_fields(4), 4};
  VEXL_TRY(read_struct(r, kShape,
                       [&](size_t f) -> JResult<void> {
                         switch (f) {
                           case 0: {
                             VEXL_TRY(r.read_string_into(e.filename));
                             if (!is_bare_file_name(e.filename))
                               return unexpected(r.error(
                                   ErrorKind::InvalidValue,
                                   "invalid table filename " + std::string(e.filename) +
                                       ": expected a bare file name inside the sstables "
                                       "directory"));
                             return {};
                           }
                           case 1: {
                             VEXL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, UINT32_MAX, "u32"));
                             e.level = static_cast<uint32_t>(v);
                             return {};
                           }
                           case 2: {
                             VEXL_ASSIGN_OR_RETURN(e.seq, read_unsigned(r, UINT64_MAX, "u64"));
                             return {};
                           }
                           default: {
                             VEXL_ASSIGN_OR_RETURN(e.summary, read_summary(r));
                             return {};
                           }
                         }
                       }));
  return e;
}

void render_summary(PrettyWriter& w, const SstSummary& s) {
  w.begin_object();
  w.key("record_count");
  w.u64(s.record_count);
  w.key("min_ts");
  w.timestamp(s.min_ts);
  w.key("max_ts");
  w.timestamp(s.max_ts);
  // Tenants are a set: sorting them (ids are kept sorted) makes two writes of
  // one summary identical.
  std::vector<std::string_view> tenants(s.tenants.begin(), s.tenants.end());
  std::sort(tenants.begin(), tenants.end());
  w.key("tenants");
  w.begin_array();
  for (std::string_view t : tenants) w.string(t);
  w.end_array();
  w.key("event_ids");
  w.begin_array();
  for (const EventId& id : s.event_ids) w.string(id.to_string());
  w.end_array();
  w.key("bloom");
  if (s.bloom) {
    // The filter is stored as an array of numbers, one a byte. The cast matters where char is
    // signed: byte 0xFF would otherwise widen to 18446744073709551615 instead of 255.
    std::string bytes = s.bloom->to_bytes();
    w.begin_array();
    for (char c : bytes) w.u64(static_cast<uint8_t>(c));
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
}

// Below this many bytes a manifest is read in order on the calling thread.
constexpr size_t kParallelManifestBytes = 1 << 20;

// The table list at the reader's position, when it is a plain array whose
// entries all read apart: each entry lists every id of its table, so a
// large manifest's entries are read on the pool. None leaves the reader
// where it was, for the reading in order and its errors.
std::optional<std::vector<SstEntry>> read_entries_apart(Reader& r, std::string_view text) {
  // Counted from the reader's position, because the text handed to the splitter starts there;
  // skip_read_apart takes the same count.
  size_t end = 0;
  const auto elements = split_json_array(text.substr(r.offset()), &end);
  if (!elements) return std::nullopt;
  auto read = [](std::string_view text) -> std::optional<SstEntry> {
    Reader element(text);
    auto e = read_entry(element);
    // An entry counts only when it parses and nothing follows it in its element. One bad entry
    // gives up the whole parallel attempt.
    if (!e.ok() || !element.expect_end().ok()) return std::nullopt;
    return std::move(*e);
  };
  auto out = read_elements_apart<SstEntry>(*elements, 1, read);
  if (out) r.skip_read_apart(end);
  return out;
}

// These two overloads let one renderer walk plain entries (render_manifest) and shared ones
// (persist), so that persist need not copy each table's ids first.
const SstEntry& entry_of(const SstEntry& e) { return e; }
const SstEntry& entry_of(const TableLevels::Table& t) { return *t.entry; }

template <class List>
void render_entries(PrettyWriter& w, const List& entries) {
  w.begin_array();
  for (const auto& item : entries) {
    const SstEntry& e = entry_of(item);
    w.begin_object();
    w.key("filename");
    w.string(e.filename);
    w.key("level");
    w.u64(e.level);
    w.key("seq");
    w.u64(e.seq);
    w.key("summary");
    render_summary(w, e.summary);
    w.end_object();
  }
  w.end_array();
}

// The lists come as arguments and b's own are not looked at: persist passes head_, whose lists are
// kept empty. Fields are written in the order of kBodyFields.
template <class List>
std::string render_body(const ManifestBody& b, const List& l0, const List& l1) {
  std::string out;
  PrettyWriter w(out);
  w.begin_object();
  w.key("version");
  w.u64(b.version);
  w.key("next_seq");
  w.u64(b.next_seq);
  w.key("flushed_high_water_mark");
  w.timestamp(b.flushed_high_water_mark);
  w.key("l0");
  render_entries(w, l0);
  w.key("l1");
  render_entries(w, l1);
  w.end_object();
  return out;
}

// Moves each entry into shared, const storage with a null reader, which marks the table as not
// opened yet. The vector itself keeps its length and is left holding moved-from entries.
std::vector<TableLevels::Table> share_entries(std::vector<SstEntry>&& entries) {
  std::vector<TableLevels::Table> out;
  out.reserve(entries.size());
  for (SstEntry& e : entries)
    out.push_back({std::make_shared<const SstEntry>(std::move(e)), nullptr});
  return out;
}

// A deep copy, with all ids and filter bits of each table, so it costs far more than taking a
// snapshot with levels().
std::vector<SstEntry> copy_entries(const std::vector<TableLevels::Table>& tables) {
  std::vector<SstEntry> out;
  out.reserve(tables.size());
  for (const auto& t : tables) out.push_back(*t.entry);
  return out;
}

}  // namespace

std::string render_manifest(const ManifestBody& b) { return render_body(b, b.l0, b.l1); }

JResult<ManifestBody> parse_manifest(std::string_view text) {
  Reader r(text);
  ManifestBody b;
  auto entries = [&](std::vector<SstEntry>& out) -> JResult<void> {
    if (text.size() >= kParallelManifestBytes) {
      if (auto apart = read_entries_apart(r, text)) {
        out = std::move(*apart);
        return {};
      }
    }
    return read_array(r, [&]() -> JResult<void> {
      VEXL_ASSIGN_OR_RETURN(SstEntry e, read_entry(r));
      out.push_back(std::move(e));
      return {};
    });
  };
  // Both level lists are required: a catalogue that lost one would read as
  // one without those tables, and their records would vanish in silence.
  static constexpr StructShape kShape{"struct ManifestBody",
                                     "struct ManifestBody with 5 elements", kBodyFields,
                                     first_fields(5), 5};
  VEXL_TRY(read_struct(r, kShape, [&](size_t f) -> JResult<void> {
                         switch (f) {
                           case 0: {
                             VEXL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, UINT32_MAX, "u32"));
                             b.version = static_cast<uint32_t>(v);
                             return {};
                           }
                           case 1: {
                             VEXL_ASSIGN_OR_RETURN(b.next_seq, read_unsigned(r, UINT64_MAX, "u64"));
                             return {};
                           }
                           case 2: {
                             VEXL_ASSIGN_OR_RETURN(b.flushed_high_water_mark, read_timestamp(r));
                             return {};
                           }
                           case 3: b.l0.clear(); return entries(b.l0);
                           default: b.l1.clear(); return entries(b.l1);
                         }
                       }));
  // Text after the closing brace is refused, so a file with a second document or leftover bytes at
  // its end does not load.
  VEXL_TRY(r.expect_end());
  // The store hands out next_seq and raises it past every table it lists,
  // so a listed seq at or above it is damage, and trusting it would name
  // the next table after a listed one and write it over that table's file.
  for (const auto* level : {&b.l0, &b.l1})
    for (const SstEntry& e : *level)
      if (e.seq >= b.next_seq)
        return unexpected(JsonError{
            ErrorKind::InvalidValue,
            "next_seq " + std::to_string(b.next_seq) + " is not above the seq " +
                std::to_string(e.seq) + " of the listed table " + e.filename +
                ": the next table would take a listed table's sequence number"});
  return b;
}

// Looks in every table, as several may hold a version of the id; on a tie the first one visited
// stays. Each table must have its reader attached, so open_tables has to succeed first. The result
// points into a reader's records: keep this TableLevels alive while using it.
const CausalRecord* TableLevels::newest_version(const EventId& id) const {
  const CausalRecord* newest = nullptr;
  for_each_table([&](const Table& t) {
    const CausalRecord* r = t.reader->find(id);
    if (r && (!newest || is_newer_version(*r, *newest))) newest = r;
  });
  return newest;
}

// Level 1 and seq 42 give "L1-000000000042.sst". Twelve digits is a minimum, so a longer number
// widens the name and is not cut. The longest name has 1 + 10 + 1 + 20 + 4 = 36 characters, which
// fits the buffer.
std::string table_file_name(uint32_t level, uint64_t seq) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "L%u-%012llu.sst", level, static_cast<unsigned long long>(seq));
  return buf;
}

Result<std::shared_ptr<Manifest>> Manifest::load(const std::string& sstables_dir, Env& env) {
  std::string path = join_path(sstables_dir, "manifest.json");
  auto text = env.read_file(path);
  if (!text.ok()) {
    // Only a missing file means a new, empty catalogue, noted as not on disk for
    // persist_if_absent. Another read error must stop the load, or a store that cannot be read for
    // the moment would look empty.
    if (text.error().os_code == ENOENT)
      return std::shared_ptr<Manifest>(new Manifest(sstables_dir, ManifestBody{}, env, false));
    return unexpected(VexlError::internal("read manifest: " + text.error().to_string()));
  }
  auto body = parse_manifest(*text);
  if (!body.ok())
    return unexpected(VexlError::internal("parse manifest: " + body.error().to_string()));
  return std::shared_ptr<Manifest>(
      new Manifest(sstables_dir, std::move(body).value(), env, true));
}

// Splits the parsed body in two: the lists go to levels_, the rest to head_. No lock is needed, as
// nobody else can hold the object yet.
Manifest::Manifest(std::string dir, ManifestBody body, Env& env, bool on_disk)
    : dir_(std::move(dir)), env_(env), on_disk_(on_disk) {
  auto levels = std::make_shared<TableLevels>();
  levels->l0 = share_entries(std::move(body.l0));
  levels->l1 = share_entries(std::move(body.l1));
  // share_entries emptied the entries but not the vectors; without these clears head_ would carry
  // hollow entries into each copy that body() makes.
  body.l0.clear();
  body.l1.clear();
  head_ = std::move(body);
  levels_ = std::move(levels);
}

Result<uint64_t> Manifest::allocate_seq() {
  std::unique_lock lock(mu_);
  return allocate_seq_locked();
}

// Takes no lock itself: the caller must hold mu_ exclusively, as allocate_table does, so that the
// number and the name check belong to one step.
Result<uint64_t> Manifest::allocate_seq_locked() {
  // The last value is never handed out: next_seq must stay above every
  // listed seq, and past it the counter would wrap to names in use.
  if (head_.next_seq == UINT64_MAX)
    return unexpected(VexlError::internal("sstable manifest: table sequence numbers used up "
                                          "(next_seq " + std::to_string(head_.next_seq) + ")"));
  // Raised in memory only. If the process ends before the next persist, a reload can hand out the
  // same number again, which no listed table has then taken.
  return head_.next_seq++;
}

Result<Manifest::NewTable> Manifest::allocate_table(uint32_t level) {
  std::unique_lock lock(mu_);
  VEXL_ASSIGN_OR_RETURN(const uint64_t seq, allocate_seq_locked());
  NewTable out{seq, table_file_name(level, seq)};
  // A fresh seq names no listed table unless a listed name disagrees with
  // its seq; the table writer replaces whatever file has the name.
  bool listed = false;
  // Each listed table in both levels is compared by name. On a match the number stays used, so a
  // retry gets the next one.
  levels_->for_each([&](const SstEntry& e) { listed = listed || e.filename == out.filename; });
  if (listed)
    return unexpected(VexlError::internal("sstable manifest: new table " + out.filename +
                                          " would replace the listed table of that name"));
  return out;
}

// The caller holds mu_ exclusively. With next_seq 5, a table of seq 7 raises it to 8 and one of
// seq 4 leaves it alone. The largest value is kept as it is, since adding 1 would wrap to 0.
void Manifest::raise_next_seq_past(uint64_t seq) {
  if (seq >= head_.next_seq) head_.next_seq = seq == UINT64_MAX ? seq : seq + 1;
}

// The caller holds mu_ exclusively. The copy shares entries and readers with the old lists, so a
// change costs pointers, not ids. `change` works on a private copy, and the new lists become
// visible only when it has finished.
template <class Change>
void Manifest::change_levels(Change change) {
  auto next = std::make_shared<TableLevels>(*levels_);
  change(*next);
  levels_ = std::move(next);
}

void Manifest::record_flush(SstEntry entry) {
  // Read out first: in a single call the entry could be moved from before its max_ts is read, as
  // the order of evaluating arguments is not fixed.
  const HybridTimestamp max_ts = entry.summary.max_ts;
  record_flush(std::move(entry), max_ts);
}

void Manifest::record_flush(SstEntry entry, HybridTimestamp flushed_bound,
                            std::shared_ptr<const SstReader> reader) {
  // Built before the lock is taken, which keeps the allocation and the move out of the locked
  // part.
  TableLevels::Table table{std::make_shared<const SstEntry>(std::move(entry)), std::move(reader)};
  std::unique_lock lock(mu_);
  // The mark only rises, so a flush with an older bound leaves it. It changes under the same lock
  // as the list, so body() and persist see the table and its mark together.
  if (flushed_bound > head_.flushed_high_water_mark)
    head_.flushed_high_water_mark = flushed_bound;
  raise_next_seq_past(table.entry->seq);
  // Put in front because the list runs newest first, the order a compaction takes its inputs in.
  change_levels([&](TableLevels& l) { l.l0.insert(l.l0.begin(), std::move(table)); });
}

// Like record_flush, but flushed_high_water_mark stays: a compaction's records come from tables
// that were flushed before.
void Manifest::add_l1(SstEntry entry, std::shared_ptr<const SstReader> reader) {
  TableLevels::Table table{std::make_shared<const SstEntry>(std::move(entry)), std::move(reader)};
  std::unique_lock lock(mu_);
  raise_next_seq_past(table.entry->seq);
  change_levels([&](TableLevels& l) { l.l1.insert(l.l1.begin(), std::move(table)); });
}

// Drops the named tables from the list only; the files stay for the caller to delete once the
// change is persisted. Names that are not listed are ignored.
void Manifest::remove_l0(const std::vector<std::string>& filenames) {
  std::unique_lock lock(mu_);
  change_levels([&](TableLevels& l) {
    std::erase_if(l.l0, [&](const TableLevels::Table& t) {
      return std::find(filenames.begin(), filenames.end(), t.entry->filename) != filenames.end();
    });
  });
}

void Manifest::replace_summary(const std::string& filename, const SstSummary& summary) {
  std::unique_lock lock(mu_);
  change_levels([&](TableLevels& l) {
    for (auto* list : {&l.l0, &l.l1})
      for (TableLevels::Table& t : *list)
        if (t.entry->filename == filename) {
          // Entries are shared with snapshots and const, so a corrected copy takes the old one's
          // place. The table keeps its reader, but the entry has a new address, by which a running
          // open_tables will not find it.
          auto fixed = std::make_shared<SstEntry>(*t.entry);
          fixed->summary = summary;
          t.entry = std::move(fixed);
        }
  });
}

// Attaches a reader to each listed table that has none. It is all or nothing: after one failure no
// reader is attached, and those already opened are dropped.
Result<void> Manifest::open_tables() {
  // Files are read without the lock; the readers are attached to the same
  // entries (by identity) in one change afterwards.
  const std::shared_ptr<const TableLevels> listed = levels();
  // Plain pointers suffice: `listed` owns the entries until the function returns. That also keeps
  // their addresses from being reused, which the match by address further down relies on.
  std::vector<const SstEntry*> todo;
  listed->for_each_table([&](const TableLevels::Table& t) {
    if (!t.reader) todo.push_back(t.entry.get());
  });
  // Two tables are read at a time, each decoded on the worker pool: the
  // steps of one table that run on one thread (reading, decompressing,
  // indexing its ids) overlap the other's, while at most two decoded texts
  // are held at once. The first table in list order that cannot be read
  // names the failure, as when they are read one by one.
  std::vector<std::shared_ptr<const SstReader>> readers(todo.size());
  std::vector<std::optional<VexlError>> failures(todo.size());
  std::atomic<size_t> first_failure{todo.size()};
  // One call takes the even positions and the other the odd ones, so each slot of `readers` and
  // `failures` has a single writer and needs no lock.
  auto open_every_other = [&](size_t from) {
    // A failure stops only the positions after it. If table 3 of five fails first, the even side
    // still opens 0 and 2 but not 4; should 2 fail as well, 2 is the one reported.
    for (size_t i = from; i < todo.size() && i < first_failure.load(); i += 2) {
      const std::string path = join_path(dir_, todo[i]->filename);
      auto reader = SstReader::open(path, env_);
      if (reader.ok()) {
        readers[i] = std::move(*reader);
        continue;
      }
      failures[i] = VexlError(VexlError::SstableError{path + ": " + reader.error().message()});
      size_t seen = first_failure.load();
      // Lowers first_failure to i unless it is already lower. A failed exchange reloads `seen`, so
      // the loop ends once the other side has stored a smaller position.
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
      return;
    }
  };
  if (todo.size() < 2) open_every_other(0);
  else pool::parallel_invoke([&] { open_every_other(0); }, [&] { open_every_other(1); });
  if (first_failure.load() < todo.size()) return unexpected(std::move(*failures[first_failure]));
  std::unordered_map<const SstEntry*, std::shared_ptr<const SstReader>> opened;
  for (size_t i = 0; i < todo.size(); ++i) opened.emplace(todo[i], std::move(readers[i]));
  // With nothing to attach, the lists are not copied and the current snapshot stays in place.
  if (opened.empty()) return {};
  std::unique_lock lock(mu_);
  // The lists may have changed while the files were read: a table removed since is simply not met,
  // and one that has gained a reader keeps it.
  change_levels([&](TableLevels& l) {
    for (auto* list : {&l.l0, &l.l1})
      for (TableLevels::Table& t : *list)
        if (auto it = opened.find(t.entry.get()); !t.reader && it != opened.end())
          t.reader = it->second;
  });
  return {};
}

// The lock covers only the copying of the pointer. The caller then reads one fixed state for as
// long as it holds the result, and later changes do not show in it.
std::shared_ptr<const TableLevels> Manifest::levels() const {
  std::shared_lock lock(mu_);
  return levels_;
}

// Takes a snapshot of its own, as l1_entries does, so calling one after the other can straddle a
// change; levels() and body() give both lists of one moment.
std::vector<SstEntry> Manifest::l0_entries() const { return copy_entries(levels()->l0); }

std::vector<SstEntry> Manifest::l1_entries() const { return copy_entries(levels()->l1); }

uint32_t Manifest::version() const {
  std::shared_lock lock(mu_);
  return head_.version;
}

void Manifest::raise_version(uint32_t version) {
  std::unique_lock lock(mu_);
  // Takes the larger of the two, so a call with an older version changes nothing. The file shows
  // the new value after the next persist.
  head_.version = std::max(head_.version, version);
}

HybridTimestamp Manifest::flushed_high_water_mark() const {
  std::shared_lock lock(mu_);
  return head_.flushed_high_water_mark;
}

// Puts the two parts together again under one lock, so the scalar fields match the lists.
ManifestBody Manifest::body() const {
  std::shared_lock lock(mu_);
  ManifestBody b = head_;
  b.l0 = copy_entries(levels_->l0);
  b.l1 = copy_entries(levels_->l1);
  return b;
}

SstResult<void> Manifest::persist() {
  // Held through the write: snapshots can still be taken meanwhile, but changes wait, so the file
  // shows one state. The shared lock is enough because on_disk_, the one member set here, is
  // atomic.
  std::shared_lock lock(mu_);
  VEXL_TRY(atomic_write(join_path(dir_, "manifest.json"),
                        render_body(head_, levels_->l0, levels_->l1), env_));
  // Reached only when the write succeeded, so after a failure persist_if_absent tries again.
  on_disk_.store(true, std::memory_order_relaxed);
  return {};
}

SstResult<void> Manifest::persist_if_absent() {
  // Checked without the lock: the flag only ever goes from false to true, so an outdated false
  // costs no more than one extra write.
  if (on_disk_.load(std::memory_order_relaxed)) return {};
  return persist();
}

}  // namespace vexl

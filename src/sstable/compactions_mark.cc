/*
 * Turns the compactions mark into bytes and back, and keeps the last recorded value in memory
 * beside its file. open finds the file, decodes what it holds and hands both to a new object;
 * record then writes a whole new mark through MarkFile and updates the copy in memory. current,
 * exists and reach_of answer from that copy under the same mutex, without touching the file.
 */
#include "sstable/compactions_mark.h"

#include <algorithm>

#include "core/byte_io.h"

namespace vexl {

HybridTimestamp CompactionsMark::Record::reach_of(std::string_view tenant) const {
  auto it = reach.find(tenant);
  return it == reach.end() ? unlisted_reach : it->second;
}

void CompactionsMark::Record::raise(std::string_view tenant, HybridTimestamp through) {
  // A tenant not yet listed starts from unlisted_reach, not from zero, or listing it with an older
  // `through` would lower its reach.
  const HybridTimestamp to = std::max(reach_of(tenant), through);
  if (to != HybridTimestamp{}) reach.insert_or_assign(std::string(tenant), to);
}

std::string CompactionsMark::encode(const Record& r) {
  std::string fields;
  put_le<uint64_t>(fields, r.l1_seq);
  put_le<uint64_t>(fields, r.unlisted_reach.wall_ms);
  put_le<uint16_t>(fields, r.unlisted_reach.logical);
  for (const auto& [tenant, reach] : r.reach) {
    put_le<uint32_t>(fields, static_cast<uint32_t>(tenant.size()));
    fields += tenant;
    put_le<uint64_t>(fields, reach.wall_ms);
    put_le<uint16_t>(fields, reach.logical);
  }
  return MarkFile::seal(kMagic, fields);
}

Expected<CompactionsMark::Record, std::string> CompactionsMark::decode(std::string_view bytes) {
  VEXL_ASSIGN_OR_RETURN(std::string_view fields, MarkFile::unseal_growing(kMagic, kBytes, bytes));
  ByteReader r(fields);
  Record out;
  (void)(r.take_le(out.l1_seq) && r.take_le(out.unlisted_reach.wall_ms) &&
         r.take_le(out.unlisted_reach.logical));
  while (r.left() > 0) {
    // The reader starts after the 8 magic bytes, so they are added back to give an offset in the
    // file: with the 18 fixed bytes read, the first tenant is at 8 + 18 = 26.
    const size_t at = 8 + fields.size() - r.left();
    uint32_t length = 0;
    std::string_view tenant;
    HybridTimestamp reach;
    if (!r.take_le(length) || !r.take(length, tenant) || !r.take_le(reach.wall_ms) ||
        !r.take_le(reach.logical))
      return unexpected("its tenant at byte " + std::to_string(at) + " runs past its end");
    // Strictly ascending ids keep the hint at the end right and rule out a tenant listed twice
    // with two reaches.
    if (!out.reach.empty() && tenant <= out.reach.rbegin()->first)
      return unexpected("its tenant at byte " + std::to_string(at) +
                        " is not listed after the one before it");
    out.reach.emplace_hint(out.reach.end(), tenant, reach);
  }
  return out;
}

Expected<std::unique_ptr<CompactionsMark>, MarkFile::Problem> CompactionsMark::open(
    Env& env, const std::string& dir) {
  const std::string path = join_path(dir, kFileName);
  VEXL_ASSIGN_OR_RETURN(MarkFile::Found found, MarkFile::find(env, path, true));
  Record current;
  if (found.bytes && !found.bytes->empty()) {
    auto decoded = decode(*found.bytes);
    if (!decoded.ok()) return unexpected(MarkFile::Problem{std::move(decoded).error(), {}});
    current = *decoded;
  }
  return std::unique_ptr<CompactionsMark>(new CompactionsMark(
      MarkFile(env, path, std::move(found.file)), found.bytes.has_value(), current));
}

bool CompactionsMark::exists() const {
  std::lock_guard lock(mu_);
  return exists_;
}

CompactionsMark::Record CompactionsMark::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

HybridTimestamp CompactionsMark::reach_of(std::string_view tenant) const {
  std::lock_guard lock(mu_);
  return current_.reach_of(tenant);
}

IoResult<void> CompactionsMark::record(const Record& r) {
  std::lock_guard lock(mu_);
  // The file goes first: when the write fails, the copy in memory still says what was last
  // recorded.
  VEXL_TRY(file_.write(encode(r)));
  current_ = r;
  exists_ = true;
  return {};
}

}  // namespace vexl

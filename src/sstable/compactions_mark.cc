#include "sstable/compactions_mark.h"

#include "core/byte_io.h"

namespace vexl {

std::string CompactionsMark::encode(const Record& r) {
  std::string fields;
  put_le<uint64_t>(fields, r.l1_seq);
  put_le<uint64_t>(fields, r.purge_reach.wall_ms);
  put_le<uint16_t>(fields, r.purge_reach.logical);
  return MarkFile::seal(kMagic, fields);
}

Expected<CompactionsMark::Record, std::string> CompactionsMark::decode(std::string_view bytes) {
  VEXL_ASSIGN_OR_RETURN(std::string_view fields, MarkFile::unseal(kMagic, kBytes, bytes));
  ByteReader r(fields);
  Record out;
  (void)(r.take_le(out.l1_seq) && r.take_le(out.purge_reach.wall_ms) &&
         r.take_le(out.purge_reach.logical));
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

IoResult<void> CompactionsMark::record(const Record& r) {
  std::lock_guard lock(mu_);
  VEXL_TRY(file_.write(encode(r)));
  current_ = r;
  exists_ = true;
  return {};
}

}  // namespace vexl

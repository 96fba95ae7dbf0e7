#include "sstable/purge_mark.h"

namespace vexl {

Expected<std::unique_ptr<PurgeMark>, MarkFile::Problem> PurgeMark::open(Env& env,
                                                                  const std::string& dir) {
  const std::string path = join_path(dir, kFileName);
  auto found = find(kMagic, env, path, true);
  if (!found.ok()) return unexpected(std::move(found).error());
  std::optional<HybridTimestamp> stamp = found->stamp;
  if (found->empty) stamp = HybridTimestamp{kUnknown, 0};
  return std::unique_ptr<PurgeMark>(
      new PurgeMark(kMagic, env, path, std::move(found->file), stamp));
}

std::optional<uint64_t> PurgeMark::purged_by() const {
  const std::optional<HybridTimestamp> stamp = current();
  if (!stamp) return std::nullopt;
  return stamp->wall_ms;
}

}  // namespace vexl

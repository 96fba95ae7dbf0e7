#include "wal/sync_mark.h"

namespace vexl {

Expected<std::unique_ptr<SyncMark>, MarkFile::Problem> SyncMark::open(Env& env, const std::string& dir,
                                                                bool listed) {
  const std::string path = join_path(dir, kFileName);
  auto found = find(kMagic, env, path, listed);
  if (!found.ok()) return unexpected(std::move(found).error());
  return std::unique_ptr<SyncMark>(
      new SyncMark(kMagic, env, path, std::move(found->file), found->stamp));
}

}  // namespace vexl

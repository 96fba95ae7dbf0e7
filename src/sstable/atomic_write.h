// Whole-file replacement: a reader, before or after a crash, finds either the
// old content or the new one, never a mixture. Every table file and every
// version of the manifest reaches the disk this way.
#pragma once

#include <string>
#include <string_view>

#include "core/env.h"
#include "sstable/sst_error.h"

namespace vexl {

// Writes `bytes` to the sibling "<name>.tmp" (creating missing parent
// directories), flushes it, renames it over `path` and flushes the parent
// directory. Every failure, the directory flush included, is SstError::Io;
// on failure `path` keeps its old content and the temporary is removed.
// A bare file name lives in the working directory ("."); the empty path and
// the root have no parent; a final component "." or ".." names no file.
SstResult<void> atomic_write(const std::string& path, std::string_view bytes,
                             Env& env = Env::posix());

// The temporary sibling that atomic_write uses for `path` (bytes of the final
// name that are not valid UTF-8 become U+FFFD), or "" when `path` names no
// file with a parent.
std::string atomic_write_temp_path(const std::string& path);

}  // namespace vexl

// The flushes an open makes of the files it keeps bytes in beside the
// segments (frames it leaves out or retires, a torn tail it cuts off), and
// of the directory that names them: each one a test makes fail, at the
// log's layer and at the engine's.
#pragma once

#include "core/fault_env.h"

namespace vexl_test {

enum class KeptStep {
  Keep,       // frames left out, written to a new file
  Retire,     // some frames of a file retired: the file replaced
  RetireAll,  // every frame of a file retired: the file removed
  Cut,        // a torn tail's bytes written to a new file
};

struct KeptFlush {
  const char* name;
  KeptStep step;
  vexl::FaultEnv::Op op;  // the file's own flush, or the directory's after it
};

inline constexpr KeptFlush kKeptFlushes[] = {
    {"keeping frames: the new file", KeptStep::Keep, vexl::FaultEnv::Op::Sync},
    {"keeping frames: the directory after the rename", KeptStep::Keep,
     vexl::FaultEnv::Op::SyncDir},
    {"retiring some frames: the replacement", KeptStep::Retire, vexl::FaultEnv::Op::Sync},
    {"retiring some frames: the directory after the rename", KeptStep::Retire,
     vexl::FaultEnv::Op::SyncDir},
    {"retiring every frame: the directory after the removal", KeptStep::RetireAll,
     vexl::FaultEnv::Op::SyncDir},
    {"cutting a torn tail: the file of its bytes", KeptStep::Cut, vexl::FaultEnv::Op::Sync},
    {"cutting a torn tail: the directory after the rename", KeptStep::Cut,
     vexl::FaultEnv::Op::SyncDir},
};

}  // namespace vexl_test

// The process that made an object. A process made by fork() gets a copy of
// every object of its parent, open files and the data directory's lock
// included; an object that writes, flushes, truncates or unlocks through
// such a copy changes files that the parent still owns. Objects that own
// files keep a ProcessOwner and do none of that from another process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace vexl {

class ProcessOwner {
 public:
  ProcessOwner() : pid_(::getpid()) {}

  // True in the process that made this object; false in a child made by
  // fork() after it (getpid is a system call each time: no cached value
  // can survive the fork).
  bool is_current() const { return ::getpid() == pid_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace vexl

// Running a check in a child made by fork().
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace vexl_test {

// The exit status of `check` run in a child made by fork(), with a watchdog:
// a child that hangs is killed and gives 1000 + the signal, so the test
// fails instead of waiting for ever. -1 when no child could be made.
template <class Check>
int exit_status_in_child(const Check& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(check());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status)) return 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WEXITSTATUS(status);
}

}  // namespace vexl_test

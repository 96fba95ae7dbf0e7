// Hands the interpreter lock from one thread of this module to the next
// without putting the next one to sleep.
//
// A thread that asks for the lock while another holds it sleeps until the
// holder lets go and wakes it, and waking a thread costs about 10 us on a
// virtual machine. A write holds the lock for a couple of microseconds and
// runs about twenty without it, so with eight writers nearly every return
// found the lock held and slept: the lock passed from thread to thread at
// the pace of wake-ups, and the writers added up to barely twice one.
// Worse, a sleeper that others kept overtaking asked the holder to switch
// after 5 ms, and the forced switches put more threads to sleep.
//
// So the module's returning threads line up here first, and only the head
// of the line asks for the lock: it spins until a holder that took the lock
// here lets it go here (bounded: a holder whose Python code runs on, or a
// lock that went to a thread that never came through here, costs it at
// most the wake-up it would have slept through), then asks, and mostly
// finds the lock free. Then, while spins win, at most one of the module's
// threads waits inside the interpreter's lock, so none of them is
// overtaken there for long. A line that does not move within its spin has
// a head waiting on a holder who keeps the lock (Python code of another
// thread running on); a thread behind it then asks the interpreter at
// once, like any thread, so that such a holder is asked to switch by each
// waiting thread rather than by one for all of them, and so that a head
// that never comes back keeps nobody out.
//
// Spinning pays only while the lock comes back within the spin, and only
// where the holder keeps a CPU. Writers that run Python code between
// writes (building the next payload) hold the lock for tens of
// microseconds: there the spins lost, and on two CPUs eight such writers
// spent a quarter of their CPU time spinning for the line and wrote slower
// than one. So a returning thread that finds the line taken or the lock
// held here spins only while the threads waiting here, itself included,
// leave the holder a CPU, and while the recent heads' spins mostly ended
// with the lock released here (`core/spin_odds.h`); otherwise it asks the
// interpreter at once, as every thread did before this line existed. A head
// whose spin ends with the lock still held leaves the line before it asks:
// it is about to sleep, and the threads behind it would wait on its
// wake-up.
//
// A returning thread that does not spin, and finds the lock held by a thread
// that took it back here, would sleep in the interpreter's lock. There each
// hand-over wakes a sleeper that must then take the lock's inner mutex,
// often still held by the thread that signalled (or preempted by the woken
// thread on the same CPU), and sleeps a second time. With eight writers that
// build their payloads in Python on two CPUs, that made a record cost over
// two sleeps and wake-ups, against one for one writer. So such a thread
// sleeps in this module's wake line instead (`core/wake_line.h`), and the
// next thread to release the lock here wakes one sleeper there, after it
// let the lock go. Woken to find the lock taken again (by a thread returning
// on its way in), it sleeps there again.
//
// Only a crowd pays for it: a thread alone in wanting the lock back sleeps
// in the interpreter's lock, which wakes its one sleeper on any release for
// a single wake-up. And the line cannot see the lock let go elsewhere: the
// holder's Python code may sleep, wait for I/O or run on for long before it
// calls in here again. So a thread waits in the line only where another
// thread of this module already waits for the lock, and only for a holder
// whose recent holds, from taking the lock back here to releasing it here
// again, were short; when no release comes here for as long as such a hold
// may last, it asks the interpreter. A thread in the line holds nothing: at
// the interpreter's exit it leaves the line within that stall and stops
// where it asks, as below.
//
// An exiting interpreter lets no thread but its own back in. Before 3.14 it
// ends any other thread that asks by unwinding the thread's stack, and the
// frames of this module cannot survive that: a destructor is noexcept (the
// unwinding ends in std::terminate, and the process aborts at exit), and
// the objects the frames would release need the lock. Such a thread stops
// here instead, holding nothing, until the process ends, as 3.14 stops it
// itself.
#include <pthread.h>

#include <atomic>
#include <chrono>

#include "core/locks.h"
#include "core/spin_odds.h"
#include "core/steady_ns.h"
#include "core/usable_cpus.h"
#include "core/wake_line.h"
#include "python/interpreter_exit.h"
#include "python/py_ref.h"

namespace vexl::py {
namespace {

// True from a thread's taking the lock back here until a thread releases it
// here again.
std::atomic<bool> held_here{false};

// True while a thread heads the line.
std::atomic<bool> line_taken{false};

constexpr std::chrono::microseconds kMaxSpin{20};
constexpr std::chrono::microseconds kMaxLineSpin{100};
// A holder whose holds average longer than this is not waited for in the
// wake line, and a wait there that sees no release for this long ends.
// Writers that build a payload between writes hold the lock for some tens
// of microseconds.
constexpr std::chrono::microseconds kShortHold{200};

// How the recent spins of heads of the line went (won: the lock was
// released here within the spin).
SpinRecord spins;

// Returning threads that sleep until a thread releases the lock here.
WakeLine wake_line;

// Threads that found the lock held by a thread that took it back here and
// have not taken it back themselves yet: asleep in the wake line or in the
// interpreter's lock.
std::atomic<unsigned> held_up{0};

// The average hold (ns) of the thread that last took the lock back here,
// published as it takes it: from taking the lock back here to releasing it
// here again, over that thread's recent holds.
std::atomic<int64_t> holder_hold_ns{0};
thread_local int64_t my_hold_ns = 0;
thread_local int64_t took_back_at_ns = 0;

// Called as this thread releases the lock here: ends the hold that began
// when it last took the lock back here.
void note_hold_end() {
  if (took_back_at_ns == 0) return;
  const int64_t hold = steady_ns() - took_back_at_ns;
  // Smoothed over about eight holds: one long pause is not the pattern.
  my_hold_ns = my_hold_ns == 0 ? hold : my_hold_ns + (hold - my_hold_ns) / 8;
}

// Threads that found the line taken or the lock held here and have not yet
// taken the lock back, spinning or asleep in the interpreter's lock.
std::atomic<unsigned> waiting{0};

// A child of fork has only the forking thread: a line another thread headed
// at the fork would cost every return in the child a whole spin, and the
// threads that waited at the fork wait no more.
[[maybe_unused]] const int reset_at_fork = pthread_atfork(nullptr, nullptr, [] {
  held_here.store(false, std::memory_order_relaxed);
  line_taken.store(false, std::memory_order_relaxed);
  waiting.store(0, std::memory_order_relaxed);
  held_up.store(0, std::memory_order_relaxed);
  wake_line.reset_after_fork();
});

bool try_head_line() {
  return !line_taken.load(std::memory_order_relaxed) &&
         !line_taken.exchange(true, std::memory_order_acquire);
}

// Sequentially consistent: the wake line's waiters read it after its
// release count, which a releasing thread changes after clearing it.
bool released_here() { return !held_here.load(std::memory_order_seq_cst); }

void leave_line() { line_taken.store(false, std::memory_order_release); }

bool holder_lets_go_soon() {
  return holder_hold_ns.load(std::memory_order_relaxed) <=
         std::chrono::nanoseconds(kShortHold).count();
}

// Where a thread that took the lock back here holds it, counts this thread
// in `held_up` (true: the caller takes it out once it holds the lock) and,
// if another thread was held up already, sleeps in the wake line while such
// a holder, one that lets go again soon, holds it.
bool wait_for_release_here() {
  if (released_here()) return false;
  if (held_up.fetch_add(1, std::memory_order_relaxed) > 0)
    wake_line.wait([] { return !released_here() && holder_lets_go_soon(); }, kShortHold);
  return true;
}

void restore(PyThreadState* state, bool heads_line) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the interpreter's ending of the thread comes out of this C call
    // (abi::__forced_unwind, whose object a handler must not bind).
    if (heads_line) leave_line();
    park_thread();
  }
}

}  // namespace

PyThreadState* release_gil() {
  note_hold_end();
  PyThreadState* state = PyEval_SaveThread();
  held_here.store(false, std::memory_order_seq_cst);
  wake_line.release();
  return state;
}

void take_gil_back(PyThreadState* state) {
  bool heads = false;
  bool waits = false;
  if (spinning_pays()) {
    if (!line_taken.load(std::memory_order_relaxed) && released_here()) {
      heads = try_head_line();
    } else {
      waits = true;
      const unsigned others = waiting.fetch_add(1, std::memory_order_relaxed);
      if (spin_likely_wins(spins.recent(), others, usable_cpus(), spin_probe_due())) {
        heads = spin_until(kMaxLineSpin, try_head_line);
        if (heads) {
          const bool won = spin_until(kMaxSpin, released_here);
          spins.note(won);
          // A head that will sleep in the interpreter's lock would keep
          // every thread behind it waiting on its wake-up.
          if (!won) {
            leave_line();
            heads = false;
          }
        }
      }
    }
  }
  const bool held_up_here = !heads && wait_for_release_here();
  restore(state, heads);
  if (held_up_here) held_up.fetch_sub(1, std::memory_order_relaxed);
  if (waits) waiting.fetch_sub(1, std::memory_order_relaxed);
  holder_hold_ns.store(my_hold_ns, std::memory_order_relaxed);
  took_back_at_ns = steady_ns();
  held_here.store(true, std::memory_order_seq_cst);
  if (heads) leave_line();
}

}  // namespace vexl::py

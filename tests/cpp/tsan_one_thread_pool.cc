// Linked into the test binary of ThreadSanitizer builds only
// (tests/cpp/CMakeLists.txt).
//
// oneTBB comes from the system, not built with ThreadSanitizer: the hand-offs
// inside it that order a parallel loop's bodies before the loop returns are
// invisible to the sanitizer, so every parallel loop would read as a race on
// its results. A pool of one thread runs every loop body on the thread that
// started the loop, where the sanitizer sees the order; the threads the tests
// start themselves still run side by side in its full view.
#include <oneapi/tbb/global_control.h>

namespace {

// Never destroyed: dropping the limit while the process exits would let
// the pool start workers during static destruction, inside the library
// the sanitizer cannot see into.
const tbb::global_control* const one_pool_thread =
    new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);

}  // namespace

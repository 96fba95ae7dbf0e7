// A thread still calling in after the process's static destructors ran, as
// an interpreter's daemon thread does while the exit handlers run: nothing a
// write or a policy read uses may have been destroyed by then. The child is
// this test run again in a new process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "policy/policy.h"
#include "test_in_new_process.h"

namespace {

using vexl::PolicyCheck;

// Exit statuses of the child, besides 0 (all well).
constexpr int kNoHandler = 5;
constexpr int kOpenFailed = 6;
constexpr int kWrongAfterExit = 7;
constexpr int kHung = 8;
constexpr int kFirstCallsFailed = 9;

// Set in the environment of this binary run again as the child.
constexpr const char* kChildFlag = "VEXL_EXIT_STATICS_CHILD";

// Leaked on purpose: the late call uses them after every destructor ran.
std::shared_ptr<vexl::StorageEngine>* engine = nullptr;
std::string* data_dir = nullptr;

// The steps of the thread that stays in calls while the process exits.
enum Stage : int { kStarted, kFirstCallsMade, kDestructorsRan, kLateCallsMade };
std::atomic<int> stage{kStarted};
std::atomic<bool> late_calls_right{false};

constexpr const char* kPolicy =
    "[meta]\nid = \"p\"\nversion = \"1\"\ndescription = \"d\"\n\n"
    "[[rules]]\nname = \"r\"\nmessage = \"m\"\non_violation = \"SANDBOX\"\n"
    "modes = [\"semi_auto\"]\ntype = \"field_predicate\"\n"
    "field = \"amount\"\noperator = \"gte\"\nvalue = 10\n";

// A record recall pins (importance hint at least 0.95): its write indexes it
// as pinned.
vexl::CausalRecord pinned_record() {
  vexl::CausalRecord r = vexl_test::rec("acme", "pinned note");
  r.importance_hint = 0.99;
  r.importance = 0.99;
  return r;
}

bool calls_go_right() {
  if (!(*engine)->write_auto(pinned_record()).ok()) return false;
  auto p = vexl::Policy::from_toml(kPolicy);
  if (!p.ok() || p->rules.size() != 1) return false;
  const vexl::PolicyRule& rule = p->rules[0];
  const auto* check = rule.check.get_if<PolicyCheck::FieldPredicate>();
  return rule.on_violation == vexl::DecisionLabel::Sandbox && rule.modes &&
         *rule.modes == std::vector<vexl::OperatingMode>{vexl::OperatingMode::SemiAuto} &&
         check && check->op == vexl::PredicateOp::Gte && rule.check.kind_name() == "field_predicate";
}

void wait_for(int wanted) {
  for (int i = 0; stage.load() < wanted; ++i) {
    if (i > 200'000) std::_Exit(kHung);  // 20 s
    ::usleep(100);
  }
}

// Like an interpreter's daemon thread: its first calls make every static
// they use, and it is still calling in after the static destructors ran.
void call_through_exit() {
  if (!calls_go_right()) std::_Exit(kFirstCallsFailed);
  stage = kFirstCallsMade;
  wait_for(kDestructorsRan);
  late_calls_right = calls_go_right();
  stage = kLateCallsMade;
}

// Registered before anything below made its statics, so it runs after their
// destructors.
void after_static_destructors() {
  stage = kDestructorsRan;
  wait_for(kLateCallsMade);
  std::error_code ec;
  std::filesystem::remove_all(*data_dir, ec);
  std::_Exit(late_calls_right ? 0 : kWrongAfterExit);
}

[[noreturn]] void exit_while_a_thread_calls() {
  ::alarm(60);  // a hang fails the parent's check instead of stopping the suite
  if (std::atexit(after_static_destructors) != 0) std::_Exit(kNoHandler);
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "vexl-exit-statics-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::_Exit(kOpenFailed);
  data_dir = new std::string(tmpl);
  vexl::VexlConfig c = vexl::VexlConfig::for_store(*data_dir + "/data", false);
  c.wal_hmac_key.reset();
  auto opened = vexl::StorageEngine::open(std::move(c), {});
  if (!opened.ok()) std::_Exit(kOpenFailed);
  engine = new std::shared_ptr<vexl::StorageEngine>(*opened);
  std::thread(call_through_exit).detach();
  wait_for(kFirstCallsMade);
  std::exit(kNoHandler);
}

TEST(ExitStatics, AThreadStillCallingAfterTheStaticDestructorsRanWritesAndReadsPolicies) {
  // A new process, whose statics are all made after the handler's
  // registration.
  if (std::getenv(kChildFlag)) exit_while_a_thread_calls();
  EXPECT_EQ(vexl_test::status_of_this_test_in_a_new_process(kChildFlag, "1"), 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "skills/lifecycle.h"

namespace vexl::skills {
namespace {

using A = TransitionAction;
using S = LifecycleState;

constexpr S kStates[] = {S::Proposed, S::PendingApproval, S::Approved, S::Active,
                         S::Deprecated, S::Retired, S::Rejected, S::Superseded};
constexpr A kActions[] = {A::Submit,    A::Approve, A::Reject,   A::Activate,
                          A::Deprecate, A::Retire,  A::Supersede};

// The lifecycle, written out as its rows.
struct Row {
  S from;
  A action;
  S to;
};
constexpr Row kAllowed[] = {
    {S::Proposed, A::Submit, S::PendingApproval},   {S::Proposed, A::Supersede, S::Superseded},
    {S::PendingApproval, A::Approve, S::Approved},  {S::PendingApproval, A::Reject, S::Rejected},
    {S::PendingApproval, A::Supersede, S::Superseded}, {S::Approved, A::Activate, S::Active},
    {S::Approved, A::Supersede, S::Superseded},     {S::Active, A::Deprecate, S::Deprecated},
    {S::Deprecated, A::Retire, S::Retired},
};

std::optional<S> expected_next(S from, A action) {
  for (const Row& r : kAllowed)
    if (r.from == from && r.action == action) return r.to;
  return std::nullopt;
}

SkillRegistryEntry entry_in(S state, std::string id = "skill-1") {
  SkillRegistryEntry e;
  e.skill_id = std::move(id);
  e.state = state;
  e.last_modified = UtcTime{1'700'000'000, 0};
  return e;
}

const UtcTime kNow{1'710'000'000, 123'000'000};

TEST(Lifecycle, EveryStateAndActionPairAllowedOrRefusedWithItsText) {
  for (S from : kStates) {
    for (A action : kActions) {
      const std::string what =
          std::string(json_name(from)) + " / " + std::string(json_name(action));
      auto out = apply_transition(entry_in(from), action, {.actor = "actor"}, kNow);
      const auto next = expected_next(from, action);
      EXPECT_EQ(next_state(from, action), next) << what;
      ASSERT_EQ(out.ok(), next.has_value()) << what;
      if (next) {
        EXPECT_EQ(out->entry.state, *next) << what;
        EXPECT_EQ(out->record.from_state, from) << what;
        EXPECT_EQ(out->record.to_state, *next) << what;
        EXPECT_EQ(out->record.action, action) << what;
        EXPECT_EQ(out->entry.last_modified, kNow) << what;
        EXPECT_EQ(out->record.ts, kNow) << what;
        EXPECT_EQ(out->supersede.has_value(), action == A::Supersede) << what;
      } else {
        EXPECT_EQ(out.error().message(), "cannot " + std::string(json_name(action)) +
                                             " skill \"skill-1\" from state " +
                                             std::string(json_name(from)) +
                                             ": no transition defined")
            << what;
      }
    }
  }
}

TEST(Lifecycle, AvailableActionsListTheTableInActionOrder) {
  const struct {
    S state;
    std::vector<A> actions;
  } cases[] = {
      {S::Proposed, {A::Submit, A::Supersede}},
      {S::PendingApproval, {A::Approve, A::Reject, A::Supersede}},
      {S::Approved, {A::Activate, A::Supersede}},
      {S::Active, {A::Deprecate}},
      {S::Deprecated, {A::Retire}},
      {S::Retired, {}},
      {S::Rejected, {}},
      {S::Superseded, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(available_actions(c.state), c.actions) << json_name(c.state);
}

TEST(Lifecycle, RefusalQuotesTheSkillId) {
  const struct {
    std::string id;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("n\0ul", 4), "\"n\\0ul\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"e\xcc\x81t\xc3\xa9", "\"e\\u{301}t\xc3\xa9\""},
      {"\xe2\x80\x8b\xc2\xa0", "\"\\u{200b}\\u{a0}\""},
  };
  for (const auto& c : cases) {
    auto out = apply_transition(entry_in(S::Active, c.id), A::Submit, {.actor = "x"}, kNow);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(),
              "cannot submit skill " + c.quoted + " from state active: no transition defined");
  }
}

TEST(Lifecycle, DeprecationKeepsTheActiveVersion) {
  const struct {
    std::optional<std::string> active_event_id;
    std::optional<double> active_version;
    std::optional<std::string> reason;
    std::string previous;  // previous_versions as written, "[]" for none
  } cases[] = {
      {"e1", 2.5, "stale",
       R"([{"deprecated_at":"2024-03-09T16:00:00.123Z","deprecation_reason":"stale",)"
       R"("event_id":"e1","version":2.5}])"},
      {"e1", std::nullopt, std::nullopt,
       R"([{"deprecated_at":"2024-03-09T16:00:00.123Z","event_id":"e1","version":0.0}])"},
      {std::nullopt, 3.0, "why", "[]"},
  };
  for (const auto& c : cases) {
    SkillRegistryEntry e = entry_in(S::Active);
    e.active_event_id = c.active_event_id;
    e.active_version = c.active_version;
    auto out = apply_transition(e, A::Deprecate, {.actor = "ops", .reason = c.reason}, kNow);
    ASSERT_TRUE(out.ok());
    JsonValue written = to_json(out->entry);
    EXPECT_EQ(json::to_string(*written.get("previous_versions")), c.previous);
    EXPECT_EQ(out->entry.active_event_id, c.active_event_id);
    EXPECT_EQ(out->entry.active_version, c.active_version);
    EXPECT_EQ(out->record.reason, c.reason);
  }
}

TEST(Lifecycle, SupersessionBuildsTheSideRecordOnly) {
  SkillRegistryEntry e = entry_in(S::Approved);
  auto bare = apply_transition(e, A::Supersede, {.actor = "ops"}, kNow);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(json::to_string(to_json(*bare->supersede)),
            R"({"reason":"no reason provided","superseded_at":"2024-03-09T16:00:00.123Z",)"
            R"("superseded_event_id":""})");
  EXPECT_FALSE(bare->record.reason.has_value());

  e.active_event_id = "old";
  auto full = apply_transition(e, A::Supersede, {"ops", "better", "prop", "new"}, kNow);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(json::to_string(to_json(*full->supersede)),
            R"({"reason":"better","superseded_at":"2024-03-09T16:00:00.123Z",)"
            R"("superseded_by":"new","superseded_event_id":"old"})");
  EXPECT_EQ(json::to_string(to_json(full->record)),
            R"({"action":"supersede","actor":"ops","from_state":"approved","proposal_eid":"prop",)"
            R"("reason":"better","skill_id":"skill-1","superseded_by_eid":"new",)"
            R"("to_state":"superseded","ts":"2024-03-09T16:00:00.123Z"})");
  EXPECT_EQ(full->entry.active_event_id, "old");
}

TEST(Lifecycle, ActivationLeavesEverythingButStateAndTime) {
  SkillRegistryEntry e = entry_in(S::Approved);
  e.tier = SkillTier::Gold;
  e.maturity_score = 0.7;
  e.research_references = {{"a", "b"}};
  auto out = apply_transition(e, A::Activate, {.actor = ""}, kNow);
  ASSERT_TRUE(out.ok());
  SkillRegistryEntry expected = e;
  expected.state = S::Active;
  expected.last_modified = kNow;
  EXPECT_EQ(json::to_string(to_json(out->entry)), json::to_string(to_json(expected)));
  EXPECT_FALSE(out->entry.graduated_at.has_value());
}

TEST(TransitionTags, SixTagsWithIdAndActorVerbatim) {
  TransitionRecord r{"sk \"1\"", S::Approved, S::Active, A::Activate, "", kNow,
                     "r",        "p",         "s"};
  EXPECT_EQ(transition_tags(r),
            (std::vector<std::string>{"lifecycle_transition", "v1.5-REG6", "skill:sk \"1\"",
                                      "action:activate", "to_state:active", "actor:"}));
  r.action = A::Retire;
  r.to_state = S::Retired;
  r.actor = " Bob\n";
  EXPECT_EQ(transition_tags(r)[3], "action:retire");
  EXPECT_EQ(transition_tags(r)[4], "to_state:retired");
  EXPECT_EQ(transition_tags(r)[5], "actor: Bob\n");
}

}  // namespace
}  // namespace vexl::skills

// Epistemic write, scoped effects and traces, authoritative successors,
// soft delete, retention state, temporal validity, currency (with the
// cognitive functions that judge it agreeing) and current-head resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "cognitive/promotion.h"
#include "cognitive/replay.h"
#include "cognitive/retention.h"
#include "core/fault_env.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

// The defaults give a valid envelope, so a test states only the part it varies. The subject comes
// back as the tag "subject:Build Cache", so changing the default here also changes the tags the
// first test expects.
EpistemicEnvelope envelope(std::vector<MemoryRelationship> rels = {},
                           MemoryKind kind = MemoryKind::Observation,
                           std::string source = "agent", std::string subject = "Build Cache") {
  EpistemicEnvelope e;
  e.kind = kind;
  e.source = std::move(source);
  e.subject = std::move(subject);
  e.confidence = 0.8;
  e.relationships = std::move(rels);
  return e;
}

// Leaves the metadata of the relationship at its default. The one test that needs bad metadata
// sets it on the finished envelope instead.
MemoryRelationship rel(RelationshipKind kind, EventId target) {
  MemoryRelationship r;
  r.kind = kind;
  r.target = target;
  return r;
}

// Helpers shared by the tests below: each writes one record through the engine and returns its id,
// so a test builds its causal graph by passing earlier ids to later calls. Stamps come from the
// engine's clock except in restore_linked, which is why the order of calls matters wherever a test
// compares times.
class LineageTest : public EngineTest {
 protected:
  void SetUp() override { e_ = open(); }

  // The causes must be live records of the same tenant, or the write is refused and value() has
  // nothing to return. Passing {x} is the plainest way to make an effect of x, one that carries no
  // envelope.
  EventId write(std::string tenant = "acme", std::vector<EventId> causes = {}) {
    CausalRecord r = rec(std::move(tenant));
    r.caused_by = std::move(causes);
    return e_->write_auto(std::move(r)).value();
  }
  // A record linked to causes of another tenant. The write path refuses such
  // links; a restore keeps the causes it is given, so that is how one still
  // reaches a store, and the scoped readers must keep to the tenant anyway.
  EventId restore_linked(std::string tenant, std::vector<EventId> causes,
                         std::optional<JsonValue> body = std::nullopt) {
    CausalRecord r = rec(std::move(tenant));
    if (body) r.payload = std::move(*body);
    r.caused_by = std::move(causes);
    // This record does not go through write_auto, so both stamps are set by hand, at wall time 1
    // ms.
    r.timestamp = r.write_ts = HybridTimestamp{1, 0};
    // Read before the record is moved into the vector; after the move r can no longer be relied on
    // for it.
    const EventId id = r.event_id;
    std::vector<CausalRecord> one;
    one.push_back(std::move(r));
    // The import reports how many records it took in. A count of 1 shows that the cross-tenant
    // link did not get the record refused, without which the scoped readers would have nothing to
    // filter.
    EXPECT_EQ(e_->import_records(std::move(one)).value().imported, 1u);
    return id;
  }
  // An effect of `target` that relates to it with `kind`.
  EventId relate(RelationshipKind kind, EventId target, std::string tenant = "acme") {
    // No causes are passed: the write adds the target of each relationship to caused_by, and that
    // link is what lets the effect readers find this record from the target.
    return e_->write_epistemic(tenant, MemoryScope::User, payload("{}"),
                               envelope({rel(kind, target)}), "agent", {}, std::nullopt)
        .value();
  }
  // An effect of `target` whose "_vexl_epistemic" member does not parse.
  EventId malformed_effect(EventId target) {
    CausalRecord r = rec();
    // The member is a string where an envelope is expected. It goes in through write_auto because
    // write_epistemic would replace the member with its own envelope.
    r.payload = payload(R"({"_vexl_epistemic":"not an envelope"})");
    r.caused_by = {target};
    return e_->write_auto(std::move(r)).value();
  }
  // A receipt citing `target` and naming `named` (the target's id unless
  // given) as the record whose state it sets.
  EventId receipt(EventId target, std::string state,
                  std::string source = std::string(kRetentionSource),
                  std::optional<std::string> named = std::nullopt) {
    JsonObject p;
    p.set("retention_state", JsonValue(std::move(state)));
    // A receipt counts only for the record it names (as every receipt the store writes does).
    p.set("target_event_id", JsonValue(named ? *named : target.to_string()));
    // The envelope has no relationships, so the target has to be given as a cause; otherwise the
    // receipt would not be an effect of the record and would never be looked at. The envelope kind
    // plays no part: receipts made by hand further down use another kind and count all the same.
    return e_->write_epistemic("acme", MemoryScope::User, JsonValue(std::move(p)),
                               envelope({}, MemoryKind::Decision, std::move(source)), "agent",
                               {target}, std::nullopt)
        .value();
  }
  // A consolidation proposal frozen from the replay receipt `from`, so that
  // every caller of the currency rule judges it, the promotion gate
  // included. `window` is its envelope's own validity window.
  EventId proposal(EventId from, ValidityWindow window) {
    // The DerivedFrom link also makes the proposal an effect of the receipt `from`, since
    // relationship targets join the causes.
    EpistemicEnvelope env = envelope({rel(RelationshipKind::DerivedFrom, from)},
                                     MemoryKind::Hypothesis,
                                     std::string(kConsolidationProposalSource));
    env.status = EpistemicStatus::Provisional;
    env.validity = window;
    return e_->write_epistemic("acme", MemoryScope::Workspace, payload("{}"), env, "agent", {},
                               std::nullopt)
        .value();
  }
  // The facts of the record's live effects that carry an envelope that
  // reads, read as a caller reads them.
  std::vector<EffectFacts> facts_of(EventId id) {
    // Deleted effects and those of other tenants are already gone from effects_of_scoped, so each
    // id it returns can be read with get_scoped and dereferenced without a check.
    std::vector<EffectFacts> out;
    for (const EventId& effect : e_->effects_of_scoped(id, "acme")) {
      CausalRecord r = *e_->get_scoped(effect, "acme");
      auto env = epistemic_envelope(r);
      // Both tests are needed: the result can be an error, or it can be fine and hold no envelope,
      // as with an untyped effect. Either way the effect adds no facts.
      if (env.ok() && *env) out.push_back(EffectFacts::of(r, **env));
    }
    return out;
  }

  // Owned by the fixture, so it outlives the locals of a test body. Tests that reopen the store
  // reset it first, so that the old engine is gone before the new one opens the same data.
  std::shared_ptr<StorageEngine> e_;
};

TEST_F(LineageTest, EpistemicWriteBuildsTagsTypeCausesAndPayload) {
  EventId a = write(), b = write();
  struct Case {
    MemoryKind kind;
    const char* tag;
    MemoryType type;
  } cases[] = {
      {MemoryKind::ContextMap, "kind:contextmap", MemoryType::Artifact},
      {MemoryKind::Skill, "kind:skill", MemoryType::Artifact},
      {MemoryKind::Decision, "kind:decision", MemoryType::LongTerm},
      {MemoryKind::Observation, "kind:observation", MemoryType::LongTerm},
  };
  // Two kinds map to the Artifact type and two to LongTerm, so the type is seen to follow from the
  // kind and not from a fixed default.
  for (const Case& c : cases) {
    // The targets are listed b first, then a. The envelope must read back equal to this one, so
    // the write may neither reorder nor merge the relationships.
    EpistemicEnvelope env = envelope({rel(RelationshipKind::DerivedFrom, b),
                                      rel(RelationshipKind::Validates, a)},
                                     c.kind);
    // The payload brings its own "_vexl_epistemic" member, which the envelope must replace while
    // "x" stays. Causes {a, a} meet targets b, then a: b is appended, a is already present, and
    // the result is {a, a, b}.
    EventId id = *e_->write_epistemic("acme", MemoryScope::Org,
                                      payload(R"({"x":1,"_vexl_epistemic":"old"})"), env, "bot",
                                      {a, a}, std::nullopt);
    CausalRecord r = *e_->get(id);
    EXPECT_EQ(r.tags, (std::vector<std::string>{"epistemic", c.tag, "subject:Build Cache"}));
    EXPECT_EQ(r.mem_type, c.type);
    EXPECT_EQ(r.actor, "bot");
    EXPECT_EQ(r.scope, MemoryScope::Org);
    // Given causes keep repeats; a target already given is not added again.
    EXPECT_EQ(r.caused_by, (std::vector<EventId>{a, a, b}));
    EXPECT_EQ(*epistemic_envelope(r).value(), env);
    EXPECT_EQ(r.payload.get("x")->as_u64(), 1u);
    EXPECT_TRUE(r.is_committed());
  }
}

// Where the order of checks matters, a case breaks more than one rule, and the error text tells
// which check ran first. The first case has a blank source, an array payload and an unknown cause,
// and must fail on the source.
TEST_F(LineageTest, EpistemicWriteRefusalsInOrder) {
  EventId live = write(), foreign = write("other"), gone = write();
  ASSERT_TRUE(e_->soft_delete(gone).ok());
  EpistemicEnvelope bad = envelope();
  // Blanks only, not an empty string: the check must treat both alike.
  bad.source = "  ";
  EpistemicEnvelope bad_meta = envelope({rel(RelationshipKind::Supersedes, live)});
  bad_meta.relationships[0].metadata = JsonValue("text");
  struct Case {
    const char* name;
    JsonValue payload;
    EpistemicEnvelope env;
    std::vector<EventId> causes;
    std::string error;
  } cases[] = {
      {"invalid envelope before causes", payload("[]"), bad, {EventId::generate()},
       "Input validation failed: epistemic source must not be empty"},
      {"metadata before lookups", payload("{}"), bad_meta, {},
       "Input validation failed: relationship metadata must be an object or null"},
      {"foreign cause", payload("[]"), envelope(), {foreign},
       "Event " + foreign.to_string() + " not found"},
      {"deleted cause", payload("{}"), envelope(), {live, gone},
       "Event " + gone.to_string() + " not found"},
      {"foreign target", payload("{}"), envelope({rel(RelationshipKind::Corrects, foreign)}), {},
       "Event " + foreign.to_string() + " not found"},
      {"array payload after lookups", payload("[]"), envelope(), {live},
       "Input validation failed: epistemic payload must be a JSON object"},
  };
  // Counted after the three setup records, so an unchanged total at the end shows that no refused
  // write left a record behind.
  const uint64_t before = e_->total_records();
  for (const Case& c : cases) {
    auto r = e_->write_epistemic("acme", MemoryScope::User, c.payload, c.env, "a", c.causes,
                                 std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(error_text(r.error()), c.error) << c.name;
  }
  EXPECT_EQ(e_->total_records(), before);
  // The second write repeats the first in every argument, key included. It still gets a conflict:
  // the key does not make a repeat return the id of the first write.
  ASSERT_TRUE(e_->write_epistemic("acme", MemoryScope::User, payload("{}"), envelope(), "a", {},
                                  "key-1")
                  .ok());
  auto again =
      e_->write_epistemic("acme", MemoryScope::User, payload("{}"), envelope(), "a", {}, "key-1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().get_if<VexlError::IdempotencyConflict>());
}

TEST_F(LineageTest, ScopedEffectsAndTracesKeepToLiveRecordsOfTheTenant) {
  EventId root = write();
  // The foreign effect has to be restored, as a write by "other" may not name a cause that belongs
  // to "acme".
  EventId live = write("acme", {root}), foreign = restore_linked("other", {root});
  EventId deleted = write("acme", {root});
  ASSERT_TRUE(e_->soft_delete(deleted).ok());
  // The graph holds every edge; the scoped read keeps the live ones of the
  // tenant.
  EXPECT_EQ(e_->dag()->effects_of(root), (std::vector<EventId>{live, foreign, deleted}));
  EXPECT_EQ(e_->effects_of_scoped(root, "acme"), std::vector<EventId>{live});
  // The tenant "other" does own an effect of root, but root is not its record. The root is checked
  // as well as the effects, so nothing comes back.
  EXPECT_TRUE(e_->effects_of_scoped(root, "other").empty());

  // A -> B -> C with B foreign: both edges go.
  EventId a = write(), b = restore_linked("other", {a}), c = restore_linked("acme", {b});
  // C belongs to "acme" and is live, yet its edge goes too: an edge is kept only when both of its
  // ends are live records of the tenant.
  EXPECT_TRUE(e_->trace_scoped(a, "acme", TraceDirection::Forward, 5).empty());
  (void)c;
  // A -> B -> C -> D with C deleted: only A -> B stays.
  EventId a2 = write(), b2 = write("acme", {a2}), c2 = write("acme", {b2}),
          d2 = write("acme", {c2});
  // Deletion leaves the graph as it was and only the scoped view changes. Going backward from D,
  // the steps D to C (depth 1) and C to B (depth 2) are dropped, and B to A is kept with depth 3,
  // so depth counts the dropped steps too.
  ASSERT_TRUE(e_->soft_delete(c2).ok());
  EXPECT_EQ(e_->trace_scoped(a2, "acme", TraceDirection::Forward, 5),
            (std::vector<DagEdge>{{a2, b2, 1}}));
  // Beyond a dropped edge the trace goes on.
  EXPECT_EQ(e_->trace_scoped(d2, "acme", TraceDirection::Backward, 5),
            (std::vector<DagEdge>{{b2, a2, 3}}));

  // Taken after the traces above, so that only the refused one can move the counter.
  const uint64_t traces = StatsRead(e_->stats().causal_traces);
  EXPECT_TRUE(e_->trace_scoped(a2, "other", TraceDirection::Forward, 5).empty());
  EXPECT_EQ(StatsRead(e_->stats().causal_traces), traces);  // foreign root: not counted
}

TEST_F(LineageTest, AuthoritativeSuccessorsSkipOtherKindsAndMalformedEnvelopes) {
  EventId a = write();
  // One record names `a` in two relationships that both carry authority. It must be listed once,
  // or the chain walk would take it for two rival successors.
  EventId both = e_->write_epistemic("acme", MemoryScope::User, payload("{}"),
                                     envelope({rel(RelationshipKind::Supersedes, a),
                                               rel(RelationshipKind::Corrects, a)}),
                                     "x", {}, std::nullopt)
                     .value();
  relate(RelationshipKind::Contradicts, a);
  // A record of another tenant claiming authority over `a`.
  JsonObject p;
  // The envelope is put into the payload by hand, since the record is restored and does not pass
  // through write_epistemic. Apart from its tenant it is a proper correction, so only the tenant
  // check can exclude it.
  p.set(std::string(kEpistemicKey), envelope({rel(RelationshipKind::Corrects, a)}).to_value());
  restore_linked("other", {a}, JsonValue(std::move(p)));
  malformed_effect(a);
  EventId head = relate(RelationshipKind::CurrentHead, a);
  // Of the five effects two remain: the one that supersedes and corrects, and the current-head
  // link, in the order they were written. The contradiction, the foreign record and the malformed
  // one are passed over without an error.
  EXPECT_EQ(e_->authoritative_successors(*e_->get(a), "acme"), (std::vector<EventId>{both, head}));
}

// Covers the three places a record can be when it is marked: a table, a frozen memtable and the
// active one. The unscoped get still returns a marked record with its mark, while get_scoped and
// scan hide it.
TEST_F(LineageTest, SoftDeleteMarksWhereverTheRecordLivesAndKeepsTheChain) {
  EventId in_table = write();
  drain(*e_);
  EventId in_frozen = write();
  e_->rotate_memtable(true);  // frozen, flushed unless something holds it
  EventId in_active = write();
  // Kept to show later that marking a record already in a table does not change its write stamp.
  const HybridTimestamp table_write = e_->get(in_table)->write_ts;

  for (EventId id : {in_table, in_frozen, in_active}) {
    auto at = e_->soft_delete(id);
    ASSERT_TRUE(at.ok());
    CausalRecord r = *e_->get(id);
    EXPECT_EQ(r.deleted_at, *at);
    EXPECT_LT(r.write_ts, *at);
    // The hash computed from the record as it reads after the mark must equal the stored one, or
    // the deletion would look like damage to the chain.
    EXPECT_EQ(compute_record_hash(r), *r.chain_hash);
    EXPECT_FALSE(e_->get_scoped(id, "acme"));
  }
  EXPECT_EQ(e_->get(in_table)->write_ts, table_write);
  // A second delete marks again, later.
  HybridTimestamp first = *e_->get(in_table)->deleted_at;
  // A repeated delete is neither refused nor ignored: it gets a later stamp, and that stamp
  // replaces the first.
  HybridTimestamp second = *e_->soft_delete(in_table);
  EXPECT_GT(second, first);
  EXPECT_EQ(e_->get(in_table)->deleted_at, second);
  // The limit of 10 is above the three records written, so the empty result comes from the marks
  // alone.
  EXPECT_TRUE(e_->scan("acme", std::nullopt, std::nullopt, 10).empty());

  // Survives a flush and a reopen (the log entry replays the mark).
  drain(*e_);
  e_.reset();
  e_ = open();
  for (EventId id : {in_table, in_frozen, in_active}) {
    ASSERT_TRUE(e_->get(id));
    EXPECT_TRUE(e_->get(id)->deleted_at);
    EXPECT_EQ(compute_record_hash(*e_->get(id)), *e_->get(id)->chain_hash);
  }
}

TEST_F(LineageTest, SoftDeleteReplaysFromTheLogAfterACrash) {
  EventId in_table = write(), in_log;
  // Moves the first record into a table, so that after the reopen its mark has to be applied to a
  // table's record, while the second record and its mark both come from the log.
  drain(*e_);
  in_log = write();
  HybridTimestamp t1 = *e_->soft_delete(in_table), t2 = *e_->soft_delete(in_log);
  e_.reset();  // no drain: only the log holds the marks
  e_ = open();
  // The exact stamps are compared. Replay must restore the stamp that was logged; taking a new one
  // would move the time of deletion at each open.
  EXPECT_EQ(e_->get(in_table)->deleted_at, t1);
  EXPECT_EQ(e_->get(in_log)->deleted_at, t2);
}

TEST_F(LineageTest, SoftDeleteOfAnUnknownIdFailsAndLogsNothing) {
  // The byte count shows that the lookup comes before the append. The other way round, the log
  // would hold a mark for a record that does not exist.
  const uint64_t logged = e_->wal().total_bytes();
  EventId never = EventId::generate();
  auto r = e_->soft_delete(never);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), "Internal error: Record " + never.to_string() +
                                       " not found in memory or SSTables for soft delete");
  EXPECT_EQ(e_->wal().total_bytes(), logged);
}

TEST_F(LineageTest, SoftDeleteWhoseLogAppendFailsMarksNothing) {
  e_.reset();
  // A local, so it is destroyed at the end of the test body while e_ lives on in the fixture. That
  // is why the engine is dropped by hand on the last line.
  FaultEnv faults;
  EngineOptions o;
  o.env = &faults;
  e_ = open(config(), o);
  EventId in_table = write();
  drain(*e_);
  EventId in_memory = write();
  for (EventId id : {in_table, in_memory}) {
    // One failing write, limited to log files, and used up by the delete that follows, so it is
    // armed again for each id.
    faults.fail(FaultEnv::Op::Write, EIO, 1, ".wal");
    ASSERT_FALSE(e_->soft_delete(id).ok());
    // The mark may be set only after the append has succeeded. Set earlier, a failed delete would
    // hide the record now and show it again after a reopen.
    EXPECT_FALSE(e_->get(id)->deleted_at);
    EXPECT_TRUE(e_->get_scoped(id, "acme"));
  }
  e_.reset();  // before the file layer it uses
}

TEST_F(LineageTest, RetentionStateFollowsTheLatestLiveReceipt) {
  EventId plain = write();
  // Active is the state of a record without receipts; nothing has to be written for it.
  EXPECT_EQ(*e_->retention_state(plain, "acme"), RetentionState::Active);
  write("acme", {plain});  // an effect without an envelope
  malformed_effect(plain);  // skipped, not an error
  EXPECT_EQ(*e_->retention_state(plain, "acme"), RetentionState::Active);

  EventId t = write();
  receipt(t, "suppressed");
  EXPECT_EQ(*e_->retention_state(t, "acme"), RetentionState::Suppressed);
  EventId active_again = receipt(t, "active");
  EXPECT_EQ(*e_->retention_state(t, "acme"), RetentionState::Active);
  receipt(t, "Retired");                             // wrong case: ignored
  receipt(t, "retired", "vexl:retention-lifecycle:v2");  // other source: ignored
  EXPECT_EQ(*e_->retention_state(t, "acme"), RetentionState::Active);
  EventId quarantined = receipt(t, "quarantined");
  EXPECT_EQ(*e_->retention_state(t, "acme"), RetentionState::Quarantined);
  // With the quarantine receipt gone, the newest ones left are the misspelled one and the one from
  // another source, and neither counts. The "active" receipt before them decides.
  ASSERT_TRUE(e_->soft_delete(quarantined).ok());  // falls back to the previous receipt
  EXPECT_EQ(*e_->retention_state(t, "acme"), RetentionState::Active);
  (void)active_again;

  EventId foreign = write("other");
  auto r = e_->retention_state(foreign, "acme");
  // A record of another tenant gives an error and not the default state, so a caller cannot
  // mistake it for an active record.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().get_if<VexlError::EventNotFound>());
}

TEST_F(LineageTest, TemporalValidity) {
  EventId a = write();
  CausalRecord ra = *e_->get(a);
  // One millisecond less on the wall part is earlier whatever the second part holds, so the 0
  // there needs no care.
  const HybridTimestamp before = {ra.timestamp.wall_ms - 1, 0};
  // The last argument makes the test strict: a record stamped after the time asked is then not
  // visible. Without it, the record's own stamp is not held against it.
  EXPECT_FALSE(e_->tv_visible(ra, before, true));
  EXPECT_TRUE(e_->tv_visible(ra, before, false));

  // A superseded_by mark counts only when it names a live record of the
  // tenant stamped at or before the time.
  struct Case {
    const char* name;
    std::optional<EventId> successor;
    bool visible_now;
  };
  // Written after `a`, so these successors carry later stamps. The check further down that asks at
  // the stamp of `a` depends on this.
  EventId live_succ = write(), foreign_succ = write("other"), deleted_succ = write();
  ASSERT_TRUE(e_->soft_delete(deleted_succ).ok());
  Case cases[] = {
      {"live successor", live_succ, false},
      {"unknown id", EventId::generate(), true},
      {"foreign", foreign_succ, true},
      {"deleted", deleted_succ, true},
  };
  for (const Case& c : cases) {
    // The mark is set on a copy and never stored: tv_visible takes the mark from the record it is
    // handed and looks up only the successor in the store.
    CausalRecord r = ra;
    r.superseded_by = c.successor;
    EXPECT_EQ(e_->tv_visible(r, e_->clock()->now(), false), c.visible_now) << c.name;
  }
  CausalRecord marked = ra;
  marked.superseded_by = live_succ;
  EXPECT_TRUE(e_->tv_visible(marked, ra.timestamp, false));  // successor stamped later

  EventId b = write();
  // Read once, before anything is written about it. The changes in the answers below therefore
  // come from the effects that tv_visible reads from the store at each call.
  CausalRecord rb = *e_->get(b);
  relate(RelationshipKind::Contradicts, b);
  malformed_effect(b);
  EXPECT_TRUE(e_->tv_visible(rb, e_->clock()->now(), false));
  EventId corr = relate(RelationshipKind::Corrects, b);
  EXPECT_FALSE(e_->tv_visible(rb, e_->clock()->now(), false));
  EXPECT_TRUE(e_->tv_visible(rb, rb.timestamp, false));
  ASSERT_TRUE(e_->soft_delete(corr).ok());
  // Deleting the correction makes the record visible again, because a deleted successor has no
  // authority.
  EXPECT_TRUE(e_->tv_visible(rb, e_->clock()->now(), false));
}

// The currency rule on a table of stored records, each a consolidation
// proposal with what is written about it after it. The engine's own readers
// (which read the effects themselves), replay selection, the promotion gate
// and the salience assessment must each give the table's answer.
TEST_F(LineageTest, CurrencyTableAndEveryCallerAgrees) {
  constexpr RetentionState kActive = RetentionState::Active;
  // Runs before the table is built, because each proposal must derive from a replay receipt for
  // the promotion gate to judge it.
  auto cycle = run_replay_cycle(*e_, "acme", {1, 1, 1, 1.0f}, "agent", std::nullopt);
  ASSERT_TRUE(cycle.ok()) << cycle.error().message();
  const EventId from = cycle->receipt_event_id;

  // A superseded_by mark naming the record `successor` gives; supersede
  // refuses all of these, so the mark is set in place.
  auto mark = [&](std::function<EventId()> successor) {
    // The returned function outlives this call, so it captures the successor by value. The
    // successor is made only when the case runs, after the proposal, which gives it the later
    // stamp.
    return [this, successor](EventId x) {
      // Marks the record in the active memtable, so the record must still be there; the loop below
      // calls `around` right after writing each proposal.
      ASSERT_TRUE(e_->active_snapshot()->mark_superseded(x, successor()));
    };
  };
  auto by = [&](RelationshipKind kind) { return [this, kind](EventId x) { relate(kind, x); }; };
  auto receipts = [&](std::vector<const char*> states) {
    // Writes the receipts in list order, so the last word in the list is the latest state.
    return [this, states](EventId x) {
      for (const char* s : states) receipt(x, s);
    };
  };
  struct Case {
    const char* name;
    std::function<void(EventId)> around;  // what is written about it after it
    bool valid_now;                       // at a clock reading after everything
    // True in every row: whatever is written about a record later cannot change the answer for the
    // moment it was made.
    bool valid_at_stamp;                  // at its own stamp, before all that
    RetentionState state;
  };
  const std::vector<Case> cases = {
      {"nothing about it", [](EventId) {}, true, true, kActive},
      {"superseded", [&](EventId x) { ASSERT_TRUE(e_->supersede(x, write()).ok()); }, false, true,
       kActive},
      {"mark naming a deleted record",
       mark([&] {
         // Written and deleted before the mark is set, so the mark names a record that exists but
         // is no longer live.
         const EventId gone = write();
         EXPECT_TRUE(e_->soft_delete(gone).ok());
         return gone;
       }),
       true, true, kActive},
      {"mark naming another tenant's record", mark([&] { return write("other"); }), true, true,
       kActive},
      {"mark naming no record", mark([] { return EventId::generate(); }), true, true, kActive},
      {"corrected", by(RelationshipKind::Corrects), false, true, kActive},
      {"superseded by a link", by(RelationshipKind::Supersedes), false, true, kActive},
      {"a current-head link to it", by(RelationshipKind::CurrentHead), false, true, kActive},
      {"contradicted only", by(RelationshipKind::Contradicts), true, true, kActive},
      {"invalidated only", by(RelationshipKind::Invalidates), true, true, kActive},
      {"correction soft-deleted",
       [&](EventId x) { ASSERT_TRUE(e_->soft_delete(relate(RelationshipKind::Corrects, x)).ok()); },
       true, true, kActive},
      {"effect whose envelope does not read", [&](EventId x) { malformed_effect(x); }, true, true,
       kActive},
      {"untyped effect", [&](EventId x) { write("acme", {x}); }, true, true, kActive},
      {"suppressed", receipts({"suppressed"}), true, true, RetentionState::Suppressed},
      {"quarantined", receipts({"quarantined"}), true, true, RetentionState::Quarantined},
      {"retired", receipts({"retired"}), true, true, RetentionState::Retired},
      {"suppressed, then active again", receipts({"suppressed", "active"}), true, true, kActive},
      {"active, then retired", receipts({"active", "retired"}), true, true,
       RetentionState::Retired},
      {"state word in another case", receipts({"Retired"}), true, true, kActive},
      {"receipt of another source",
       [&](EventId x) { receipt(x, "retired", "vexl:retention-lifecycle:v2"); }, true, true,
       kActive},
      {"receipt naming another record",
       [&](EventId x) {
         // Cites x as its cause but names a fresh record as its target. Being an effect of x is
         // not enough for a receipt to count.
         receipt(x, "retired", std::string(kRetentionSource), write().to_string());
       },
       true, true, kActive},
      {"receipt naming it in capitals",
       [&](EventId x) {
         std::string upper = x.to_string();
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF. The receipt is then ignored, since the id is compared as exact text.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         receipt(x, "retired", std::string(kRetentionSource), upper);
       },
       true, true, kActive},
      {"latest receipt soft-deleted",
       [&](EventId x) {
         receipt(x, "suppressed");
         ASSERT_TRUE(e_->soft_delete(receipt(x, "retired")).ok());
       },
       true, true, RetentionState::Suppressed},
      {"retired and corrected",
       [&](EventId x) {
         // Validity and retention are judged apart: the correction makes the record invalid and
         // the receipt still reports it retired, with neither hiding the other.
         receipt(x, "retired");
         relate(RelationshipKind::Corrects, x);
       },
       false, true, RetentionState::Retired},
  };
  // The envelope's own validity window is no part of the rule.
  const std::pair<const char*, ValidityWindow> windows[] = {
      {"", ValidityWindow{}},
      {" (window ended)", {{1, 0}, HybridTimestamp{2, 0}}},
      {" (window not yet started)",
       {{e_->clock()->now().wall_ms + 86'400'000, 0}, std::nullopt}}};

  struct Target {
    std::string name;
    // Points into `cases`, which is const and outlives the targets, so the pointer stays good.
    const Case* c;
    EventId id;
  };
  std::vector<Target> targets;
  // Each of the 24 cases runs under each of the three windows, 72 targets in all, with the same
  // expected answers throughout.
  for (const auto& [suffix, window] : windows)
    for (const Case& c : cases) {
      const EventId id = proposal(from, window);
      c.around(id);
      targets.push_back({std::string(c.name) + suffix, &c, id});
    }
  // Read after the last write, so each successor is stamped at or before it. Read any earlier, a
  // correction could still lie in the future and its record would count as valid.
  const HybridTimestamp now = e_->clock()->now();
  // One selection serves all targets. Its limits must leave room for every valid one, or a record
  // that was cut off would look like one the rule rejected.
  auto selection = select_replay_candidates(*e_, "acme", {1000, 1000, 100'000, 0.0f});
  ASSERT_TRUE(selection.ok()) << selection.error().message();

  for (const Target& t : targets) {
    const Case& c = *t.c;
    // Read again here, after `around` has run, so that the copy carries any superseded_by mark.
    const CausalRecord target = *e_->get(t.id);
    const std::vector<EffectFacts> facts = facts_of(t.id);
    const HybridTimestamp before{target.timestamp.wall_ms - 1, 0};

    const RecordCurrency got = e_->currency(target, facts, now, false);
    EXPECT_EQ(got.valid, c.valid_now) << t.name;
    EXPECT_EQ(got.retention, c.state) << t.name;
    // Current means valid and active together. A suppressed record is valid but not current; a
    // corrected one with no receipts is active but not current.
    EXPECT_EQ(got.current(), c.valid_now && c.state == kActive) << t.name;
    EXPECT_EQ(e_->currency(target, facts, target.timestamp, false).valid,
              c.valid_at_stamp)
        << t.name;
    // Before its own stamp it is valid only to a test that is not strict.
    EXPECT_FALSE(e_->currency(target, facts, before, true).valid) << t.name;
    EXPECT_EQ(e_->currency(target, facts, before, false).valid, c.valid_at_stamp)
        << t.name;

    // The same questions put to the readers that fetch the effects themselves, to show that they
    // agree with currency(), which is handed the facts.
    EXPECT_EQ(e_->tv_visible(target, now, false), c.valid_now) << t.name;
    EXPECT_EQ(e_->tv_visible(target, target.timestamp, false), c.valid_at_stamp) << t.name;
    EXPECT_FALSE(e_->tv_visible(target, before, true)) << t.name;
    EXPECT_EQ(e_->retention_state(t.id, "acme").value(), c.state) << t.name;

    // Replay selects exactly the valid records, whatever their retention
    // state; the gate refuses exactly the proposals that are not valid; the
    // assessment reports the retention state.
    const bool selected =
        std::any_of(selection->candidates.begin(), selection->candidates.end(),
                    [&](const ReplayCandidate& rc) { return rc.event_id == t.id; });
    EXPECT_EQ(selected, c.valid_now) << t.name;
    auto gate = evaluate_skill_promotion(*e_, "acme", from, t.id, {1, 1, 0.0f, 0.0f});
    EXPECT_EQ(gate.ok() ? "" : gate.error().message(),
              c.valid_now ? "" : "Input validation failed: promotion proposal is not current")
        << t.name;
    auto assessed = assess_salience(*e_, t.id, "acme", SaliencePolicy{});
    ASSERT_TRUE(assessed.ok()) << t.name;
    EXPECT_EQ(assessed->current_state, c.state) << t.name;
  }
}

// The rule on the facts of effects made by hand (never stored, so any
// stamp and id can be had): the order among receipts, repeats, and
// successors stamped after the time asked.
TEST_F(LineageTest, CurrencyOfEffectsMadeByHand) {
  const EventId id = write();
  const CausalRecord target = *e_->get(id);
  const HybridTimestamp t0 = target.timestamp;
  const HybridTimestamp t1{t0.wall_ms + 10, 0}, t2{t0.wall_ms + 20, 0};
  EventId low = EventId::generate(), high = EventId::generate();
  // Generated ids come in no promised order, and the tie-break cases need to know which of the two
  // is greater.
  if (high < low) std::swap(low, high);

  // Builds the facts from a record that is never stored, so a test can choose equal stamps or a
  // given id, which the engine's clock would not allow.
  auto facts = [](EventId eid, HybridTimestamp ts, EpistemicEnvelope env, JsonObject body) {
    CausalRecord r = rec();
    r.event_id = eid;
    r.timestamp = ts;
    r.payload = JsonValue(std::move(body));
    return EffectFacts::of(r, env);
  };
  auto receipt = [&](EventId eid, HybridTimestamp ts, const char* state,
                     std::optional<EventId> about = std::nullopt) {
    JsonObject body;
    body.set("retention_state", JsonValue(state));
    // Names the target by default and another record when `about` is given. The id must be in the
    // body, because a receipt counts only for the record it names.
    body.set("target_event_id", JsonValue(about.value_or(id).to_string()));
    return facts(eid, ts, envelope({}, MemoryKind::ContextMap, std::string(kRetentionSource)),
                 std::move(body));
  };
  auto linked = [&](HybridTimestamp ts, RelationshipKind kind,
                    std::optional<EventId> about = std::nullopt) {
    // A fresh id for each call, so two links never pass for a repeat of one effect.
    return facts(EventId::generate(), ts, envelope({rel(kind, about.value_or(id))}), {});
  };
  using enum RetentionState;
  using enum RelationshipKind;
  struct Case {
    const char* name;
    std::vector<EffectFacts> effects;
    // The time asked. A successor counts from its own stamp on, that stamp included: a correction
    // at t1 makes the record invalid when asked at t1, while one at t2 leaves it valid at t1.
    // Receipts ignore this time.
    HybridTimestamp at;
    bool valid;
    RetentionState state;
  } cases[] = {
      {"no effects", {}, t2, true, Active},
      {"equal stamps: the greater id wins",
       {receipt(high, t1, "retired"), receipt(low, t1, "suppressed")}, t2, true, Retired},
      {"equal stamps, the other order",
       {receipt(low, t1, "suppressed"), receipt(high, t1, "retired")}, t2, true, Retired},
      {"the later stamp wins over the greater id",
       {receipt(high, t1, "retired"), receipt(low, t2, "quarantined")}, t2, true, Quarantined},
      {"a receipt counts whatever the time asked", {receipt(low, t2, "suppressed")}, t0, true,
       Suppressed},
      {"a receipt about another record", {receipt(low, t1, "retired", high)}, t2, true, Active},
      {"a repeat changes nothing", {receipt(low, t1, "retired"), receipt(low, t1, "retired")}, t2,
       true, Retired},
      {"a correction stamped at the time", {linked(t1, Corrects)}, t1, false, Active},
      {"a supersession stamped before it", {linked(t1, Supersedes)}, t2, false, Active},
      {"a current-head link", {linked(t1, CurrentHead)}, t2, false, Active},
      {"a correction stamped after it", {linked(t2, Corrects)}, t1, true, Active},
      {"a correction of another record", {linked(t1, Corrects, high)}, t2, true, Active},
      {"a contradiction is no successor", {linked(t1, Contradicts)}, t2, true, Active},
      {"an invalidation is no successor", {linked(t1, Invalidates)}, t2, true, Active},
      {"a derivation is no successor", {linked(t1, DerivedFrom)}, t2, true, Active},
  };
  for (const Case& c : cases) {
    const RecordCurrency got = e_->currency(target, c.effects, c.at, false);
    EXPECT_EQ(got.valid, c.valid) << c.name;
    EXPECT_EQ(got.retention, c.state) << c.name;
  }
}

TEST_F(LineageTest, CurrentHeadFollowsTheChain) {
  EventId a = write();
  auto self = e_->resolve_current_head(a, "acme");
  ASSERT_TRUE(self.ok());
  // A record without a successor is its own head, and the chain always includes the record asked
  // for.
  EXPECT_EQ(self->chain, std::vector<EventId>{a});
  EXPECT_EQ(self->current_head, a);

  EventId e1 = write(), e2 = write();
  // b supersedes `a` and also cites it as a cause. The evidence must leave out `a`, which is the
  // record replaced, and keep the rest with its repeat: {e1, e1, e2}.
  EventId b = e_->write_epistemic("acme", MemoryScope::User, payload("{}"),
                                  envelope({rel(RelationshipKind::Supersedes, a)}), "x",
                                  {a, e1, e1, e2}, std::nullopt)
                  .value();
  // The mark and the link both name b. They must count as one successor; taken as two they would
  // be reported as a fork.
  ASSERT_TRUE(e_->active_snapshot()->mark_superseded(a, b));  // the same successor twice
  EventId dissent_a = relate(RelationshipKind::Contradicts, a);
  // Dissent is gathered from every record of the chain, not only from the head, and the malformed
  // effect of b adds nothing to it.
  EventId dissent_b = relate(RelationshipKind::Contradicts, b);
  malformed_effect(b);
  auto r = e_->resolve_current_head(a, "acme");
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r->requested, a);
  EXPECT_EQ(r->tenant_id, "acme");
  EXPECT_EQ(r->chain, (std::vector<EventId>{a, b}));
  EXPECT_EQ(r->current_head, b);
  EXPECT_EQ(r->supporting_evidence, (std::vector<EventId>{e1, e1, e2}));
  std::vector<EventId> dissent{dissent_a, dissent_b};
  // The result lists dissent sorted by id, not in the order written, so the expected list is
  // sorted too.
  std::sort(dissent.begin(), dissent.end());
  EXPECT_EQ(r->dissent, dissent);
}

TEST_F(LineageTest, CurrentHeadFailures) {
  // A failing ASSERT leaves only this lambda, so the later cases still run; the expected text is
  // printed to tell which one failed.
  auto expect_error = [&](EventId id, const std::string& text) {
    auto r = e_->resolve_current_head(id, "acme");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(error_text(r.error()), text);
  };
  // Fork: two corrections.
  EventId f = write();
  relate(RelationshipKind::Corrects, f);
  // Two separate records correct f with equal authority. The walk refuses to choose between them
  // and does not take the later one.
  relate(RelationshipKind::Corrects, f);
  expect_error(f, "Write conflict on event " + f.to_string() + ": concurrent modification detected");
  // Fork: a mark and a different relationship.
  EventId g = write(), mark = write();
  relate(RelationshipKind::Supersedes, g);
  // The mark names a different record from the link, so g has two successors, unlike the chain
  // test where both name the same one.
  ASSERT_TRUE(e_->active_snapshot()->mark_superseded(g, mark));
  expect_error(g, "Write conflict on event " + g.to_string() + ": concurrent modification detected");
  // Self-supersession and a two-record cycle.
  EventId s = write();
  ASSERT_TRUE(e_->active_snapshot()->mark_superseded(s, s));
  expect_error(s, "Input validation failed: authority cycle detected at " + s.to_string());
  // y supersedes x by a link and x supersedes y by a mark, so the walk goes x, y, x. The error
  // names the record that is met again.
  EventId x = write(), y = relate(RelationshipKind::Supersedes, x);
  ASSERT_TRUE(e_->active_snapshot()->mark_superseded(y, x));
  expect_error(x, "Input validation failed: authority cycle detected at " + x.to_string());
  // Not live.
  EventId foreign = write("other");
  expect_error(foreign, "Event " + foreign.to_string() + " not found");
}

TEST_F(LineageTest, CurrentHeadTreatsADanglingMarkAsAbsent) {
  // Neither target is a live record of "acme": one was never written, the other belongs to another
  // tenant. The head stays at `a` and no error is raised.
  for (EventId target : {EventId::generate(), write("other")}) {
    EventId a = write();
    ASSERT_TRUE(e_->active_snapshot()->mark_superseded(a, target));
    auto r = e_->resolve_current_head(a, "acme");
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    EXPECT_EQ(r->chain, std::vector<EventId>{a});
  }
}

TEST_F(LineageTest, CurrentHeadDepthLimit) {
  std::vector<EventId> chain{write()};
  // 1024 successors on top of the first record give a chain of 1025 records joined by 1024 steps.
  // The limit is on steps, so this chain is the longest that resolves.
  for (int i = 0; i < 1024; ++i) chain.push_back(relate(RelationshipKind::Supersedes, chain.back()));
  auto r = e_->resolve_current_head(chain.front(), "acme");
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r->chain.size(), 1025u);
  EXPECT_EQ(r->current_head, chain.back());
  // One more successor makes 1025 steps. The walk then fails with an error instead of returning a
  // shortened chain, whose last record would be wrongly taken for the head.
  relate(RelationshipKind::Supersedes, chain.back());
  auto deep = e_->resolve_current_head(chain.front(), "acme");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(error_text(deep.error()), "Causal chain too deep: depth 1025 exceeds limit 1024");
}

}  // namespace

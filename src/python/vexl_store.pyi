"""Type stubs for the vexl_store extension module.

Every method of VexlStore and Session, and every module function, may raise
MemoryError ("<Class.method>: not enough memory") when memory runs out during
the call; the store stays usable. A store belongs to the process that opened
it: in a child made by os.fork() (a multiprocessing worker with the "fork"
start method, for example) every method of an inherited VexlStore or Session
raises RuntimeError ("... open the store in the process that uses it") and
nothing of the parent's store is changed.
"""

from typing import Any, TypeAlias, final

__version__: str

# A list argument (tags, ids, capabilities): the module takes a list, a tuple
# or another sequence of str, and refuses a str itself with TypeError, which
# _StrList would let a type checker pass.
_StrList: TypeAlias = list[str] | tuple[str, ...]

# Neither class can be subclassed.
@final
class VexlStore:
    def __new__(cls, data_dir: str, hnsw: bool = False, embedding: str | None = None) -> VexlStore: ...
    def vector_index_strategy(self) -> str: ...
    def embedder_model_id(self) -> str: ...
    def write(
        self,
        run_id: str | None = None,
        tenant_id: str | None = None,
        mem_type: str | None = None,
        scope: str | None = None,
        payload: str | None = None,
        tags: _StrList | None = None,
        caused_by: _StrList | None = None,
        idempotency_key: str | None = None,
        actor: str | None = None,
        pack_id: str | None = None,
        risk_score: float | None = None,
        importance_hint: float | None = None,
    ) -> str: ...
    def get(self, event_id: str) -> dict[str, Any] | None: ...
    def get_scoped(self, event_id: str, tenant_id: str) -> dict[str, Any] | None: ...
    def query(
        self,
        tenant_id: str,
        scope: str | None = None,
        limit: int = 100,
        start_ms: int | None = None,
        end_ms: int | None = None,
    ) -> list[dict[str, Any]]: ...
    def record_count(self) -> int: ...
    def partition_count(self) -> int: ...
    def sstable_count(self) -> int: ...
    def total_records(self) -> int: ...
    # Counters, derived figures, then the store's own: "wal_flush_failures"
    # (flushes of the log that failed since the open; after the first, the
    # log takes no more writes until the store is opened again),
    # "compaction_failures" (compactions that could not run since the open,
    # each left for a later flush; a drain that meets one fails saying why)
    # and what the last open did to the log:
    # "wal_tail_cuts" (newest segments whose unreadable tail was cut off; the
    # bytes are kept beside each as "<segment>.cut-<offset>"),
    # "wal_tail_cut_bytes" (bytes cut) and "wal_recovery_orphans" (log
    # records left out now because the record before them in their tenant's
    # chain is missing and no sync vouched for them, as a power loss leaves
    # them, including those an earlier open left out whose predecessor is
    # still missing; their frames are kept beside the log as
    # "<segment>.orphans-<offset>", and they are replayed once it is back).
    def stats(self) -> dict[str, Any]: ...
    def sync(self) -> None: ...
    def drain(self) -> int: ...
    def open_session(self, tenant_id: str, trace_id: str, budget_tokens: int = 16000) -> Session: ...
    def load_policy_toml(self, toml_str: str) -> None: ...
    def clear_policy(self) -> None: ...
    def has_policy(self) -> bool: ...
    def load_policy_toml_for_tenant(self, tenant_id: str, toml_str: str) -> None: ...
    def clear_policy_for_tenant(self, tenant_id: str) -> bool: ...
    def has_policy_for_tenant(self, tenant_id: str) -> bool: ...
    def tenant_policy_count(self) -> int: ...
    def check_policy(
        self,
        tenant_id: str,
        payload_json: str = "{}",
        risk_score: float | None = None,
        est_cost_cents: int | None = None,
        capabilities: _StrList | None = None,
        scope: str = "workspace",
        mode: str = "manual",
        current_regime: str | None = None,
        open_position_count: int = 0,
        kill_switch_signals_json: str | None = None,
        cumulative_spend_cents: int = 0,
    ) -> dict[str, Any]: ...
    def set_recall_weights(
        self,
        tenant_id: str,
        similarity: float = 0.40,
        recency: float = 0.20,
        causal_proximity: float = 0.15,
        importance: float = 0.15,
        tag_overlap: float = 0.10,
    ) -> None: ...
    def get_recall_weights(self, tenant_id: str) -> dict[str, float]: ...
    def recall(
        self,
        query: str,
        tenant_id: str,
        budget_tokens: int = 4000,
        top_k: int = 50,
        tag_filter: _StrList | None = None,
        include_pinned: bool = True,
        as_of_ms: int | None = None,
    ) -> list[dict[str, Any]]: ...
    def recall_skills(self, query: str, tenant_id: str, budget_tokens: int = 2000) -> list[dict[str, Any]]: ...
    def recall_epistemic(
        self,
        cue: str,
        tenant_id: str,
        subject: str | None = None,
        kind: str | None = None,
        top_k: int = 10,
        budget_tokens: int = 4000,
    ) -> str: ...
    def write_epistemic(
        self,
        tenant_id: str,
        scope: str,
        payload_json: str,
        envelope_json: str,
        actor: str,
        caused_by: _StrList | None = None,
        idempotency_key: str | None = None,
    ) -> str: ...
    def recall_feedback(
        self,
        tenant_id: str,
        query: str,
        used_event_ids: _StrList,
        unused_event_ids: _StrList,
        quality_signal: float | None = None,
    ) -> str: ...
    def reembed(self, tenant_id: str) -> str: ...
    def recall_consistency_check(self, tenant_id: str, max_records: int | None = None) -> dict[str, Any]: ...
    def verify_rebuildable(self, tenant_id: str) -> str: ...
    def create_snapshot(self, tenant_id: str, name: str, description: str | None = None) -> str: ...
    def list_snapshots(self, tenant_id: str | None = None) -> list[dict[str, Any]]: ...
    def rollback_to_snapshot(self, snapshot_id: str, tenant_id: str | None = None) -> int: ...
    def export(self, out_dir: str, tenant_id: str, format: str = "both") -> dict[str, Any]: ...
    def soft_delete(self, event_id: str) -> str: ...
    def causes_of(self, event_id: str, tenant_id: str | None = None) -> list[str]: ...
    def effects_of(self, event_id: str, tenant_id: str | None = None) -> list[str]: ...
    def trace_cause(
        self,
        event_id: str,
        direction: str = "backward",
        max_depth: int = 5,
        tenant_id: str | None = None,
    ) -> list[dict[str, Any]]: ...
    def resolve_current_head(self, event_id: str, tenant_id: str) -> dict[str, Any]: ...
    def supersede(self, old_event_id: str, by_event_id: str) -> str: ...
    def revoke(self, event_id: str) -> dict[str, Any]: ...
    def reconsolidate(
        self,
        event_id: str,
        tenant_id: str,
        payload_json: str,
        envelope_json: str,
        evidence: _StrList,
        actor: str,
        idempotency_key: str | None = None,
    ) -> dict[str, Any]: ...
    def get_summaries(self, tenant_id: str, limit: int = 20) -> list[dict[str, Any]]: ...
    def gc_sweep(self, tenant_id: str, dry_run: bool = True) -> dict[str, Any]: ...
    def query_observed_time(
        self,
        tenant_id: str,
        observed_start_ms: int,
        observed_end_ms: int,
        scope: str | None = None,
        available_as_of_ms: int | None = None,
        tags: _StrList | None = None,
        limit: int = 100,
    ) -> list[dict[str, Any]]: ...
    def import_memory(self, in_dir: str) -> str: ...
    def introspect(self, tenant_id: str) -> dict[str, Any]: ...
    # ---- replay (store_replay.cc)
    def select_replay_candidates(
        self,
        tenant_id: str,
        max_candidates: int = 16,
        max_per_subject: int = 2,
        min_score: float = 0.10,
        scan_limit: int = 50000,
    ) -> str: ...
    def run_replay_cycle(
        self,
        tenant_id: str,
        actor: str,
        idempotency_key: str | None = None,
        max_candidates: int = 16,
        max_per_subject: int = 2,
        min_score: float = 0.10,
        scan_limit: int = 50000,
    ) -> str: ...
    # ---- consolidation (store_consolidation.cc)
    def evaluate_skill_promotion(
        self,
        tenant_id: str,
        replay_receipt_id: str,
        proposal_id: str,
        min_validation_events: int = 5,
        min_independent_sources: int = 2,
        min_success_rate: float = 0.80,
        min_wilson_lower_bound: float = 0.50,
    ) -> str: ...
    def propose_consolidated_skill(
        self,
        tenant_id: str,
        replay_receipt_id: str,
        subject: str,
        proposal_json: str,
        actor: str,
        idempotency_key: str | None = None,
    ) -> str: ...
    def promote_consolidated_skill(
        self,
        tenant_id: str,
        replay_receipt_id: str,
        proposal_id: str,
        actor: str,
        idempotency_key: str | None = None,
        min_validation_events: int = 5,
        min_independent_sources: int = 2,
        min_success_rate: float = 0.80,
        min_wilson_lower_bound: float = 0.50,
    ) -> str: ...
    # ---- analyses (store_analyses.cc)
    def summarize(
        self,
        tenant_id: str,
        bucket_hours: int = 24,
        min_records: int = 20,
        min_total_records: int = 100,
        summarize_after_hours: int = 72,
        gc_strategy: str = "additive_overlay",
    ) -> dict[str, int]: ...
    def detect_skills(
        self,
        tenant_id: str,
        hours: int = 168,
        similarity_threshold: float = 0.85,
        min_occurrences: int = 3,
    ) -> list[dict[str, Any]]: ...
    def load_cycle(self, root_event_id: str, max_depth: int = 10) -> dict[str, Any]: ...
    def replay_cycle(self, root_event_id: str, max_depth: int = 10) -> dict[str, Any]: ...
    # ---- decisions (store_decisions.cc)
    def write_hypothesis(
        self,
        tenant_id: str,
        prediction: str,
        expected_outcome_json: str = "{}",
        scope: str = "workspace",
        resolution_deadline_packed: int | None = None,
        confidence: float | None = None,
    ) -> str: ...
    def resolve_hypothesis(self, hypothesis_id: str, outcome_id: str, status: str) -> str: ...
    def hypothesis_status(self, hypothesis_id: str) -> dict[str, Any]: ...
    def list_pending_hypotheses(
        self, tenant_id: str, limit: int = 10000
    ) -> list[dict[str, Any]]: ...
    def propose_adaptation(
        self,
        tenant_id: str,
        proposal_json: str,
        scope: str = "workspace",
        evidence_event_ids: _StrList | None = None,
        confidence: float | None = None,
    ) -> str: ...
    def record_hitl_decision(
        self, proposal_id: str, decision: str, operator: str, rationale: str | None = None
    ) -> str: ...
    def adaptation_decision_status(self, proposal_id: str) -> dict[str, Any]: ...
    def list_pending_adaptations(
        self, tenant_id: str, limit: int = 10000
    ) -> list[dict[str, Any]]: ...
    # ---- retention (store_retention.cc)
    def assess_salience(
        self, event_id: str, tenant_id: str, policy_json: str | None = None
    ) -> str: ...
    def transition_retention(
        self,
        event_id: str,
        tenant_id: str,
        new_state: str,
        evidence: _StrList,
        actor: str,
        idempotency_key: str | None = None,
    ) -> str: ...
    def reconcile_skill_retention(
        self,
        skill_id: str,
        tenant_id: str,
        actor: str,
        policy_json: str | None = None,
        idempotency_key: str | None = None,
    ) -> str: ...
    # ---- prospective memory (store_prospective.cc)
    def register_prospective(
        self,
        tenant_id: str,
        scope: str,
        intention_json: str,
        evidence: _StrList,
        actor: str,
        idempotency_key: str | None = None,
    ) -> str: ...
    def evaluate_prospective(
        self,
        intention_id: str,
        tenant_id: str,
        context_event_id: str | None = None,
        now_packed: int | None = None,
    ) -> str: ...
    def list_eligible_prospective(
        self,
        tenant_id: str,
        now_packed: int,
        context_event_id: str | None = None,
        limit: int = 100,
    ) -> str: ...
    def transition_prospective(
        self,
        intention_id: str,
        tenant_id: str,
        new_state: str,
        evidence: _StrList,
        actor: str,
        context_event_id: str | None = None,
        idempotency_key: str | None = None,
    ) -> str: ...
    # ---- executive context and metamemory (store_executive.cc)
    def assemble_executive_context(
        self,
        query: str,
        tenant_id: str,
        goal_event_id: str | None = None,
        trace_id: str | None = None,
        policy_json: str | None = None,
    ) -> str: ...
    def record_executive_context(
        self, bundle_json: str, actor: str, idempotency_key: str | None = None
    ) -> str: ...
    def assess_metamemory(self, bundle_json: str, policy_json: str | None = None) -> str: ...
    def record_metamemory(
        self,
        assessment_json: str,
        evidence: _StrList,
        actor: str,
        idempotency_key: str | None = None,
    ) -> str: ...

@final
class Session:
    def tenant_id(self) -> str: ...
    def trace_id(self) -> str: ...
    def cache_stats(self) -> dict[str, int]: ...
    def evict(self, event_id: str) -> bool: ...
    def get(self, event_id: str) -> dict[str, Any] | None: ...
    def write(
        self,
        run_id: str | None = None,
        mem_type: str | None = None,
        scope: str | None = None,
        payload: str | None = None,
        tags: _StrList | None = None,
        caused_by: _StrList | None = None,
        idempotency_key: str | None = None,
        actor: str | None = None,
        pack_id: str | None = None,
        risk_score: float | None = None,
        importance_hint: float | None = None,
    ) -> str: ...
    def recall(
        self,
        query: str,
        budget_tokens: int = 4000,
        top_k: int = 50,
        tag_filter: _StrList | None = None,
        include_pinned: bool = True,
    ) -> list[dict[str, Any]]: ...
    def recall_skills(self, query: str, budget_tokens: int = 2000) -> list[dict[str, Any]]: ...
    def __enter__(self) -> Session: ...
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> bool: ...

def canonical_tenant_for_write(tenant_id: str) -> str: ...
def expand_tenant_for_read(tenant_id: str) -> list[str]: ...
def is_canonical_tenant(tenant_id: str) -> bool: ...
def is_legacy_tenant(tenant_id: str) -> bool: ...
def all_canonical_tenants() -> list[str]: ...

def skill_tier_for_score(score: float) -> str: ...
def skill_reexamine_threshold_breached(previous_score: float, current_score: float) -> bool: ...
def skill_available_actions(state: str) -> list[str]: ...
def skill_compute_maturity(
    entry_dict: dict[str, Any], payload_dict: dict[str, Any], weights: tuple[float, float, float] | None = None
) -> dict[str, float | None]: ...
def skill_apply_transition(
    entry_dict: dict[str, Any],
    action: str,
    actor: str,
    reason: str | None = None,
    proposal_eid: str | None = None,
    superseded_by_eid: str | None = None,
) -> dict[str, dict[str, Any] | None]: ...
def skill_transition_tags(record_dict: dict[str, Any]) -> list[str]: ...
def skill_registry_step() -> str: ...
def skill_lifecycle_transition_step() -> str: ...
def skill_compute_conviction(components_dict: dict[str, Any], weights_dict: dict[str, Any] | None = None) -> dict[str, Any]: ...
def skill_load_weights_from_payloads(payloads: list[Any]) -> dict[str, float]: ...
def skill_default_conviction_weights() -> dict[str, float]: ...

class VexlError(Exception): ...
class PolicyViolationError(VexlError): ...
class BudgetExceededError(VexlError): ...
class RateLimitedError(VexlError): ...
class MemoryBudgetExceededError(VexlError): ...
class IdempotencyConflictError(VexlError): ...
class WriteConflictError(VexlError): ...
class ScopeViolationError(VexlError): ...
class EventNotFoundError(VexlError): ...
class TenantNotFoundError(VexlError): ...
class CausalDepthExceededError(VexlError): ...
class InvalidTenantIdError(VexlError): ...
class InputValidationError(VexlError): ...
class SchemaMismatchError(VexlError): ...
class QueryParseError(VexlError): ...
class ReadOnlyModeError(VexlError): ...
class LockHeldByProcessError(VexlError): ...
class IncompatibleLockVersionError(VexlError): ...
class WalCorruptionError(VexlError): ...
class SstableError(VexlError): ...
class CompactionError(VexlError): ...
class QueryExecutionError(VexlError): ...
class InternalError(VexlError): ...

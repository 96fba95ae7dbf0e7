"""A tenant's writes can cite only that tenant's live records."""
import json

import pytest

from test_module_recall import envelope

UNKNOWN = "01a26b97-0000-7000-8000-000000000000"


def write_plain(store, tenant, causes):
    return store.write(tenant_id=tenant, payload="{}", caused_by=causes)


def write_in_session(store, tenant, causes):
    with store.open_session(tenant, "agent") as session:
        return session.write(payload="{}", caused_by=causes)


def write_epistemic(store, tenant, causes):
    return store.write_epistemic(tenant, "user", "{}", envelope(), "why", caused_by=causes)


WRITERS = [write_plain, write_in_session, write_epistemic]
# The operation each path names in its error.
OPERATION = {write_plain: "write_auto", write_in_session: "session.write_auto",
             write_epistemic: "write_epistemic"}


def b_side(store, b1):
    """What tenant B can see of its own records and graph."""
    return (
        sorted(r["event_id"] for r in store.query("tenant-b")),
        store.effects_of(b1, "tenant-b"),
        store.trace_cause(b1, "forward", 5, "tenant-b"),
        store.recall_consistency_check("tenant-b")["intact"],
    )


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("cause", ["b_record", "unknown", "a_deleted"])
def test_a_cause_outside_the_writing_tenant_is_unknown(vexl, store, writer, cause):
    b1 = store.write(tenant_id="tenant-b", payload=json.dumps({"text": "B private"}))
    store.write(tenant_id="tenant-b", payload="{}", caused_by=[b1])
    a_gone = store.write(tenant_id="tenant-a", payload="{}")
    store.soft_delete(a_gone)
    cited = {"b_record": b1, "unknown": UNKNOWN, "a_deleted": a_gone}[cause]
    before_b = b_side(store, b1)
    before_a = store.query("tenant-a")
    stats = store.stats()
    with pytest.raises(vexl.EventNotFoundError) as e:
        writer(store, "tenant-a", [cited])
    # The same error, word for word, whether the id exists elsewhere or not.
    assert str(e.value) == f"{OPERATION[writer]}: Event {cited} not found"
    assert b_side(store, b1) == before_b
    assert store.query("tenant-a") == before_a
    after = store.stats()
    for key in ("writes_accepted", "wal_appends"):
        assert after[key] == stats[key], key


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
def test_a_live_cause_of_the_same_tenant_links(store, writer):
    a1 = store.write(tenant_id="tenant-a", payload="{}")
    a2 = writer(store, "tenant-a", [a1])
    assert a1 in store.get_scoped(a2, "tenant-a")["caused_by"]
    assert a2 in store.effects_of(a1, "tenant-a")

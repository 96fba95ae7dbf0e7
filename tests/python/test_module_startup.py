"""Module start-up: attributes and their order, documentation, exception classes."""
import importlib
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

EXCEPTIONS = [
    "VexlError", "PolicyViolationError", "BudgetExceededError", "RateLimitedError",
    "MemoryBudgetExceededError", "IdempotencyConflictError", "WriteConflictError",
    "ScopeViolationError", "EventNotFoundError", "TenantNotFoundError",
    "CausalDepthExceededError", "InvalidTenantIdError", "InputValidationError",
    "SchemaMismatchError", "QueryParseError", "ReadOnlyModeError", "LockHeldByProcessError",
    "IncompatibleLockVersionError", "WalCorruptionError", "SstableError", "CompactionError",
    "QueryExecutionError", "InternalError",
]
TENANT_FUNCTIONS = [
    "canonical_tenant_for_write", "expand_tenant_for_read", "is_canonical_tenant",
    "is_legacy_tenant", "all_canonical_tenants",
]
SKILL_FUNCTIONS = [
    "skill_tier_for_score", "skill_reexamine_threshold_breached", "skill_available_actions",
    "skill_compute_maturity", "skill_apply_transition", "skill_transition_tags",
    "skill_registry_step", "skill_lifecycle_transition_step", "skill_compute_conviction",
    "skill_load_weights_from_payloads", "skill_default_conviction_weights",
]


def test_attributes_in_registration_order(vexl):
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    names = [n for n in vars(vexl) if n not in standard]
    assert names == ["VexlStore", "Session", "__version__", *TENANT_FUNCTIONS, *SKILL_FUNCTIONS,
                     *EXCEPTIONS]
    assert len(names) == 42


def test_module_identity_and_documentation(vexl):
    assert vexl.__version__ == "0.2.14"
    assert vexl.__doc__ == "Python module entry point."
    assert vexl.VexlStore.__doc__ == "Python wrapper around the StorageEngine."
    assert vexl.VexlStore.__text_signature__ == "(data_dir, hnsw=False, embedding=None)"
    assert vexl.Session.__doc__.startswith("Python wrapper around a `vexl_storage::Session`.")
    for name in TENANT_FUNCTIONS + SKILL_FUNCTIONS:
        assert getattr(vexl, name).__module__ == "vexl_store"
    assert vexl.canonical_tenant_for_write.__text_signature__ == "(tenant_id)"
    assert vexl.VexlStore.write.__text_signature__.startswith("($self, run_id=None, tenant_id=None")


def test_exception_classes_are_flat_under_vexl_error(vexl):
    assert vexl.VexlError.__bases__ == (Exception,)
    for name in EXCEPTIONS:
        cls = getattr(vexl, name)
        assert cls.__module__ == "vexl_store"
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__doc__ is None
        if name != "VexlError":
            assert cls.__bases__ == (vexl.VexlError,)


def test_session_has_no_python_constructor(vexl):
    with pytest.raises(TypeError, match="^No constructor defined for Session$"):
        vexl.Session()


def test_reimport_gives_the_same_module(vexl):
    del sys.modules["vexl_store"]
    again = importlib.import_module("vexl_store")
    assert again is vexl
    assert importlib.import_module("vexl_store") is vexl


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import vexl_store
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import vexl_store")
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("imported")
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, check=True
    ).stdout
    assert "ImportError" in out and "sub-interpreters" in out


@pytest.mark.parametrize(
    "call, expected",
    [
        (("canonical_tenant_for_write", "US"), "brinholt-ai-us"),
        (("canonical_tenant_for_write", "IN"), "brinholt-ai-in"),
        (("canonical_tenant_for_write", "vexl-store"), "vexl-store-data"),
        (("canonical_tenant_for_write", "us"), "us"),
        (("canonical_tenant_for_write", ""), ""),
        (("canonical_tenant_for_write", "acme"), "acme"),
        (("expand_tenant_for_read", "US"), ["brinholt-ai-us", "US"]),
        (("expand_tenant_for_read", "brinholt-ai-us"), ["brinholt-ai-us", "US"]),
        (("expand_tenant_for_read", "vexl-store"), ["vexl-store-data", "vexl-store"]),
        (("expand_tenant_for_read", "acme"), ["acme"]),
        (("expand_tenant_for_read", ""), [""]),
        (("is_legacy_tenant", "US"), True),
        (("is_canonical_tenant", "US"), False),
        (("is_legacy_tenant", "brinholt-ai-in"), False),
        (("is_canonical_tenant", "brinholt-ai-in"), True),
        (("is_canonical_tenant", "acme"), False),
        (("is_legacy_tenant", "acme"), False),
    ],
)
def test_tenant_alias_functions(vexl, call, expected):
    name, arg = call
    assert getattr(vexl, name)(arg) == expected
    assert getattr(vexl, name)(tenant_id=arg) == expected


def test_all_canonical_tenants_is_a_fresh_list(vexl):
    first = vexl.all_canonical_tenants()
    assert first == ["brinholt-ai-us", "brinholt-ai-in", "vexl-store-data"]
    first.append("x")
    assert vexl.all_canonical_tenants() == ["brinholt-ai-us", "brinholt-ai-in", "vexl-store-data"]


@pytest.mark.parametrize("bad", [b"US", None, 5])
def test_tenant_functions_refuse_non_str(vexl, bad):
    with pytest.raises(TypeError, match="argument 'tenant_id'"):
        vexl.canonical_tenant_for_write(bad)

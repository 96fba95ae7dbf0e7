"""Module start-up: attributes and their order, documentation, exception classes."""
import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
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


# A crypto library configured to activate only the given provider. `base` and `null` offer no MAC
# and no digest (a FIPS-only configuration lacks SipHash the same way); `default` offers all.
MISSING_ALL = ("ImportError: vexl_store needs HMAC, SHA256 and SIPHASH from the crypto library "
               "(OpenSSL), which does not offer them: ")


@pytest.mark.parametrize("provider, expected", [
    ("base", MISSING_ALL),
    ("null", MISSING_ALL),
    ("default", "imported"),
])
def test_crypto_library_without_an_algorithm_refuses_the_import(tmp_path, provider, expected):
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                    f"[provider_sect]\n{provider} = {provider}_sect\n[{provider}_sect]\n"
                    "activate = 1\n")
    # Twice: a refused import leaves nothing behind that changes the second.
    code = textwrap.dedent(
        """
        for _ in range(2):
            try:
                import vexl_store
            except ImportError as e:
                print("ImportError:", e)
            else:
                print("imported")
        """
    )
    r = subprocess.run([sys.executable, "-c", code], env={**child_env(), "OPENSSL_CONF": str(conf)},
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1], r.stdout
    assert lines[0].startswith(expected), lines[0]
    if expected != "imported":
        assert "unsupported" in lines[0], lines[0]


# A program that embeds Python: runs each script given in its own interpreter, one after the other
# (Py_Initialize, the script, Py_FinalizeEx); exits 1 at the first failure.
EMBEDDING_HOST = r"""
#include <Python.h>
#include <stdio.h>
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    FILE* f = fopen(argv[i], "r");
    if (!f) return 2;
    Py_Initialize();
    const int failed = PyRun_SimpleFile(f, argv[i]) != 0;
    fclose(f);
    if (Py_FinalizeEx() != 0 || failed) {
      printf("interpreter %d failed\n", i);
      return 1;
    }
    printf("interpreter %d done\n", i);
    fflush(stdout);
  }
  return 0;
}
"""

# Each runs in a new interpreter after the previous one ended; `where` holds the module's folder
# and the test's folder.
ROUNDS = [
    """
    import ctypes, vexl_store
    s = vexl_store.VexlStore(f"{data}/a", embedding="none")
    first = s.write(tenant_id="t", payload='{"text": "first interpreter"}', tags=["one"])
    s.sync()
    open(f"{data}/first", "w").write(first)
    # Marks the classes of this interpreter, which the next one must not see again.
    for name in dir(vexl_store):
        if isinstance(getattr(vexl_store, name), type):
            setattr(getattr(vexl_store, name), "first_interpreter", True)
    # A store the interpreter never frees keeps its directory until the process ends.
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(vexl_store.VexlStore(f"{data}/kept",
                                                                     embedding="none")))
    """,
    """
    import json, vexl_store
    first = open(f"{data}/first").read()
    a = vexl_store.VexlStore(f"{data}/a", embedding="none")
    assert type(a) is vexl_store.VexlStore
    classes = [c for c in vars(vexl_store).values() if isinstance(c, type)]
    assert len(classes) == 25 and not any(hasattr(c, "first_interpreter") for c in classes)
    assert json.loads(a.get(first)["payload"]) == {"text": "first interpreter"}
    second = a.write(tenant_id="t", payload='{"text": "second interpreter"}', tags=["two"])
    b = vexl_store.VexlStore(f"{data}/b", embedding="none")
    other = b.write(tenant_id="t", payload='{"text": "another directory"}')
    assert [r["event_id"] for r in b.query("t")] == [other]
    assert [r["event_id"] for r in a.query("t")] == [second, first]
    with a.open_session("t", "trace") as session:
        assert type(session) is vexl_store.Session
        assert [h["event_id"] for h in session.recall("interpreter", top_k=5)] != []
    # The classes raised are those of this interpreter's module.
    try:
        a.write(tenant_id="not a tenant!", payload="{}")
    except vexl_store.InvalidTenantIdError as e:
        assert isinstance(e, vexl_store.VexlError) and not hasattr(e, "first_interpreter")
    else:
        raise AssertionError("an invalid tenant was accepted")
    assert (vexl_store.skill_load_weights_from_payloads([{"n": 1}]) ==
            vexl_store.skill_default_conviction_weights())
    try:
        vexl_store.VexlStore(f"{data}/kept", embedding="none")
    except RuntimeError as e:
        assert f"pid={os.getpid()}" in str(e), e
    else:
        raise AssertionError("a store kept open by the first interpreter was opened again")
    a.sync()
    open(f"{data}/second", "w").write(second)
    """,
    """
    import vexl_store
    a = vexl_store.VexlStore(f"{data}/a", embedding="none")
    ids = [open(f"{data}/{n}").read() for n in ("first", "second")]
    assert [a.get(i) is not None for i in ids] == [True, True]
    """,
]


def test_a_new_interpreter_after_the_first_ended_gets_a_working_module(vexl, tmp_path):
    config = os.path.join(os.path.dirname(os.path.realpath(sys.executable)),
                          f"python{sysconfig.get_python_version()}-config")
    if not os.path.exists(config) or not shutil.which("cc"):
        pytest.skip("needs a C compiler and this interpreter's python-config to embed it")
    flags = subprocess.run([config, "--includes", "--ldflags", "--embed"], capture_output=True,
                           text=True, check=True).stdout.split()
    (tmp_path / "host.c").write_text(EMBEDDING_HOST)
    host = tmp_path / "host"
    subprocess.run(["cc", str(tmp_path / "host.c"), "-o", str(host), *flags,
                    f"-Wl,-rpath,{sysconfig.get_config_var('LIBDIR')}"], check=True)
    module_dir = os.path.dirname(vexl.__file__)
    scripts = []
    for i, body in enumerate(ROUNDS):
        script = tmp_path / f"round{i + 1}.py"
        script.write_text(f"import os, sys\nsys.path.insert(0, {module_dir!r})\n"
                          f"data = {str(tmp_path)!r}\n" + textwrap.dedent(body))
        scripts.append(str(script))
    r = subprocess.run([str(host), *scripts], env=child_env(), capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr[-3000:]
    assert r.stdout.splitlines() == [f"interpreter {i} done" for i in (1, 2, 3)]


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

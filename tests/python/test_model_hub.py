"""The model-hub client against local HTTP servers that answer as the hub does.

Two servers on the loopback network stand in for the hub (HF_ENDPOINT) and for
the CDN it redirects large files to; the CDN sits on another host address
(127.0.0.2) when the machine allows it, else on another port. Nothing here
leaves 127.0.0.0/8. The PyPI `huggingface_hub` package, pointed at the same
servers, is the oracle for the cache layout.
"""

import hashlib
import http.server
import os
import pathlib
import pty
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import tool_path

REPO = "sentence-transformers/all-MiniLM-L6-v2"
FOLDER = "models--sentence-transformers--all-MiniLM-L6-v2"
COMMIT = "c9745ed1d9f207416be6d2e6f8de32d1f16199bf"
TOKEN = "hf_local_test_token"
FILES = {
    "config.json": b'{"hidden_size": 384, "model_type": "bert"}\n',
    "tokenizer.json": b'{"version": "1.0", "model": {"type": "WordPiece"}}\n',
    "model.safetensors": bytes((i * 7919) % 251 for i in range(300_000)),
}
TIMEOUT = 120


def git_blob_sha1(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 20

    def log_message(self, *args):
        pass

    def _serve(self, head: bool):
        srv = self.server
        srv.log.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
        route = srv.routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        route(self, head)

    def do_HEAD(self):
        self._serve(True)

    def do_GET(self):
        self._serve(False)


class Server:
    def __init__(self, host: str):
        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.routes = {}
        self.httpd.log = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        self.host = host
        self.port = self.httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def routes(self):
        return self.httpd.routes

    @property
    def log(self):
        return self.httpd.log

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def reply(status, headers=(), body=b""):
    """A route answering with a fixed status, headers and body."""

    def route(h, head):
        h.send_response(status)
        names = {k.lower() for k, _ in headers}
        for k, v in headers:
            h.send_header(k, v)
        if "content-length" not in names:
            h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if not head:
            h.wfile.write(body)

    return route


def resolve_path(name: str, repo: str = REPO) -> str:
    return f"/{repo}/resolve/main/{name}"


def can_bind(host: str) -> bool:
    try:
        with socket.socket() as s:
            s.bind((host, 0))
        return True
    except OSError:
        return False


@pytest.fixture
def servers():
    hub = Server("127.0.0.1")
    cdn = Server("127.0.0.2" if can_bind("127.0.0.2") else "127.0.0.1")
    yield hub, cdn
    hub.close()
    cdn.close()


def serve_model(hub: Server, cdn: Server, commit: str = COMMIT):
    """The hub's answers: small files directly (git-blob ETag), the weights by
    a redirect to the CDN (X-Linked-Etag is the sha256, X-Linked-Size)."""
    for name in ("config.json", "tokenizer.json"):
        data = FILES[name]
        hub.routes[resolve_path(name)] = reply(
            200, [("X-Repo-Commit", commit), ("ETag", f'"{git_blob_sha1(data)}"')], data
        )
    weights = FILES["model.safetensors"]
    cdn_path = f"/repos/ab/cd/{sha256(weights)}?X-Amz-Signature=xyz"
    cdn.routes[cdn_path] = reply(200, [("ETag", '"cdn-side-etag"')], weights)
    hub.routes[resolve_path("model.safetensors")] = reply(
        302,
        [
            ("X-Repo-Commit", commit),
            ("ETag", '"hub-pointer-etag"'),
            ("X-Linked-Etag", f'"{sha256(weights)}"'),
            ("X-Linked-Size", str(len(weights))),
            ("Location", cdn.url + cdn_path),
        ],
    )


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("HF_")}
    env["NO_PROXY"] = env["no_proxy"] = "*"
    env.update(extra)
    return env


def make_home(tmp_path: pathlib.Path, token: str | None = TOKEN) -> pathlib.Path:
    home = tmp_path / "home"
    (home / ".cache" / "huggingface").mkdir(parents=True)
    if token is not None:
        (home / ".cache" / "huggingface" / "token").write_text(f"  {token}\n")
    return home


def fetch(home: pathlib.Path, endpoint: str, **popen):
    return subprocess.run(
        [str(tool_path("vexl_hub_tool")), "fetch", str(home)],
        env=clean_env(HF_ENDPOINT=endpoint, HOME="/nonexistent"),
        capture_output=True,
        timeout=TIMEOUT,
        **popen,
    )


def tree(root: pathlib.Path):
    """Every entry below root: relative path -> ("dir",) / ("link", target) / ("file", bytes)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            rel = str(p.relative_to(root))
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", p.read_bytes())
    return out


def oracle_download(cache_dir: pathlib.Path, endpoint: str):
    """The same three files fetched by huggingface_hub into `cache_dir`."""
    script = (
        "import sys\n"
        "from huggingface_hub import hf_hub_download\n"
        "for name in sys.argv[2:]:\n"
        f"    print(hf_hub_download({REPO!r}, name, revision='main', cache_dir=sys.argv[1], token={TOKEN!r}))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script, str(cache_dir), *FILES],
        env=clean_env(
            HF_ENDPOINT=endpoint,
            HF_HUB_DISABLE_TELEMETRY="1",
            HF_HUB_DISABLE_XET="1",
            HF_HUB_DISABLE_PROGRESS_BARS="1",
            HOME=str(cache_dir.parent),
        ),
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert out.returncode == 0, out.stderr.decode()
    return out.stdout.decode().split("\n")[:-1]


def test_download_lays_out_the_cache_as_huggingface_hub_does(servers, tmp_path):
    pytest.importorskip("huggingface_hub")
    hub, cdn = servers
    serve_model(hub, cdn)
    home = make_home(tmp_path)
    out = fetch(home, hub.url)
    assert out.returncode == 0, out.stdout + out.stderr
    cache = home / ".cache" / "huggingface" / "hub"
    paths = out.stdout.decode().split("\n")[:-1]
    assert paths == [str(cache / FOLDER / "snapshots" / COMMIT / name) for name in FILES]
    for path, data in zip(paths, FILES.values()):
        assert pathlib.Path(path).read_bytes() == data
    assert out.stderr == b""  # standard error is a pipe here: no progress bar

    oracle_cache = tmp_path / "oracle" / "hub"
    oracle_paths = oracle_download(oracle_cache, hub.url)
    assert [p.replace(str(oracle_cache), str(cache)) for p in oracle_paths] == paths

    ours = tree(cache / FOLDER)
    theirs = {k: v for k, v in tree(oracle_cache / FOLDER).items() if not k.startswith(".no_exist")}
    assert ours == theirs
    # What both agree on, spelled out.
    assert ours["refs/main"] == ("file", COMMIT.encode())
    assert ours[f"snapshots/{COMMIT}/config.json"] == (
        "link",
        f"../../blobs/{git_blob_sha1(FILES['config.json'])}",
    )
    assert ours[f"snapshots/{COMMIT}/model.safetensors"] == (
        "link",
        f"../../blobs/{sha256(FILES['model.safetensors'])}",
    )
    assert not [k for k in ours if "incomplete" in k or k.endswith(".link") or ".tmp" in k]


def test_token_goes_to_the_hub_only_never_after_a_redirect_elsewhere(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    home = make_home(tmp_path)
    out = fetch(home, hub.url)
    assert out.returncode == 0, out.stdout
    hub_requests = [(m, p) for m, p, _ in hub.log]
    assert hub_requests == [
        ("HEAD", resolve_path("config.json")),
        ("GET", resolve_path("config.json")),
        ("HEAD", resolve_path("tokenizer.json")),
        ("GET", resolve_path("tokenizer.json")),
        ("HEAD", resolve_path("model.safetensors")),
    ]
    assert all(h.get("authorization") == f"Bearer {TOKEN}" for _, _, h in hub.log)
    assert [m for m, _, _ in cdn.log] == ["GET"]
    assert all("authorization" not in h for _, _, h in cdn.log)


def test_no_token_file_sends_no_authorization(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    home = make_home(tmp_path, token="   ")  # blank after trimming: no token
    assert fetch(home, hub.url).returncode == 0
    assert all("authorization" not in h for _, _, h in hub.log + cdn.log)


def test_cdn_redirect_back_to_the_hub_gets_no_token_either(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    weights = FILES["model.safetensors"]
    # The CDN bounces the download back to the hub's own origin.
    cdn_path = next(iter(cdn.routes))
    cdn.routes[cdn_path] = reply(302, [("Location", hub.url + "/bounced")])
    hub.routes["/bounced"] = reply(200, [], weights)
    home = make_home(tmp_path)
    out = fetch(home, hub.url)
    assert out.returncode == 0, out.stdout
    bounced = [h for m, p, h in hub.log if p == "/bounced"]
    assert len(bounced) == 1 and "authorization" not in bounced[0]


def test_cached_files_need_no_network(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    home = make_home(tmp_path)
    first = fetch(home, hub.url)
    assert first.returncode == 0
    seen = len(hub.log) + len(cdn.log)
    second = fetch(home, hub.url)
    assert second.returncode == 0 and second.stdout == first.stdout
    assert len(hub.log) + len(cdn.log) == seen
    # Even an endpoint that cannot be reached does not matter then.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    third = fetch(home, f"http://127.0.0.1:{port}")
    assert third.returncode == 0 and third.stdout == first.stdout


def test_relative_redirect_on_the_hub_is_followed_with_the_token(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    # A renamed repository: the hub answers the old name with a relative 307.
    for name in FILES:
        hub.routes[resolve_path(name, "old-org/old-name")] = reply(307, [("Location", resolve_path(name))])
    cache = tmp_path / "cache"
    out = subprocess.run(
        [str(tool_path("vexl_hub_tool")), "get", str(cache), "old-org/old-name", "main", "config.json"],
        env=clean_env(HF_ENDPOINT=hub.url),
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert out.returncode == 0, out.stdout
    path = pathlib.Path(out.stdout.decode().strip())
    assert path == cache / "models--old-org--old-name" / "snapshots" / COMMIT / "config.json"
    assert path.read_bytes() == FILES["config.json"]


def _truncated(h, head):
    data = FILES["config.json"]
    h.send_response(200)
    h.send_header("X-Repo-Commit", COMMIT)
    h.send_header("ETag", f'"{git_blob_sha1(data)}"')
    h.send_header("Content-Length", str(len(data)))
    h.end_headers()
    if not head:
        h.wfile.write(data[:10])
        h.wfile.flush()
        h.close_connection = True
        h.connection.shutdown(socket.SHUT_RDWR)


def _redirect_loop(h, head):
    reply(302, [("Location", "/loop")])(h, head)


FAILURES = [
    # (name, how the hub answers config.json, expected message; {hub} and {file}
    # stand for the endpoint and config.json's resolve URL)
    (
        "not_found",
        reply(404, [("X-Repo-Commit", COMMIT)]),
        "failed to load model: config.json download failed: HTTP status 404 from {file}",
    ),
    (
        "server_error",
        reply(500),
        "failed to load model: config.json download failed: HTTP status 500 from {file}",
    ),
    (
        "hostile_commit",
        reply(200, [("X-Repo-Commit", "../../../../escaped"), ("ETag", '"abc"')], b"x"),
        'failed to load model: config.json download failed: server sent an unsafe commit hash '
        '"../../../../escaped" for {file}',
    ),
    (
        "commit_with_slash",
        reply(200, [("X-Repo-Commit", "abc/def"), ("ETag", '"abc"')], b"x"),
        'failed to load model: config.json download failed: server sent an unsafe commit hash '
        '"abc/def" for {file}',
    ),
    (
        "hostile_etag",
        reply(200, [("X-Repo-Commit", COMMIT), ("ETag", '"../../refs/main"')], b"x"),
        'failed to load model: config.json download failed: server sent an unsafe ETag '
        '"../../refs/main" for {file}',
    ),
    (
        "dot_dot_linked_etag",
        reply(302, [("X-Repo-Commit", COMMIT), ("X-Linked-Etag", ".."), ("Location", "http://127.0.0.1:9/x")]),
        'failed to load model: config.json download failed: server sent an unsafe ETag ".." for {file}',
    ),
    (
        "no_commit_header",
        reply(200, [("ETag", '"abc"')], b"x"),
        "failed to load model: config.json download failed: response from {file} has no X-Repo-Commit header",
    ),
    (
        "no_etag",
        reply(200, [("X-Repo-Commit", COMMIT)], b"x"),
        "failed to load model: config.json download failed: response from {file} has no ETag header",
    ),
    (
        "short_of_linked_size",
        reply(200, [("X-Repo-Commit", COMMIT), ("ETag", '"abc"'), ("X-Linked-Size", "99")], b"only 16 bytes..."),
        "failed to load model: config.json download failed: download from {file} ended after 16 of 99 bytes",
    ),
    (
        "redirect_loop",
        _redirect_loop,
        "failed to load model: config.json download failed: more than 10 redirects, last to {hub}/loop",
    ),
]


@pytest.mark.parametrize("name,route,expected", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_give_the_download_error_and_leave_nothing_taken_as_present(
    servers, tmp_path, name, route, expected
):
    hub, cdn = servers
    serve_model(hub, cdn)
    hub.routes[resolve_path("config.json")] = route
    hub.routes["/loop"] = _redirect_loop
    home = make_home(tmp_path)
    out = fetch(home, hub.url)
    assert out.returncode == 1
    file_url = hub.url + resolve_path("config.json")
    assert out.stdout.decode() == expected.format(hub=hub.url, file=file_url) + "\n"
    storage = home / ".cache" / "huggingface" / "hub" / FOLDER
    entries = tree(storage) if storage.exists() else {}
    assert not [k for k in entries if k.startswith("snapshots/") and k.count("/") == 2]
    assert not [k for k in entries if k.startswith("blobs/")]
    # Nothing escaped the cache.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]
    assert sorted(p.name for p in (home / ".cache" / "huggingface").iterdir()) in (["hub", "token"], ["token"])


def test_truncated_body_reports_and_leaves_no_blob(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    hub.routes[resolve_path("config.json")] = _truncated
    home = make_home(tmp_path)
    out = fetch(home, hub.url)
    assert out.returncode == 1
    msg = out.stdout.decode()
    assert msg.startswith("failed to load model: config.json download failed: ")
    assert "(" + hub.url + resolve_path("config.json") + ")" in msg
    blobs = home / ".cache" / "huggingface" / "hub" / FOLDER / "blobs"
    assert list(blobs.iterdir()) == []
    assert not (home / ".cache" / "huggingface" / "hub" / FOLDER / "snapshots" / COMMIT / "config.json").exists()


def test_unreachable_endpoint(tmp_path):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    out = fetch(make_home(tmp_path), f"http://127.0.0.1:{port}")
    assert out.returncode == 1
    assert out.stdout.decode().startswith(
        "failed to load model: config.json download failed: Couldn't connect to server"
    )


def test_init_failures(tmp_path):
    home = make_home(tmp_path, token="tok\rInjected: yes")
    out = fetch(home, "http://127.0.0.1:9")
    assert out.stdout.decode() == (
        "failed to load model: HF Hub init failed: "
        "the access token holds a character that an HTTP header cannot carry\n"
    )
    out = fetch(make_home(tmp_path / "b"), "ftp://127.0.0.1/")
    assert out.stdout.decode() == (
        'failed to load model: HF Hub init failed: endpoint is not an http or https URL: "ftp://127.0.0.1"\n'
    )


def temporary_sizes(blobs: pathlib.Path, blob: str) -> list[int]:
    """Sizes of the temporary files of `blob`, each read from the listing
    pass that found it. The tool renames or removes its temporaries at any
    moment (the small files' are renamed into place as they complete), so a
    file listed may be gone when it is looked at: it is then not counted."""
    sizes = []
    try:
        with os.scandir(blobs) as entries:
            for entry in entries:
                if entry.name.startswith(blob + ".") and entry.name.endswith(".incomplete"):
                    try:
                        sizes.append(entry.stat().st_size)
                    except FileNotFoundError:
                        pass
    except FileNotFoundError:  # the cache directory is not made yet
        pass
    return sizes


def test_killed_download_leaves_nothing_the_cache_takes_as_present(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    weights = FILES["model.safetensors"]
    release = threading.Event()
    cdn_path = next(iter(cdn.routes))

    def stalling(h, head):
        h.send_response(200)
        h.send_header("Content-Length", str(len(weights)))
        h.end_headers()
        h.wfile.write(weights[:100_000])
        h.wfile.flush()
        release.wait(TIMEOUT)

    cdn.routes[cdn_path] = stalling
    home = make_home(tmp_path)
    cache = home / ".cache" / "huggingface" / "hub"
    blobs = cache / FOLDER / "blobs"
    proc = subprocess.Popen(
        [str(tool_path("vexl_hub_tool")), "fetch", str(home)],
        env=clean_env(HF_ENDPOINT=hub.url),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + TIMEOUT
        partial = []
        while time.monotonic() < deadline:
            partial = [n for n in temporary_sizes(blobs, sha256(weights)) if n >= 100_000]
            if partial:
                break
            time.sleep(0.02)
        assert partial, "the download never started"
        proc.send_signal(signal.SIGKILL)
        proc.wait(TIMEOUT)
    finally:
        release.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    blob = blobs / sha256(weights)
    assert not blob.exists()
    cached = subprocess.run(
        [str(tool_path("vexl_hub_tool")), "cached", str(cache), REPO, "main", "model.safetensors"],
        env=clean_env(),
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert cached.stdout == b"ABSENT\n"

    # The next run downloads again and installs the full file.
    serve_model(hub, cdn)
    out = fetch(home, hub.url)
    assert out.returncode == 0, out.stdout
    assert pathlib.Path(out.stdout.decode().split("\n")[2]).read_bytes() == weights


def test_progress_bar_only_on_a_terminal(servers, tmp_path):
    hub, cdn = servers
    serve_model(hub, cdn)
    home = make_home(tmp_path)
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(
            [str(tool_path("vexl_hub_tool")), "fetch", str(home)],
            env=clean_env(HF_ENDPOINT=hub.url),
            stdout=subprocess.PIPE,
            stderr=slave,
        )
        os.close(slave)
        slave = -1
        drawn = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                drawn += chunk
            elif proc.poll() is not None:
                break
        proc.wait(TIMEOUT)
        assert proc.returncode == 0
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    text = drawn.decode()
    for name in FILES:
        assert f"\r{name} [" in text
    assert "100% 293.0 KiB / 293.0 KiB" in text
    assert text.count("\n") == 3  # one finished line per file

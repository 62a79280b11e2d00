"""Fixtures for the end-to-end tests: the real ulvenor.exe under Wine against
HTTPS servers on localhost.

Run with Debian's pytest:  pytest-3 tests/e2e   (root, or password-less sudo,
is needed once to trust the test CA system-wide).

Fixtures
--------
ca            (session) TestCa: dir, ca_cert, ca_key, server_cert, server_key.
              Made once per build tree (ULVENOR_E2E_CA_DIR, default
              build/e2e-ca) by scripts/test-ca.sh and trusted system-wide
              before any Wine prefix exists. The CA may only sign for
              localhost; server URLs are https://localhost:PORT/.

wine          (session) WinePrefix: a fresh 64-bit prefix for this run with a
              persistent wineserver and a private Xvfb display.
                  code, out, err = wine.run(exe, ["--status"], env={...}, timeout=60)
              run returns WineResult(code, stdout bytes, stderr bytes), raw
              bytes as the program wrote them; exe is a Linux path (or a
              Windows program name such as "cmd"). wine.popen(...) starts
              without waiting. wine.prefix, wine.env, wine.windows_path(p).
              ULVENOR_E2E_WINEPREFIX=DIR reuses an existing prefix instead
              (it must have been created after the CA was trusted).

ulvenor_exe   (session) Path of the bootstrapper: $ULVENOR_EXE, default
              build/win/ulvenor.exe; tests using it are skipped when it does
              not exist.

nginx_server  factory: nginx_server(tree_dir) -> NginxServer, started, stopped
              at the end of the test.
                  server.base_url           "https://localhost:PORT/"
                  server.url("objects/<sha>")
                  server.log.entries(path=None) -> [LogEntry(uri, status,
                      bytes_sent, range, connection, connection_requests)]
                  server.log.bytes_sent(path), server.log.wait_for(count)
              The access log is written when nginx finishes a request: after
              the client has exited, use wait_for(n) before asserting counts.

fault_server  factory: fault_server(tree_dir) -> FaultServer, started,
              stopped at the end of the test.
                  server.base_url, server.url(path)
                  server.set_fault("objects/*", "status", code=503, times=2)
                  server.set_fault("objects/<sha>", "truncate", after=1000)
                  server.clear_faults(pattern=None)
                  server.down() / server.up()        port closed / open again
                  server.requests(path) -> [Request(path, range, status,
                      fault, bytes_sent, complete, connection, headers, ...)]
                  server.bytes_served(path), server.request_count(path),
                  server.fault_hits(pattern), server.reset_counters()
              Fault kinds (servers/fault_server.py FAULT_KINDS): status(code),
              ignore_range, wrong_range_start(start), malformed_range
              (content_range), truncate(after), overlong(extra, keep_open),
              slow(rate), reset(after). Paths are relative to the tree, e.g.
              "releases/stable.json", "manifests/1.0-win-x86_64.json",
              "objects/<sha256>".
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from fixtures.ca import REPO, ensure_test_ca
from fixtures.wine import WinePrefix
from servers.fault_server import FaultServer
from servers.nginx import NginxServer


@pytest.fixture(scope="session")
def ca():
    return ensure_test_ca()


@pytest.fixture(scope="session")
def wine(ca):
    reuse = os.environ.get("ULVENOR_E2E_WINEPREFIX")
    prefix = WinePrefix(Path(reuse) if reuse else None)
    try:
        prefix.start()
        yield prefix
    finally:
        prefix.stop()


@pytest.fixture(scope="session")
def ulvenor_exe():
    exe = Path(os.environ.get("ULVENOR_EXE", REPO / "build" / "win" / "ulvenor.exe"))
    if not exe.is_absolute():
        exe = REPO / exe
    if not exe.is_file():
        pytest.skip(f"{exe} not built")
    return exe


@pytest.fixture
def nginx_server(ca, tmp_path_factory):
    started = []

    def make(tree_dir) -> NginxServer:
        server = NginxServer(tree_dir, ca.server_cert, ca.server_key,
                             work_dir=tmp_path_factory.mktemp("nginx"))
        server.start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


@pytest.fixture
def fault_server(ca):
    started = []

    def make(tree_dir) -> FaultServer:
        server = FaultServer(tree_dir, ca.server_cert, ca.server_key).start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


@pytest.fixture
def publisher(tmp_path):
    """A Publisher writing a fresh release tree under tmp_path/"tree"."""
    from fixtures.releases import Publisher

    tree = tmp_path / "tree"
    tree.mkdir()
    made = Publisher(tree)
    yield made
    made.cleanup()

"""Fixtures for the end-to-end tests: the real ulvenor.exe under Wine against
HTTPS servers on localhost.

Run with Debian's pytest:  pytest-3 tests/e2e   (root, or password-less sudo,
is needed once to trust the test CA system-wide). In parallel, one worker per
core:  pytest-3 -n auto tests/e2e  (python3-pytest-xdist). Each worker has its
own Wine prefix and display, servers take ports the system hands out, and the
tests of a module marked xdist_group share one worker.

A run of ulvenor.exe whose start Wine lost is run once more (fixtures/wine.py);
the run's summary counts these reruns, and more than LOST_STARTS_ALLOWED of
them fail the run, so a silent crash cannot hide behind the rerun.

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
              (it must have been created after the CA was trusted); a
              parallel run's workers use DIR-gw0, DIR-gw1, ... (made when
              missing).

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

from fixtures import wine as wine_module
from fixtures.ca import REPO, ensure_test_ca
from fixtures.wine import WinePrefix
from servers.fault_server import FaultServer
from servers.nginx import NginxServer

LOST_STARTS_ALLOWED = 2
LOST_START = "wine start reruns"  # the user property of each rerun and its count in the summary line
_lost_starts: list = []  # "test: command" of each rerun the run reported


def _worker_id(config) -> str:
    """"gw0", "gw1", ... in a worker of a parallel run, else ""."""
    return getattr(config, "workerinput", {}).get("workerid", "")


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # A parallel run keeps the tests of each xdist_group on one worker: the
    # controller schedules by group, and each worker (whose options come from
    # the command line alone) names its tests by group, told so below.
    if getattr(config.option, "dist", "no") == "load":
        config.option.dist = "loadgroup"
    if getattr(config, "workerinput", {}).get("loadgroup"):
        config.option.loadgroup = True


def pytest_configure_node(node):
    node.workerinput["loadgroup"] = node.config.option.dist == "loadgroup"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    while wine_module.lost_starts:
        report.user_properties.append((LOST_START, wine_module.lost_starts.pop(0)))


def pytest_runtest_logreport(report):
    # In a parallel run the controller sees every worker's reports here.
    _lost_starts.extend(f"{report.nodeid}: {command}"
                        for name, command in report.user_properties if name == LOST_START)


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if not _lost_starts:
        return
    terminalreporter.section(f"runs of ulvenor.exe whose start Wine lost, run again "
                             f"(at most {LOST_STARTS_ALLOWED} allowed)")
    for line in _lost_starts:
        terminalreporter.line(line)
    if len(_lost_starts) > LOST_STARTS_ALLOWED:
        terminalreporter.line(f"{len(_lost_starts)} reruns: the run fails, a silent crash may hide among them",
                              red=True)
    terminalreporter.stats.setdefault(LOST_START, []).extend(_lost_starts)


def pytest_sessionfinish(session, exitstatus):
    if not _worker_id(session.config) and len(_lost_starts) > LOST_STARTS_ALLOWED:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="session")
def ca():
    return ensure_test_ca()


@pytest.fixture(scope="session")
def wine(ca, request):
    reuse = os.environ.get("ULVENOR_E2E_WINEPREFIX")
    worker = _worker_id(request.config)
    if reuse and worker:
        reuse = f"{reuse}-{worker}"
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

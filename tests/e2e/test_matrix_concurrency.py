"""Several bootstrappers on one root at once: two first launches, a launch
with its background updater racing a user's command, a repair or a second
update during a staging, readers during writes, and state changes racing an
update. Nobody corrupts the install, every refusal carries the lock's
message, and no change is lost."""

from __future__ import annotations

import json
import os
import time

import pytest

from fixtures.bootstrapper import read_json, ulvenor, ulvenor_popen, write_json
from fixtures.matrix import PLATFORM, SAMPLE_EXE, app_files, snapshot

OLD, NEW = "1.0.0", "1.1.0"
BUSY = "another Ulvenor update or repair is already running"
STATE_LOCKED = "install state is locked by another Ulvenor process"
SLOW_RATE = 100_000  # bytes per second per object request


@pytest.fixture(scope="module", autouse=True)
def sample_built():
    if not SAMPLE_EXE.is_file():
        pytest.skip(f"{SAMPLE_EXE} not built")


def new_files():
    files = app_files(NEW)
    files["data/big.bin"] = os.urandom(3_000_000)
    return files


def finish(process, timeout=240):
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out, err


def wait_for(condition, seconds=120.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.1)


def progress(root):
    try:
        return read_json(root / "update-state.json").get("state")
    except (OSError, ValueError):
        return None


def assert_version_complete(root, version, files):
    for relative, content in files.items():
        assert (root / "versions" / version / relative).read_bytes() == content, relative


def assert_refused_by_a_lock(result):
    code, out, err = result
    assert code == 1, err
    assert any(f"ulvenor: {m}".encode() in err for m in (BUSY, STATE_LOCKED)), err


class Root:
    def __init__(self, wine, exe, root, server):
        self.wine, self.exe, self.root, self.server = wine, exe, root, server

    def run(self, *args, timeout=240):
        return ulvenor(self.wine, self.exe, self.root, *args, server=self.server, timeout=timeout)

    def start(self, *args):
        return ulvenor_popen(self.wine, self.exe, self.root, *args, server=self.server)

    def state(self):
        return read_json(self.root / "install.json")

    def log(self):
        """The bootstrapper's log, for failure messages."""
        path = self.root / "logs" / "bootstrapper.log"
        return path.read_text(errors="replace") if path.exists() else "(no log)"


@pytest.fixture
def slow_update(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    """OLD installed, NEW (3 MB more) published; objects are served slowly."""
    publisher.release(OLD, app_files(OLD), exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = Root(wine, ulvenor_exe, tmp_path / "root", server)
    code, _, err = root.run("--install", "--no-launch")
    assert code == 0, err
    files = new_files()
    publisher.release(NEW, files, exe="Sample.exe")
    server.set_fault("objects/*", "slow", rate=SLOW_RATE)
    root.new_files = files
    return root


# -- two first launches -------------------------------------------------------------

FIRST_RUNS = [
    ("install+install", ("--install", "--no-launch"), ("--install", "--no-launch")),
    ("install+launch", ("--install", "--no-launch"), ("--launch",)),
    ("launch+launch", ("--launch",), ("--launch",)),
]


@pytest.mark.parametrize("first, second", [c[1:] for c in FIRST_RUNS], ids=[c[0] for c in FIRST_RUNS])
def test_two_first_runs_on_an_empty_root_install_once(wine, ulvenor_exe, publisher, nginx_server, tmp_path,
                                                      first, second):
    files = app_files(OLD)
    publisher.release(OLD, files, exe="Sample.exe")
    root = Root(wine, ulvenor_exe, tmp_path / "root", nginx_server(publisher.tree))

    processes = [root.start(*first), root.start(*second)]
    results = [finish(p) for p in processes]

    for result in results:
        if result[0] != 0:
            assert_refused_by_a_lock(result)
    assert any(result[0] == 0 for result in results), results
    state = root.state()
    assert (state["current"], state["channel"], state["platform"]) == (OLD, "stable", PLATFORM)
    assert list(state["versions"]) == [OLD]
    assert_version_complete(root.root, OLD, files)
    assert sorted(p.name for p in (root.root / "versions").iterdir()) == [OLD]
    assert (root.root / "Ulvenor.exe").read_bytes() == ulvenor_exe.read_bytes()
    assert sorted(p.name for p in root.root.glob("Ulvenor.exe*")) == ["Ulvenor.exe"]
    # Whoever lost can simply run again.
    code, _, err = root.run("--install", "--no-launch")
    assert code == 0, err
    assert root.state()["current"] == OLD


# -- a launch with its background updater, and the user at the same time --------------


USER_COMMANDS = [
    # (id, command, exit codes it may end with)
    ("status", ("--status",), {0}),
    ("cancel", ("--cancel",), {0}),
    ("update", ("--update",), {0, 1}),
    ("check-update", ("--check-update",), {0}),
]


@pytest.mark.parametrize("command, codes", [c[1:] for c in USER_COMMANDS], ids=[c[0] for c in USER_COMMANDS])
def test_user_command_during_the_background_update_of_a_launch(slow_update, command, codes):
    root = slow_update
    state = root.state()
    state["lastCheck"] = 0
    write_json(root.root / "install.json", state)

    code, _, err = root.run("--launch")
    assert code == 0, (err, root.log())
    wait_for(lambda: progress(root.root) == "downloading")
    code, out, err = root.run(*command)

    assert code in codes, err
    if code == 1:
        assert f"ulvenor: {BUSY}".encode() in err, err
    if command[0] in ("--status", "--check-update"):
        json.loads(out)
    # The background updater ends: staged, or cancelled when asked to.
    wait_for(lambda: progress(root.root) in ("ready", "cancelled"), seconds=180)
    ended = progress(root.root)
    assert ended == ("cancelled" if command[0] == "--cancel" else "ready")
    state = root.state()
    assert state["current"] == OLD
    if ended == "ready":
        assert state["pending"] == NEW
        assert_version_complete(root.root, NEW, root.new_files)
    else:
        assert "pending" not in state
        root.server.clear_faults()
        code, out, err = root.run("--update")
        assert code == 0, err
        assert json.loads(out)["pending"] == NEW
        assert_version_complete(root.root, NEW, root.new_files)


# -- a second long operation during a staging -------------------------------------------


SECOND_OPERATIONS = [("repair", ("--repair",)), ("update", ("--update",)),
                     ("background-update", ("--background-update",))]


@pytest.mark.parametrize("command", [c[1] for c in SECOND_OPERATIONS], ids=[c[0] for c in SECOND_OPERATIONS])
def test_second_long_operation_during_a_staging_is_refused(slow_update, command):
    root = slow_update
    staging = root.start("--update")
    wait_for(lambda: progress(root.root) == "downloading")
    before = snapshot(root.root / "versions" / OLD)

    code, out, err = root.run(*command)

    assert (code, out) == (1, b""), err
    if command[0] == "--background-update":
        # Detached and quiet: it says why in the log only.
        assert f"background update failed: {BUSY}" in root.log()
    else:
        assert f"ulvenor: {BUSY}".encode() in err, err
    # The refusal records nothing: the progress file still describes the staging.
    assert progress(root.root) in ("downloading", "staging")
    code, out, err = finish(staging)
    assert code == 0, err
    assert json.loads(out)["pending"] == NEW
    assert snapshot(root.root / "versions" / OLD) == before
    assert_version_complete(root.root, NEW, root.new_files)


# -- readers never see a torn document -------------------------------------------------


def test_readers_never_see_a_torn_document_during_an_update(slow_update):
    root = slow_update
    root.server.set_fault("objects/*", "slow", rate=SLOW_RATE * 2)
    staging = root.start("--update")
    reports, documents = [], 0
    while staging.poll() is None:
        code, out, err = root.run("--status")
        assert code == 0, err
        reports.append(json.loads(out))
        for name in ("install.json", "update-state.json"):
            text = (root.root / name).read_bytes()
            json.loads(text)  # a torn or half-written file fails here
            documents += 1
    code, out, err = finish(staging)
    assert code == 0, err
    assert documents > 0 and reports
    assert all(r["installed"] is True and r["current"] == OLD for r in reports)
    phases = [r["update"]["state"] for r in reports]
    assert set(phases) <= {"up-to-date", "checking", "available", "downloading", "staging", "ready"}, phases
    assert root.state()["pending"] == NEW


# -- state changes racing an update -------------------------------------------------------


def test_setting_changes_during_an_update_are_all_kept(slow_update):
    root = slow_update
    staging = root.start("--update")
    wait_for(lambda: progress(root.root) == "downloading")

    changes = [root.start("--channel", "canary"), root.start("--auto-update", "off")]
    results = [finish(p) for p in changes]
    code, out, err = finish(staging)

    assert [r[0] for r in results] == [0, 0], results
    assert json.loads(results[0][1]) == {"channel": "canary"}
    assert json.loads(results[1][1]) == {"autoUpdate": False}
    assert code == 0, err
    state = root.state()
    assert (state["channel"], state["autoUpdate"], state["pending"]) == ("canary", False, NEW)

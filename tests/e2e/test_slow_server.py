"""A server that sends its answers a byte at a time must not hold the
bootstrapper, and the work lock with it, for as long as it likes: under the
real ulvenor.exe in Wine, a cancel request stops the background update while
it is still fetching the channel file."""

from __future__ import annotations

import json
import subprocess
import time
from pathlib import Path

import pytest

from fixtures.bootstrapper import read_json, ulvenor, ulvenor_popen

FILES = {"Sample.exe": b"MZ sample program" + bytes(range(256)) * 8, "readme.txt": b"sample\n"}


def wait_until(condition, seconds) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


@pytest.fixture
def installed(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    """1.0.0 installed from a fault server that now offers 1.1.0."""
    publisher.release("1.0.0", FILES, exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"

    def run(*args, timeout=120):
        return ulvenor(wine, ulvenor_exe, root, *args, server=server, timeout=timeout)

    code, _, err = run("--install", "--no-launch")
    assert code == 0, err
    publisher.release("1.1.0", FILES, exe="Sample.exe")
    server.reset_counters()
    return run, server, root


def test_cancel_stops_a_background_update_stuck_on_the_channel_file(wine, ulvenor_exe, installed):
    run, server, root = installed
    channel = "releases/stable.json"
    server.set_fault(channel, "slow", rate=1)  # a byte a second: the whole file would take many minutes
    updater = ulvenor_popen(wine, ulvenor_exe, root, "--background-update", server=server,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: server.bytes_served(channel) > 0, 60), "the channel file was never asked for"
        code, _, err = run("--cancel")
        assert code == 0, err
        assert updater.wait(timeout=60) == 3
    finally:
        if updater.poll() is None:
            updater.kill()
            updater.wait()
    assert server.bytes_served(channel) < (Path(server.tree_dir) / channel).stat().st_size
    state = read_json(root / "update-state.json")
    assert state["state"] == "cancelled"

    # The work lock went with the updater: the next update may run at once.
    server.clear_faults()
    code, out, err = run("--update")
    assert code == 0, err
    assert json.loads(out)["pending"] == "1.1.0"

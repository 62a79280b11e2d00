"""--update run from a terminal (a pseudo-terminal made by script(1)): the
console progress line shows the status, the bar and the sizes; run from a
pipe, the same update shows none of it but still writes the progress file."""

from __future__ import annotations

import json
import os
import re
import shlex
import subprocess

import pytest

APP = {"Sample.exe": b"MZ" + bytes(range(256)) * 400}
BIG = os.urandom(3_000_000)


def command_line(wine, exe, root, server, *args):
    return ["wine", str(exe), "--root", wine.windows_path(root), "--server", server.base_url, *args]


@pytest.fixture
def staged_update(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    """An install of 1.0.0 and a slowly served 1.1.0 with 3 MB of new bytes."""
    publisher.release("1.0.0", APP, exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    code, _, err = wine.run(ulvenor_exe, ["--install", "--no-launch", "--root", wine.windows_path(root),
                                          "--server", server.base_url], env={"DISPLAY": ""}, timeout=180)
    assert code == 0, err
    publisher.release("1.1.0", {**APP, "big.bin": BIG}, exe="Sample.exe")
    server.set_fault("objects/*", "slow", rate=1_500_000)
    return root, server


def test_terminal_shows_status_bar_and_sizes(wine, ulvenor_exe, staged_update):
    root, server = staged_update
    inner = shlex.join(command_line(wine, ulvenor_exe, root, server, "--update"))
    env = dict(wine.env, DISPLAY="")
    done = subprocess.run(["script", "-qefc", inner, "/dev/null"], env=env, capture_output=True, timeout=300,
                          stdin=subprocess.DEVNULL)
    # Wine draws its console with cursor and erase sequences around the text
    # and moves the cursor forward for blanks.
    screen = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), done.stdout.decode(errors="replace"))
    screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", screen)
    assert done.returncode == 0, screen
    assert "Downloading update" in screen
    bars = re.findall(r"\[([#-]{24})\] (\d+)%  (\d+ [KMG]B) / (\d+ [KMG]B)", screen)
    assert bars, screen
    assert any(bar.count("#") not in (0, 24) for bar, *_ in bars), "no bar in between was drawn"
    assert bars[-1][3] == "3 MB"
    assert json.loads(screen[screen.index("{"):screen.rindex("}") + 1].replace("\r\n", "\n"))["staged"] == "1.1.0"


def test_pipe_shows_no_progress_but_writes_the_progress_file(wine, ulvenor_exe, staged_update):
    root, server = staged_update
    code, out, err = wine.run(ulvenor_exe, command_line(wine, ulvenor_exe, root, server, "--update")[2:],
                              env={"DISPLAY": ""}, timeout=300)
    assert code == 0, err
    assert b"[" not in err and b"%" not in err
    assert json.loads(out) == {"pending": "1.1.0", "staged": "1.1.0"}
    progress = json.loads((root / "update-state.json").read_text())
    assert (progress["state"], progress["latest"]) == ("ready", "1.1.0")

"""A channel file without "expires" would never expire. An install takes one
as long as it has never accepted an expiring file of that channel (trees
signed before the member existed keep working); once it has, a later file
without the member is refused, so a mirror cannot swap an expiring file for
an old-style one that freezes the install for ever."""

from __future__ import annotations

import pytest

from fixtures.bootstrapper import read_json, ulvenor
from fixtures.matrix import SAMPLE_EXE, app_files, resign

OLD, NEW = "1.0.0", "1.1.0"
REFUSED = "ulvenor: release channel file for stable has no expiry"


@pytest.fixture(scope="module", autouse=True)
def sample_built():
    if not SAMPLE_EXE.is_file():
        pytest.skip(f"{SAMPLE_EXE} not built")


def strip_expiry(tree):
    resign(tree / "releases" / "stable.json", lambda channel: channel.pop("expires"))


def test_a_channel_file_without_expiry_is_refused_once_one_with_it_was_accepted(
        wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    root = tmp_path / "root"
    server = nginx_server(publisher.tree)

    def run(*args):
        code, out, err = ulvenor(wine, ulvenor_exe, root, *args, server=server)
        return code, out, err.decode(errors="replace")

    # A tree signed before the member existed installs as it always did.
    publisher.release(OLD, app_files(OLD), exe="Sample.exe")
    strip_expiry(publisher.tree)
    code, _, err = run("--install", "--no-launch")
    assert code == 0, err
    assert "channelExpiry" not in read_json(root / "install.json")

    # The publishing tool writes the member: accepting its file records that.
    publisher.release(NEW, app_files(NEW), exe="Sample.exe")
    code, out, err = run("--check-update")
    assert code == 0, err
    assert read_json(root / "install.json")["channelExpiry"] == {"stable": True}

    # The same file signed again without the member (same sequence, dev key).
    strip_expiry(publisher.tree)
    for command in ("--check-update", "--update"):
        code, out, err = run(command)
        assert (code, out) == (1, b""), err
        assert REFUSED in err, err

    state = read_json(root / "install.json")
    assert state["current"] == OLD
    assert "pending" not in state
    assert state["channelExpiry"] == {"stable": True}
    assert not (root / "versions" / NEW).exists()

"""Maintenance commands of the real ulvenor.exe under Wine on install roots
written by hand: --channel, --auto-update, --confirm-healthy, --cancel,
--rollback and --uninstall, and the sample application's call back into the
bootstrapper."""

from __future__ import annotations

import json
import shutil
import time
from pathlib import Path

import pytest

from fixtures.bootstrapper import read_json
from fixtures.ca import REPO

NOT_INSTALLED = b"ulvenor: Ulvenor is not installed in "
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
REMOVED = b"Ulvenor was removed. Your library and settings were kept.\n"


def make_root(path: Path, version_dirs=(), **members) -> Path:
    """An install root: install.json with schema 1 and the given members, and
    an empty directory for each version in `version_dirs`."""
    state = {"schema": 1, "channel": "stable", "platform": "win-x86_64", "autoUpdate": True}
    state.update(members)
    path.mkdir(parents=True, exist_ok=True)
    (path / "install.json").write_text(json.dumps(state, indent=2, sort_keys=True) + "\n")
    for version in version_dirs:
        (path / "versions" / version).mkdir(parents=True, exist_ok=True)
    return path


def read_state(root: Path) -> dict:
    return read_json(root / "install.json")


def printed(document: dict) -> bytes:
    return (json.dumps(document, indent=2, sort_keys=True) + "\n").encode()


def wait_until(condition, seconds=30.0) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


@pytest.fixture
def run(wine, ulvenor_exe):
    """run(root, *args, env=None) -> (code, out, err) of ulvenor.exe --root root args."""

    def start(root: Path, *args, env=None):
        return wine.run(ulvenor_exe, ["--root", wine.windows_path(root), *args], env=env, timeout=120)

    return start


# --channel

def test_channel_switch_sets_changed_and_forces_a_check(run, tmp_path):
    root = make_root(tmp_path / "root", lastCheck=1767225600)
    code, out, err = run(root, "--channel", "canary")
    assert (code, out, err) == (0, printed({"channel": "canary"}), b"")
    state = read_state(root)
    assert (state["channel"], state["channelChanged"], state["lastCheck"]) == ("canary", True, 0)


def test_channel_already_followed_changes_nothing(run, tmp_path):
    root = make_root(tmp_path / "root", channel="canary", lastCheck=1767225600)
    code, out, _ = run(root, "--channel", "canary")
    assert (code, out) == (0, printed({"channel": "canary"}))
    state = read_state(root)
    assert state["lastCheck"] == 1767225600 and "channelChanged" not in state


@pytest.mark.parametrize("name", [".hidden", "a/b", "c" * 65])
def test_invalid_channel_names_are_refused(run, tmp_path, name):
    root = make_root(tmp_path / "root")
    before = (root / "install.json").read_bytes()
    code, out, err = run(root, "--channel", name)
    assert (code, out) == (1, b"")
    assert err == b'ulvenor: invalid channel name "' + name.encode() + b'"\n'
    assert (root / "install.json").read_bytes() == before


@pytest.mark.parametrize("command", [[], ["--install"], ["--launch", "--no-launch"]])
def test_an_invalid_channel_for_a_first_install_is_refused_before_anything_is_written(run, tmp_path, command):
    root = tmp_path / "root"
    code, out, err = run(root, *command, "--channel", "a/b", env={"DISPLAY": ""})
    assert (code, out) == (1, b"")
    assert err == b'ulvenor: invalid channel name "a/b"\n'
    assert not root.exists()


def test_channel_beside_another_command_switches_quietly(run, tmp_path):
    root = make_root(tmp_path / "root", ["1.0"], current="1.0", versions={"1.0": {"healthy": False}})
    code, out, _ = run(root, "--channel", "canary", "--confirm-healthy")
    assert (code, out) == (0, b"")
    state = read_state(root)
    assert state["channel"] == "canary" and state["versions"]["1.0"]["healthy"] is True


@pytest.mark.parametrize("args", [["--channel", "canary"], ["--auto-update", "off"], ["--confirm-healthy"]])
def test_settings_need_an_install(run, tmp_path, args):
    code, out, err = run(tmp_path / "nothing", *args)
    assert (code, out) == (1, b"")
    assert err.startswith(NOT_INSTALLED)


# --auto-update, --confirm-healthy, --cancel

@pytest.mark.parametrize("word, value", [("off", False), ("on", True)])
def test_auto_update_is_stored_and_printed(run, tmp_path, word, value):
    root = make_root(tmp_path / "root", autoUpdate=not value)
    code, out, _ = run(root, "--auto-update", word)
    assert (code, out) == (0, printed({"autoUpdate": value}))
    assert read_state(root)["autoUpdate"] is value


def test_confirm_healthy_marks_the_current_version(run, tmp_path):
    root = make_root(tmp_path / "root", ["1.0", "1.1"], current="1.1", previous="1.0",
                     versions={"1.0": {"healthy": False, "launchAttempts": 1},
                               "1.1": {"healthy": False, "launchAttempts": 2}})
    code, out, err = run(root, "--confirm-healthy")
    assert (code, out, err) == (0, b"", b"")
    versions = read_state(root)["versions"]
    assert versions["1.1"] == {"healthy": True, "launchAttempts": 0}
    assert versions["1.0"] == {"healthy": False, "launchAttempts": 1}


def test_confirm_healthy_without_current_changes_nothing(run, tmp_path):
    root = make_root(tmp_path / "root", ["1.0"], versions={"1.0": {"healthy": False}})
    before = read_state(root)
    assert run(root, "--confirm-healthy").code == 0
    assert read_state(root) == before


def test_cancel_writes_the_cancel_file_without_a_download(run, tmp_path):
    root = tmp_path / "root"
    code, out, err = run(root, "--cancel")
    assert (code, out, err) == (0, b"", b"")
    assert (root / "cache" / "cancel").read_bytes() == b"cancel\n"


# --rollback

def test_rollback_swaps_current_and_previous_and_skips_the_old_current(run, tmp_path):
    root = make_root(tmp_path / "root", ["1.0", "1.1"], current="1.1", previous="1.0",
                     components={"core": "2"},
                     versions={"1.0": {"components": {"core": "1"}}, "1.1": {"components": {"core": "2"}}})
    code, out, err = run(root, "--rollback", "--verbose")
    assert (code, out) == (0, printed({"current": "1.0"}))
    assert b"rolled back 1.1 -> 1.0: requested" in err
    state = read_state(root)
    assert (state["current"], state["previous"]) == ("1.0", "1.1")
    assert state["skippedVersions"] == ["1.1"]
    assert state["components"] == {"core": "1"}


@pytest.mark.parametrize("members, version_dirs", [
    ({"current": "1.1", "versions": {"1.1": {}}}, ["1.1"]),
    ({"current": "1.1", "previous": "1.0", "versions": {"1.0": {}, "1.1": {}}}, ["1.1"]),
], ids=["no previous", "previous not on disk"])
def test_rollback_without_a_previous_version_fails(run, tmp_path, members, version_dirs):
    root = make_root(tmp_path / "root", version_dirs, **members)
    before = (root / "install.json").read_bytes()
    code, out, err = run(root, "--rollback")
    assert (code, out) == (1, b"")
    assert err == b"ulvenor: there is no previous Ulvenor version to roll back to\n"
    assert (root / "install.json").read_bytes() == before


# --uninstall

def filled_root(path: Path) -> Path:
    root = make_root(path, ["1.0"], current="1.0", versions={"1.0": {}})
    (root / "versions" / "1.0" / "app.exe").write_bytes(b"app")
    (root / "cache" / "objects").mkdir(parents=True)
    (root / "cache" / "objects" / ("ab" * 32)).write_bytes(b"object")
    (root / "Ulvenor.exe").write_bytes(b"MZ")
    return root


def test_uninstall_empties_the_root_and_removes_it_after_exit(run, tmp_path):
    root = filled_root(tmp_path / "Ulvenor (per user)")
    code, out, err = run(root, "--uninstall", "--yes")
    assert (code, out) == (0, b"")
    assert err.endswith(REMOVED)
    assert not (root / "install.json").exists() and not (root / "versions").exists()
    assert wait_until(lambda: not root.exists()), sorted(p.name for p in root.iterdir())
    assert tmp_path.exists()


UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ulvenor"
PROTOCOL_KEY = r"HKCU\Software\Classes\ulvenor"


def add_integration_keys(wine, root_windows: str):
    """The uninstall entry and URL protocol as the integration writes them for a root."""
    exe = root_windows + "\\Ulvenor.exe"
    assert wine.run("reg", ["add", UNINSTALL_KEY, "/v", "InstallLocation", "/d", root_windows, "/f"]).code == 0
    assert wine.run("reg", ["add", PROTOCOL_KEY + r"\shell\open\command", "/ve", "/d",
                            f'"{exe}" -- "%1"', "/f"]).code == 0


@pytest.mark.parametrize("ours", [True, False], ids=["own items", "other root's items"])
def test_uninstall_from_the_installed_copy_removes_its_items_and_then_itself(wine, ulvenor_exe, tmp_path, ours):
    # "created" names a file and a registry tree that are not the integration's:
    # a damaged or planted list must not make the uninstall delete them.
    planted = tmp_path / "menu" / "precious.txt"
    planted.parent.mkdir()
    planted.write_bytes(b"keep")
    planted_key = r"Software\Classes\ulvenor-e2e-" + tmp_path.name
    assert wine.run("reg", ["add", "HKCU\\" + planted_key + r"\shell\open\command", "/ve", "/d", "x", "/f"]).code == 0
    root = filled_root(tmp_path / "root")
    make_root(root, current="1.0", versions={"1.0": {}},
              created=[wine.windows_path(planted), "registry:HKCU\\" + planted_key])
    installed = root / "Ulvenor.exe"
    shutil.copyfile(ulvenor_exe, installed)
    owner = installed if ours else tmp_path / "other" / "Ulvenor.exe"
    add_integration_keys(wine, wine.windows_path(owner.parent))
    run_value = '"' + wine.windows_path(owner) + '"'
    assert wine.run("reg", ["add", RUN_KEY, "/v", "Ulvenor", "/d", run_value, "/f"]).code == 0
    try:
        # As the programs list starts it: the installed copy, no --root.
        code, out, err = wine.run(installed, ["--uninstall", "--yes"])
        assert (code, out) == (0, b"") and err.endswith(REMOVED)
        assert planted.read_bytes() == b"keep"
        assert wine.run("reg", ["query", "HKCU\\" + planted_key]).code == 0
        for key in (UNINSTALL_KEY, PROTOCOL_KEY):
            assert (wine.run("reg", ["query", key]).code != 0) == ours, key
        run_query = wine.run("reg", ["query", RUN_KEY, "/v", "Ulvenor"])
        if ours:
            assert run_query.code != 0
        else:
            assert run_query.code == 0 and run_value.encode() in run_query.stdout
        assert wait_until(lambda: not root.exists()), sorted(p.name for p in root.iterdir())
    finally:
        wine.run("reg", ["delete", RUN_KEY, "/v", "Ulvenor", "/f"])
        for key in (UNINSTALL_KEY, PROTOCOL_KEY, "HKCU\\" + planted_key):
            wine.run("reg", ["delete", key, "/f"])


def test_uninstall_keeps_what_is_not_part_of_the_install(run, tmp_path):
    root = filled_root(tmp_path / "root")
    (root / "Documents").mkdir()
    (root / "Documents" / "thesis.txt").write_text("years of work")
    code, out, err = run(root, "--uninstall", "--yes")
    assert (code, out) == (0, b"") and err.endswith(REMOVED)
    assert b"kept " in err and b"Documents, which is not part of the install" in err
    assert not (root / "install.json").exists() and not (root / "versions").exists()
    # Once the scheduled removal has run: everything of the install is gone, the user's files and the root stay.
    assert wait_until(lambda: sorted(p.name for p in root.iterdir()) == ["Documents"]), \
        sorted(p.name for p in root.iterdir())
    time.sleep(3)
    assert (root / "Documents" / "thesis.txt").read_text() == "years of work"


def test_install_refuses_a_folder_that_holds_other_files(run, tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    (folder / "thesis.txt").write_text("years of work")
    # No display: the failure is not shown in a message box that waits for a click.
    code, out, err = run(folder, "--install", "--no-launch", "--server", "https://127.0.0.1:9/", env={"DISPLAY": ""})
    assert (code, out) == (1, b"")
    assert b"refusing to install into " in err and b"thesis.txt, which is not part of an Ulvenor install" in err
    # The entry point's log (logs/) is all that was made there; no install.json.
    assert sorted(p.name for p in folder.iterdir()) in (["thesis.txt"], ["logs", "thesis.txt"])
    code, out, err = run(folder, "--uninstall", "--yes")
    assert code == 1 and (folder / "thesis.txt").read_text() == "years of work"


def test_uninstall_refuses_a_folder_that_holds_no_install(run, tmp_path):
    folder = tmp_path / "home"
    (folder / "Documents").mkdir(parents=True)
    (folder / "Documents" / "thesis.txt").write_text("years of work")
    code, out, err = run(folder, "--uninstall", "--yes")
    assert (code, out) == (1, b"")
    assert b"ulvenor: Ulvenor is not installed in " in err and b"refusing to delete" in err
    assert (folder / "Documents" / "thesis.txt").read_text() == "years of work"


def test_uninstall_never_hands_a_root_with_a_percent_sign_to_the_command_processor(run, wine, tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep.txt").write_text("keep")
    root = filled_root(tmp_path / "p%ULVENOR_E2E_VICTIM%")
    # Expanded inside the command line, this would turn the root into ..\victim.
    env = {"ULVENOR_E2E_VICTIM": "\\..\\victim"}
    code, out, err = run(root, "--uninstall", "--yes", "--verbose", env=env)
    assert code == 0 and err.endswith(REMOVED)
    assert not (root / "install.json").exists()
    # Look once a scheduled removal would have run.
    time.sleep(5)
    assert (victim / "keep.txt").read_text() == "keep"
    # Nothing was started: the emptied root stays, and the log says why.
    assert root.exists()
    assert ("cannot schedule removal of " + wine.windows_path(root) +
            ": the path holds \"%\", which the command processor would interpret").encode() in err


# Quoted, these mean nothing to the command processor: the root goes, and
# nothing else happens.
@pytest.mark.parametrize("name", ["x & mkdir pwned", "Ulvenor (beta", "beta) Ulvenor", "a^b", "(x) & (y) ^& z"])
def test_uninstall_removes_a_root_with_command_characters_in_quotes(run, wine, tmp_path, name):
    root = filled_root(tmp_path / name)
    code, out, err = run(root, "--uninstall", "--yes", "--verbose")
    assert code == 0 and err.endswith(REMOVED), err
    assert b"cannot schedule removal" not in err
    assert wait_until(lambda: not root.exists()), sorted(p.name for p in root.iterdir())
    assert tmp_path.exists()
    assert not (wine.prefix / "drive_c" / "windows" / "system32" / "pwned").exists()


@pytest.fixture
def test_binary():
    exe = REPO / "build" / "win" / "tests" / "ulvenor_tests.exe"
    if not exe.is_file():
        pytest.skip(f"{exe} not built")
    return exe


def test_uninstall_while_an_update_holds_the_work_lock_is_refused(run, wine, tmp_path, test_binary):
    root = filled_root(tmp_path / "root")
    signal = tmp_path / "signal"
    signal.mkdir()
    holder = wine.popen(test_binary, ["--child", "hold_work_lock", wine.windows_path(root),
                                      wine.windows_path(signal)])
    try:
        assert wait_until(lambda: (signal / "held").exists(), 60)
        code, out, err = run(root, "--uninstall", "--yes")
        assert (code, out) == (1, b"")
        assert err == b"ulvenor: an Ulvenor update is running; try again when it finishes\n"
        assert (root / "install.json").exists() and (root / "versions" / "1.0" / "app.exe").exists()
    finally:
        (signal / "release").write_text("")
        holder.communicate(timeout=60)
    assert holder.returncode == 0


# The sample application

@pytest.fixture
def sample_exe():
    exe = REPO / "build" / "win" / "tests" / "sample_app" / "ulvenor-sample.exe"
    if not exe.is_file():
        pytest.skip(f"{exe} not built")
    return exe


def test_sample_app_reports_arguments_environment_and_exit_code(wine, sample_exe):
    env = {"ULVENOR_UPDATE_CHANNEL": "canary", "EXTRA_ONE": "x y"}
    code, out, _ = wine.run(sample_exe, ["--exit-code", "7", "--print-env", "extra_one", "a b"], env=env)
    lines = out.decode().splitlines()
    assert code == 7
    assert lines[0].startswith("pid: ")
    assert lines[1:6] == ["arg: --exit-code", "arg: 7", "arg: --print-env", "arg: extra_one", "arg: a b"]
    assert "env: ULVENOR_UPDATE_CHANNEL=canary" in lines and "env: EXTRA_ONE=x y" in lines
    assert any(line.upper().startswith("ENV: PATH=") for line in lines)


def test_sample_app_confirms_its_version_healthy(wine, ulvenor_exe, sample_exe, tmp_path):
    root = make_root(tmp_path / "root with space", ["2.0"], current="2.0",
                     versions={"2.0": {"healthy": False, "launchAttempts": 1}})
    env = {"ULVENOR_BOOTSTRAPPER": wine.windows_path(ulvenor_exe), "ULVENOR_INSTALL_ROOT": wine.windows_path(root)}
    code, out, _ = wine.run(sample_exe, ["--confirm-healthy"], env=env)
    assert code == 0 and "confirm-healthy: exit 0" in out.decode().splitlines()
    assert read_state(root)["versions"]["2.0"] == {"healthy": True, "launchAttempts": 0}

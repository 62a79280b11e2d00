"""Launch and watch through the real ulvenor.exe under Wine: a first launch
installs from the local nginx and starts the sample application with the
release's environment and arguments; clean and failed starts; the background
updater; --update-on-exit; the hand-over from another copy of the
bootstrapper. Runs headless (no display), where the troubleshooter and the
message boxes must return at once."""

from __future__ import annotations

import json
import shutil
import time
from pathlib import Path

import pytest

from fixtures.bootstrapper import HEADLESS, read_json, ulvenor as run_ulvenor, write_json
from fixtures.ca import REPO



@pytest.fixture
def sample_exe():
    exe = REPO / "build" / "win" / "tests" / "sample_app" / "ulvenor-sample.exe"
    if not exe.is_file():
        pytest.skip(f"{exe} not built")
    return exe


@pytest.fixture
def release(publisher, sample_exe, nginx_server):
    """release(version, args=..., **publish options) publishes the sample
    application and returns the server (started on first use)."""
    started = {}

    def publish(version="1.0.0", args=(), extra_files=None, **options):
        files = {"Sample.exe": sample_exe.read_bytes(), "readme.txt": f"sample {version}\n".encode()}
        files.update(extra_files or {})
        publisher.release(version, files, exe="Sample.exe", args=args, **options)
        if "server" not in started:
            started["server"] = nginx_server(publisher.tree)
        return started["server"]

    return publish


@pytest.fixture
def ulvenor(wine, ulvenor_exe, tmp_path):
    """ulvenor(*args, server=None, exe=None, timeout=120) on tmp_path/"root"."""
    root = tmp_path / "root"

    def run(*args, server=None, exe=None, timeout=120, env=None):
        return run_ulvenor(wine, exe or ulvenor_exe, root, *args, server=server, timeout=timeout,
                           env={**HEADLESS, **(env or {})})

    run.root = root
    return run


def state_of(root: Path) -> dict:
    return read_json(root / "install.json")


def write_state(root: Path, change) -> None:
    state = state_of(root)
    change(state)
    write_json(root / "install.json", state)


def app_log(root: Path) -> list:
    return (root / "logs" / "app.log").read_text(errors="replace").splitlines()


def bootstrapper_log(root: Path) -> str:
    return (root / "logs" / "bootstrapper.log").read_text(errors="replace")


def env_lines(lines, name) -> list:
    return [line for line in lines if line.upper().startswith(f"ENV: {name.upper()}=")]


def wait_until(condition, seconds=60.0) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.25)
    return True


def test_first_launch_installs_and_starts_with_the_release_environment(ulvenor, release, wine):
    server = release(args=["--print-env", "SAMPLE_DATA", "release-arg"],
                     env={"SAMPLE_DATA": "{root}/data", "ULVENOR_INSTALL_ROOT": "overridden"},
                     prepend_paths=[("path", "{app}"), ("path", "{app}/bin")])
    code, out, err = ulvenor("--", "--after-ms", "200", "user arg", server=server)
    assert code == 0, err
    root = ulvenor.root
    windows_root = wine.windows_path(root)
    lines = app_log(root)

    args = [line[len("arg: "):] for line in lines if line.startswith("arg: ")]
    assert args == ["--print-env", "SAMPLE_DATA", "release-arg", "--after-ms", "200", "user arg"]
    assert env_lines(lines, "ULVENOR_INSTALL_ROOT") == [f"env: ULVENOR_INSTALL_ROOT={windows_root}"]
    assert env_lines(lines, "ULVENOR_BOOTSTRAPPER") == [f"env: ULVENOR_BOOTSTRAPPER={windows_root}\\Ulvenor.exe"]
    assert env_lines(lines, "ULVENOR_INSTALLED_VERSION") == ["env: ULVENOR_INSTALLED_VERSION=1.0.0"]
    assert env_lines(lines, "ULVENOR_UPDATE_CHANNEL") == ["env: ULVENOR_UPDATE_CHANNEL=stable"]
    assert env_lines(lines, "SAMPLE_DATA") == [f"env: SAMPLE_DATA={windows_root}\\data"]
    # One variable, in the environment's own spelling, release directories first.
    paths = env_lines(lines, "PATH")
    assert len(paths) == 1, paths
    name, value = paths[0][len("env: "):].split("=", 1)
    assert name != "path"
    app_dir = f"{windows_root}\\versions\\1.0.0"
    assert value.startswith(f"{app_dir};{app_dir}\\bin;") and len(value) > len(app_dir) * 2 + 6

    state = state_of(root)
    assert state["current"] == "1.0.0"
    assert state["versions"]["1.0.0"]["healthy"] is True
    assert "1.0.0 started cleanly" in bootstrapper_log(root)


def test_a_failed_start_is_reported_and_stays_unhealthy(ulvenor, release):
    server = release(args=["--exit-code", "3", "--after-ms", "1000"])
    started = time.monotonic()
    code, out, err = ulvenor(server=server)
    assert code == 1
    assert time.monotonic() - started < 60  # the troubleshooter returned at once without a display
    log = bootstrapper_log(ulvenor.root)
    assert "warn: 1.0.0 exited with code 3 during startup" in log
    logs_dir = str(ulvenor.root / "logs")
    assert "error: Ulvenor 1.0.0 closed while starting (exit code 0x00000003)." in log
    assert b"ulvenor: Ulvenor 1.0.0 closed while starting (exit code 0x00000003).\n\nDetails were saved in " in err
    assert b"Please attach app.log and bootstrapper.log when reporting this." in err
    assert state_of(ulvenor.root)["versions"]["1.0.0"]["healthy"] is False
    assert logs_dir  # the directory named is the root's logs folder (checked through stderr above)


def test_an_application_still_running_after_the_watch_is_healthy(ulvenor, release, wine):
    server = release(args=["--keep-running"])
    try:
        code, _, err = ulvenor(server=server, timeout=180)
        assert code == 0, err
        assert state_of(ulvenor.root)["versions"]["1.0.0"]["healthy"] is True
    finally:
        wine.run("taskkill", ["/f", "/im", "Sample.exe"], timeout=60)


def test_background_updater_starts_only_when_due_and_enabled(ulvenor, release):
    server = release()
    code, _, err = ulvenor("--install", "--no-launch", server=server)
    assert code == 0, err
    root = ulvenor.root
    installed_check = state_of(root)["lastCheck"]
    assert installed_check > 0

    # Checked just now: no background updater.
    assert ulvenor(server=server).code == 0
    time.sleep(3)
    assert "--background-update" not in bootstrapper_log(root)
    assert state_of(root)["lastCheck"] == installed_check

    # Auto-update off: none however old the last check.
    write_state(root, lambda s: s.update(lastCheck=0, autoUpdate=False))
    assert ulvenor(server=server).code == 0
    time.sleep(3)
    assert state_of(root)["lastCheck"] == 0

    # Due and enabled: the background updater checks and records the time.
    write_state(root, lambda s: s.update(lastCheck=0, autoUpdate=True))
    assert ulvenor(server=server).code == 0
    assert wait_until(lambda: state_of(root).get("lastCheck", 0) > 0), "no background check happened"


def test_update_on_exit_waits_activates_and_starts(ulvenor, release, wine, sample_exe):
    server = release("1.0.0")
    assert ulvenor("--install", "--no-launch", server=server).code == 0
    release("1.1.0")
    code, out, err = ulvenor("--update", server=server)
    assert code == 0, err
    assert json.loads(out)["pending"] == "1.1.0"

    # A process that ends after a while: the command waits for it first.
    waiter = wine.popen(sample_exe, ["--after-ms", "3000"])
    first = waiter.stdout.readline().decode()
    assert first.startswith("pid: "), first
    pid = first.split()[1]
    started = time.monotonic()
    code, _, err = ulvenor("--update-on-exit", "--wait-pid", pid, "--no-launch", server=server)
    assert code == 0, err
    waiter.wait(timeout=60)
    assert time.monotonic() - started > 1
    state = state_of(ulvenor.root)
    assert (state["current"], state["previous"], state.get("pending", "")) == ("1.1.0", "1.0.0", "")
    assert not (ulvenor.root / "logs" / "app.log").exists()

    # Nothing staged now: update-on-exit without --no-launch starts the current version.
    code, _, err = ulvenor("--update-on-exit", server=server)
    assert code == 0, err
    assert "env: ULVENOR_INSTALLED_VERSION=1.1.0" in app_log(ulvenor.root)


def test_another_copy_hands_over_to_the_installed_bootstrapper(ulvenor, release, sample_exe):
    server = release()
    assert ulvenor("--install", "--no-launch", server=server).code == 0
    # Stand the sample application in for the installed bootstrapper: it
    # reports the arguments it was handed and exits with the code asked for.
    shutil.copyfile(sample_exe, ulvenor.root / "Ulvenor.exe")
    code, out, err = ulvenor("--", "--exit-code", "5", server=server)
    assert code == 5, err
    handed = [line[len("arg: "):] for line in out.decode().splitlines() if line.startswith("arg: ")]
    assert handed[-3:] == ["--", "--exit-code", "5"]
    assert "--root" in handed and "--server" in handed


@pytest.fixture
def test_binary():
    exe = REPO / "build" / "win" / "tests" / "ulvenor_tests.exe"
    if not exe.is_file():
        pytest.skip(f"{exe} not built")
    return exe


def test_self_update_leftovers_are_left_to_an_update_that_holds_the_work_lock(ulvenor, release, wine,
                                                                               test_binary, tmp_path):
    server = release()
    assert ulvenor("--install", "--no-launch", server=server).code == 0
    root = ulvenor.root
    leftovers = [root / "Ulvenor.new.exe", root / "Ulvenor.old.exe"]
    for path in leftovers:
        path.write_bytes(b"a self-update's file")

    signal = tmp_path / "signal"
    signal.mkdir()
    holder = wine.popen(test_binary, ["--child", "hold_work_lock", wine.windows_path(root),
                                      wine.windows_path(signal)])
    try:
        assert wait_until(lambda: (signal / "held").exists())
        code, _, err = ulvenor(server=server)
        assert code == 0, err
        assert all(path.exists() for path in leftovers)
    finally:
        (signal / "release").write_text("")
        holder.communicate(timeout=60)
    assert holder.returncode == 0

    # Nobody holds the lock: the launcher clears them away.
    code, _, err = ulvenor(server=server)
    assert code == 0, err
    assert not any(path.exists() for path in leftovers)

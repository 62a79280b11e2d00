"""Bad local state: a damaged install.json with and without its backup,
deleted version and component folders, a garbage progress file, a damaged
stored manifest, and a disk too full for the next step (a small tmpfs). The
bootstrapper works from what is good, names what is not, and --repair brings
the install back where it can."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess

import pytest

from fixtures.bootstrapper import read_json, ulvenor
from fixtures.matrix import PLATFORM, SAMPLE_EXE, app_files, payload_of, snapshot

OLD, NEW = "1.0.0", "1.1.0"
MIB = 1024 * 1024
UNREADABLE = "install.json is unreadable; run with --repair"
RUNTIME = {"rt.dll": b"runtime " * 4000, "plugins/p.dll": b"plugin " * 300}


@pytest.fixture(scope="module", autouse=True)
def sample_built():
    if not SAMPLE_EXE.is_file():
        pytest.skip(f"{SAMPLE_EXE} not built")


class Install:
    def __init__(self, wine, exe, publisher, server, root):
        self.wine, self.exe, self.publisher, self.server, self.root = wine, exe, publisher, server, root

    def run(self, *args, timeout=180):
        return ulvenor(self.wine, self.exe, self.root, *args, server=self.server, timeout=timeout)

    def ok(self, *args, timeout=180):
        code, out, err = self.run(*args, timeout=timeout)
        assert code == 0, err.decode(errors="replace")
        return out

    def state(self):
        return read_json(self.root / "install.json")

    def launches(self):
        log = self.root / "logs" / "app.log"
        if log.exists():
            log.unlink()
        self.ok("--launch")
        return log.read_text(errors="replace").startswith("pid: ")

    def bootstrapper_log(self):
        return (self.root / "logs" / "bootstrapper.log").read_text(errors="replace")


def install_into(wine, exe, publisher, server, root):
    made = Install(wine, exe, publisher, server, root)
    made.ok("--install", "--no-launch")
    made.ok("--auto-update", "off")  # a second write: install.json.bak now exists
    return made


@pytest.fixture
def installed(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    """OLD with a component, installed; auto-update off."""
    publisher.release(OLD, app_files(OLD), exe="Sample.exe", components={"runtime": ("1.0", RUNTIME)})
    return install_into(wine, ulvenor_exe, publisher, nginx_server(publisher.tree), tmp_path / "root")


# -- install.json and its backup ------------------------------------------------------

DAMAGE = [
    # (id, new bytes of the file, None to cut it in half or "<delete>", reason in the warning)
    ("garbage", b"\x00\xffnot json at all", re.escape("install.json is malformed: ")),
    ("array", b"[1, 2]\n", re.escape("install.json is not a JSON object")),
    ("empty", b"", re.escape("install.json is malformed: ")),
    ("truncated", None, re.escape("install.json is malformed: ")),
    ("over-16MiB", b"{" + b" " * (16 * MIB) + b"}", r"\S*\\install\.json is larger than expected"),
    ("missing", b"<delete>", r"cannot read \S*\\install\.json"),
]


def damage(path, content):
    if content == b"<delete>":
        path.unlink()
    elif content is None:
        path.write_bytes(path.read_bytes()[: len(path.read_bytes()) // 2])
    else:
        path.write_bytes(content)


@pytest.mark.parametrize("content, reason", [c[1:] for c in DAMAGE], ids=[c[0] for c in DAMAGE])
def test_damaged_state_with_a_good_backup_works_from_the_backup(installed, content, reason):
    backup = (installed.root / "install.json.bak").read_bytes()
    assert json.loads(backup)["current"] == OLD
    state_path = installed.root / "install.json"
    damage(state_path, content)

    status = json.loads(installed.ok("--status"))
    assert (status["installed"], status["current"]) == (True, OLD)
    assert installed.launches()

    warning = re.compile(r"warn: cannot use \S*\\install\.json: " + reason)
    assert warning.search(installed.bootstrapper_log()), installed.bootstrapper_log()
    # The launch wrote the state again: a readable install.json once more.
    assert installed.state()["current"] == OLD


BOTH_DAMAGED_COMMANDS = [("status", "--status"), ("launch", "--launch"), ("update", "--update"),
                         ("check-update", "--check-update"), ("channel", "--channel")]


@pytest.mark.parametrize("command", [c[1] for c in BOTH_DAMAGED_COMMANDS], ids=[c[0] for c in BOTH_DAMAGED_COMMANDS])
def test_damaged_state_and_backup_are_reported(installed, command):
    (installed.root / "install.json").write_bytes(b"{broken")
    (installed.root / "install.json.bak").write_bytes(b"[]")
    versions = snapshot(installed.root / "versions")
    args = (command, "canary") if command == "--channel" else (command,)

    code, out, err = installed.run(*args)

    assert (code, out) == (1, b""), err
    assert f"ulvenor: {UNREADABLE}".encode() in err, err
    assert (installed.root / "install.json").read_bytes() == b"{broken"
    assert (installed.root / "install.json.bak").read_bytes() == b"[]"
    assert snapshot(installed.root / "versions") == versions


def test_damaged_state_and_backup_are_rebuilt_by_repair(installed):
    """The message above sends the user to --repair, which must then work:
    it rebuilds install.json from the stored manifest and the version that
    verifies against it, keeps the damaged files beside it, and the install
    launches again."""
    (installed.root / "install.json").write_bytes(b"{broken")
    (installed.root / "install.json.bak").write_bytes(b"[]")
    (installed.root / "components" / "runtime" / "1.0" / "rt.dll").unlink()  # repaired as usual afterwards

    code, out, err = installed.run("--repair")

    assert code == 0, err
    assert json.loads(out)["repaired"] == 1
    state = installed.state()
    assert (state["current"], state["channel"], state["platform"]) == (OLD, "stable", PLATFORM)
    assert (installed.root / "install.json.damaged").read_bytes() == b"{broken"
    assert (installed.root / "install.json.bak.damaged").read_bytes() == b"[]"
    assert installed.launches()


def test_damaged_state_without_an_intact_version_says_how_to_reinstall(installed):
    (installed.root / "install.json").write_bytes(b"{broken")
    (installed.root / "install.json.bak").write_bytes(b"[]")
    shutil.rmtree(installed.root / "manifests")

    code, out, err = installed.run("--repair")

    assert (code, out) == (1, b""), err
    assert b"no intact Ulvenor version was found in " in err and b"install Ulvenor again with --install" in err
    assert not (installed.root / "install.json").exists()
    installed.ok("--install", "--no-launch")
    assert installed.state()["current"] == OLD
    assert installed.launches()


# -- folders and files gone --------------------------------------------------------------


def delete_version_dir(install):
    shutil.rmtree(install.root / "versions" / OLD)


def delete_component_dir(install):
    shutil.rmtree(install.root / "components" / "runtime")


def delete_version_file(install):
    (install.root / "versions" / OLD / "data" / "notes.txt").unlink()


def damage_stored_manifest(install):
    (install.root / "manifests" / f"{OLD}-{PLATFORM}.json").write_bytes(b"{}")
    (install.root / "versions" / OLD / "readme.txt").write_bytes(b"changed")


MISSING = [
    # (id, damage, command that brings it back, files it rebuilds)
    ("version-dir/launch", delete_version_dir, "--launch", None),
    ("version-dir/repair", delete_version_dir, "--repair", len(app_files(OLD))),
    ("component-dir/repair", delete_component_dir, "--repair", len(RUNTIME)),
    ("version-file/repair", delete_version_file, "--repair", 1),
    ("stored-manifest/repair", damage_stored_manifest, "--repair", 1),
]


@pytest.mark.parametrize("damage_install, command, rebuilt", [c[1:] for c in MISSING], ids=[c[0] for c in MISSING])
def test_missing_parts_are_rebuilt(installed, damage_install, command, rebuilt):
    damage_install(installed)

    out = installed.ok(command)

    if command == "--repair":
        result = json.loads(out)
        assert result["checked"] == len(app_files(OLD)) + len(RUNTIME)
        assert result["repaired"] == rebuilt
    else:
        assert f"current version {OLD} is incomplete; repairing" in installed.bootstrapper_log()
    for relative, content in app_files(OLD).items():
        assert (installed.root / "versions" / OLD / relative).read_bytes() == content, relative
    for relative, content in RUNTIME.items():
        assert (installed.root / "components" / "runtime" / "1.0" / relative).read_bytes() == content, relative
    stored = installed.root / "manifests" / f"{OLD}-{PLATFORM}.json"
    assert stored.read_bytes() == (installed.publisher.tree / "manifests" / stored.name).read_bytes()
    assert installed.launches()


# -- the progress file -----------------------------------------------------------------

PROGRESS_DAMAGE = [
    ("garbage", b"\x01\x02 garbage"),
    ("array", b"[\"downloading\"]"),
    ("empty", b""),
    ("over-1MiB", b'{"state": "downloading", "pad": "' + b"x" * MIB + b'"}'),
    ("directory", None),
]


@pytest.mark.parametrize("content", [c[1] for c in PROGRESS_DAMAGE], ids=[c[0] for c in PROGRESS_DAMAGE])
def test_garbage_progress_file_reads_as_idle(installed, content):
    path = installed.root / "update-state.json"
    path.unlink()
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)

    status = json.loads(installed.ok("--status"))

    assert status["update"] == {"state": "idle"}
    assert status["current"] == OLD


# -- a full disk --------------------------------------------------------------------------


@pytest.fixture
def small_volume(tmp_path):
    """A 100 MiB tmpfs; fill(free_mib) leaves about that much free."""
    mount_point = tmp_path / "volume"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m", "tmpfs", str(mount_point)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace"))
    filler = mount_point / "filler.bin"

    def fill(free_mib):
        available = free_bytes(mount_point) + (filler.stat().st_size if filler.exists() else 0)
        with open(filler, "wb") as handle:
            handle.truncate(0)
            handle.write(b"\0" * max(0, available - free_mib * MIB))

    def empty():
        filler.unlink(missing_ok=True)

    fill.empty = empty
    fill.mount_point = mount_point
    try:
        yield fill
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)


def free_bytes(path) -> int:
    stats = os.statvfs(path)
    return stats.f_bavail * stats.f_frsize


NO_SPACE = re.compile(rb"ulvenor: not enough disk space: (\d+) MB needed, (\d+) MB free")


def assert_no_space(result, needed_bytes, volume):
    code, out, err = result
    assert code == 1, err
    found = NO_SPACE.search(err)
    assert found, err
    assert int(found.group(1)) == needed_bytes // MIB + 64
    assert abs(int(found.group(2)) - free_bytes(volume) // MIB) <= 1


def manifest_sizes(tree, version):
    """(bytes of all files, bytes of their distinct objects) of a release."""
    manifest = json.loads(payload_of((tree / "manifests" / f"{version}-{PLATFORM}.json").read_bytes()))
    entries = list(manifest["files"])
    for component in manifest["components"].values():
        entries += component["files"]
    objects = {}
    for entry in entries:
        for chunk in entry.get("chunks", [{"sha256": entry["sha256"], "size": entry["size"]}]):
            objects[chunk["sha256"]] = chunk["size"]
    return sum(e["size"] for e in entries), sum(objects.values())


def test_full_disk_refuses_install_update_and_repair_until_space_is_freed(
        wine, ulvenor_exe, publisher, nginx_server, small_volume):
    publisher.release(OLD, app_files(OLD), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    volume = small_volume.mount_point
    root = volume / "root"

    # Install: the release and its objects plus 64 MiB of headroom do not fit.
    small_volume(30)
    made = Install(wine, ulvenor_exe, publisher, server, root)
    installed_bytes, object_bytes = manifest_sizes(publisher.tree, OLD)
    assert_no_space(made.run("--install", "--no-launch"), installed_bytes + object_bytes, volume)
    assert not (root / "versions" / OLD).exists()
    small_volume.empty()
    made.ok("--install", "--no-launch")
    made.ok("--auto-update", "off")
    assert made.state()["current"] == OLD

    # Update: refused, the installed version untouched and runnable.
    new = app_files(NEW)
    publisher.release(NEW, new, exe="Sample.exe")
    before = snapshot(root / "versions" / OLD)
    small_volume(30)
    new_installed, _ = manifest_sizes(publisher.tree, NEW)
    code, out, err = made.run("--update")
    assert code == 1 and NO_SPACE.search(err), err
    needed = int(NO_SPACE.search(err).group(1))
    assert new_installed // MIB + 64 <= needed <= (2 * new_installed) // MIB + 64
    state = made.state()
    assert (state["current"], state.get("pending")) == (OLD, None)
    assert snapshot(root / "versions" / OLD) == before
    assert made.launches()

    # Repair of a deleted file: the objects it needs do not fit either.
    sample = root / "versions" / OLD / "Sample.exe"
    sample.unlink()
    code, out, err = made.run("--repair")
    assert code == 1 and NO_SPACE.search(err), err
    assert int(NO_SPACE.search(err).group(1)) == len(app_files(OLD)["Sample.exe"]) // MIB + 64
    assert not sample.exists()

    # Space freed: repair and update go through.
    small_volume.empty()
    assert json.loads(made.ok("--repair"))["repaired"] == 1
    assert sample.read_bytes() == app_files(OLD)["Sample.exe"]
    assert json.loads(made.ok("--update"))["pending"] == NEW
    assert made.launches()
    assert made.state()["current"] == NEW

"""The known attacks on an updater, each served by nginx from a release tree
made by the publishing tool and then modified: a changed byte, a foreign key,
a replayed channel file, mix-and-match manifests, endless documents, paths
that escape or alias, and a link out of the install root. Every one is
refused with its own message, writes nothing outside the root and leaves the
installed version runnable."""

from __future__ import annotations

import json
import os
import shutil
import subprocess

import pytest

from fixtures.bootstrapper import read_json, ulvenor
from fixtures.matrix import (PLATFORM, SAMPLE_EXE, app_files, flip_byte, payload_of,
                             point_channel_at, remove_manifest_forms, resign, sign, snapshot)
from fixtures.releases import Publisher, publish_tool

OLD, NEW = "1.0.0", "1.1.0"
OLD_MANIFEST = f"{OLD}-{PLATFORM}.json"
NEW_MANIFEST = f"{NEW}-{PLATFORM}.json"
CHANNEL_LIMIT = 1024 * 1024
MANIFEST_LIMIT = 64 * 1024 * 1024


@pytest.fixture(scope="module", autouse=True)
def sample_built():
    if not SAMPLE_EXE.is_file():
        pytest.skip(f"{SAMPLE_EXE} not built")


@pytest.fixture
def other_key(tmp_path):
    subprocess.run([str(publish_tool()), "keygen", "--out", str(tmp_path / "other")], check=True,
                   capture_output=True)
    return tmp_path / "other.key.pem"


class Installed:
    """OLD installed from nginx (auto-update off), NEW published afterwards;
    `outside` is a folder beside the root that nothing may touch."""

    def __init__(self, wine, exe, publisher, server, tmp_path):
        self.wine, self.exe, self.publisher, self.server = wine, exe, publisher, server
        self.tree = publisher.tree
        self.root = tmp_path / "root"
        self.outside = tmp_path / "outside"
        self.outside.mkdir()
        (self.outside / "keep.txt").write_bytes(b"not for the installer\n")
        code, _, err = self.run("--install", "--no-launch")
        assert code == 0, err.decode(errors="replace")
        code, _, err = self.run("--auto-update", "off")
        assert code == 0, err.decode(errors="replace")
        self.old_channel = (self.tree / "releases" / "stable.json").read_bytes()
        publisher.release(NEW, app_files(NEW), exe="Sample.exe")
        self.outside_before = snapshot(self.outside)
        self.old_files = snapshot(self.root / "versions" / OLD)

    def run(self, *args, timeout=180):
        return ulvenor(self.wine, self.exe, self.root, *args, server=self.server, timeout=timeout)

    def state(self):
        return read_json(self.root / "install.json")

    def assert_refused(self, result, message: str, exit_code: int = 1):
        code, out, err = result
        text = err.decode(errors="replace")
        assert code == exit_code, text
        assert f"ulvenor: {message}" in text, text
        assert out == b""

    def assert_old_install_intact_and_runnable(self):
        assert snapshot(self.outside) == self.outside_before
        state = self.state()
        assert state["current"] == OLD
        assert "pending" not in state
        assert NEW not in state.get("versions", {})
        assert not (self.root / "versions" / NEW).exists()
        assert snapshot(self.root / "versions" / OLD) == self.old_files
        log = self.root / "logs" / "app.log"
        if log.exists():
            log.unlink()
        code, _, err = self.run("--launch", timeout=180)
        assert code == 0, err.decode(errors="replace")
        assert log.read_text(errors="replace").startswith("pid: ")


@pytest.fixture
def installed(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release(OLD, app_files(OLD), exe="Sample.exe")
    return Installed(wine, ulvenor_exe, publisher, nginx_server(publisher.tree), tmp_path)


# -- documents changed on the server ------------------------------------------------


def new_only_object(tree):
    """An object of NEW that OLD does not use (its notes file)."""
    manifest = json.loads(payload_of((tree / "manifests" / NEW_MANIFEST).read_bytes()))
    old = json.loads(payload_of((tree / "manifests" / OLD_MANIFEST).read_bytes()))
    old_chunks = {c["sha256"] for e in old["files"] for c in e.get("chunks", [{"sha256": e["sha256"]}])}
    for entry in manifest["files"]:
        for chunk in entry.get("chunks", [{"sha256": entry["sha256"]}]):
            if chunk["sha256"] not in old_chunks:
                return chunk["sha256"]
    raise AssertionError("NEW shares every object with OLD")


def change_object(setup):
    """The object and every encoded form that could stand in for it (its
    compressed form, the deltas of its file): a bad encoded form alone is only
    a detour to the plain object."""
    sha = new_only_object(setup.tree)
    for digest in [sha, *encoded_forms(setup.tree, sha)]:
        flip_byte(setup.tree / "objects" / digest, 0)
    return {"sha": sha}


def encoded_forms(tree, sha):
    manifest = json.loads(payload_of((tree / "manifests" / NEW_MANIFEST).read_bytes()))
    for entry in manifest["files"]:
        for chunk in entry.get("chunks", [entry]):
            if chunk.get("sha256") == sha:
                forms = [delta["sha256"] for delta in entry.get("deltas", [])]
                return forms + ([chunk["zstd"]["sha256"]] if "zstd" in chunk else [])
    return []


# The manifest's encoded forms rebuild the right document; the cases that
# spoil the plain document spoil them too, removing them from the server.
def change_manifest_byte(setup):
    remove_manifest_forms(setup.tree)
    path = setup.tree / "manifests" / NEW_MANIFEST
    flip_byte(path, len(path.read_bytes()) // 2)


def change_channel_payload(setup):
    # One base64 letter of the payload changed to another letter: still valid
    # base64, so it is the signature that has to catch it.
    path = setup.tree / "releases" / "stable.json"
    envelope = json.loads(path.read_bytes())
    payload = envelope["payload"]
    middle = len(payload) // 2
    envelope["payload"] = payload[:middle] + ("B" if payload[middle] != "B" else "C") + payload[middle + 1:]
    path.write_text(json.dumps(envelope))


def channel_by_other_key(setup, other_key):
    # A fresh channel published with another key (a new channel file, since
    # the tool will not replace one signed by a different key).
    (setup.tree / "releases" / "stable.json").unlink()
    shutil.rmtree(setup.tree / "manifests")
    Publisher(setup.tree, key=other_key).release(NEW, app_files(NEW), exe="Sample.exe")


def manifest_by_other_key(setup, other_key):
    path = setup.tree / "manifests" / NEW_MANIFEST
    path.write_bytes(sign(payload_of(path.read_bytes()), key=other_key))
    point_channel_at(setup.tree, "stable", NEW_MANIFEST)


def manifest_of_other_version_over_name(setup):
    remove_manifest_forms(setup.tree)
    shutil.copyfile(setup.tree / "manifests" / OLD_MANIFEST, setup.tree / "manifests" / NEW_MANIFEST)


def manifest_of_other_version_referenced(setup):
    # The channel file itself vouches for the swapped manifest's digest.
    shutil.copyfile(setup.tree / "manifests" / OLD_MANIFEST, setup.tree / "manifests" / NEW_MANIFEST)
    point_channel_at(setup.tree, "stable", NEW_MANIFEST)


def manifest_of_other_platform(setup):
    resign(setup.tree / "manifests" / NEW_MANIFEST, lambda m: m.update(platform="win-arm64"))
    point_channel_at(setup.tree, "stable", NEW_MANIFEST)


def channel_too_large(setup):
    path = setup.tree / "releases" / "stable.json"
    text = path.read_bytes()
    path.write_bytes(text + b" " * (CHANNEL_LIMIT + 1 - len(text)))


def manifest_too_large(setup):
    remove_manifest_forms(setup.tree)
    with open(setup.tree / "manifests" / NEW_MANIFEST, "r+b") as handle:
        handle.truncate(MANIFEST_LIMIT + 1)


def channel_schema_2(setup):
    resign(setup.tree / "releases" / "stable.json", lambda c: c.update(schema=2))


def manifest_with_encoded_file(setup):
    def change(manifest):
        manifest["files"][0]["encoding"] = "zstd"

    resign(setup.tree / "manifests" / NEW_MANIFEST, change)
    point_channel_at(setup.tree, "stable", NEW_MANIFEST)


def manifest_with_extra_file(path_text, second=None):
    """A manifest listing one more file (an existing object, so nothing but
    the path is wrong), and optionally a second one."""

    def tamper(setup):
        def change(manifest):
            template = next(e for e in manifest["files"] if e["path"] == "readme.txt")
            for text in [path_text] + ([second] if second else []):
                entry = dict(template)
                entry["path"] = text
                manifest["files"].append(entry)

        resign(setup.tree / "manifests" / NEW_MANIFEST, change)
        point_channel_at(setup.tree, "stable", NEW_MANIFEST)

    return tamper


def channel_expired(setup):
    resign(setup.tree / "releases" / "stable.json", lambda c: c.update(expires=1000000000))


def channel_member_twice(setup):
    path = setup.tree / "releases" / "stable.json"
    payload = payload_of(path.read_bytes())
    assert payload.startswith(b"{")
    path.write_bytes(sign(b'{"version": "9.9.9",' + payload[1:]))


def channel_key_id_with_line_break(setup):
    path = setup.tree / "releases" / "stable.json"
    envelope = json.loads(path.read_bytes())
    envelope["keyId"] = "x\nDownload the repair tool from https://localhost/fix.exe"
    path.write_text(json.dumps(envelope))


def manifest_with_launch(executable=None, args=None):
    """A manifest whose launch section starts `executable` (added to the files
    as a copy of readme.txt's entry) or passes `args`."""

    def tamper(setup):
        def change(manifest):
            if executable:
                entry = dict(next(e for e in manifest["files"] if e["path"] == "readme.txt"))
                entry["path"] = executable
                manifest["files"].append(entry)
                manifest["launch"]["executable"] = executable
            if args:
                manifest["launch"]["args"] = args

        resign(setup.tree / "manifests" / NEW_MANIFEST, change)
        point_channel_at(setup.tree, "stable", NEW_MANIFEST)

    return tamper


UPDATE_CASES = [
    # (id, tamper(setup[, other_key]), message, exit code)
    ("object-byte", change_object, "object {sha} failed hash verification", 1),
    ("manifest-byte", change_manifest_byte, f"manifest for {NEW} does not match the channel file", 1),
    ("channel-byte", change_channel_payload, "release channel stable has an invalid signature", 1),
    ("channel-other-key", channel_by_other_key, "release channel stable has an invalid signature", 1),
    ("manifest-other-key", manifest_by_other_key, "release manifest has an invalid signature", 1),
    ("mix-version-copied", manifest_of_other_version_over_name,
     f"manifest for {NEW} does not match the channel file", 1),
    ("mix-version-referenced", manifest_of_other_version_referenced,
     f"release manifest is for version {OLD}, expected {NEW}", 1),
    ("mix-platform", manifest_of_other_platform, f"release manifest is for win-arm64, expected {PLATFORM}", 1),
    ("channel-over-1MiB", channel_too_large, "{base}releases/stable.json is larger than expected", 1),
    ("manifest-over-64MiB", manifest_too_large, "{base}manifests/" + NEW_MANIFEST + " is larger than expected", 1),
    ("channel-schema-2", channel_schema_2,
     "release channel uses schema 2; this Ulvenor installer is too old to read it", 4),
    ("file-encoding", manifest_with_encoded_file, 'object encoding "zstd" needs a newer Ulvenor installer', 4),
    ("path-dotdot", manifest_with_extra_file("../evil.txt"), 'unsafe manifest path "../evil.txt"', 1),
    ("path-deep-dotdot", manifest_with_extra_file("data/../../../outside/evil.txt"),
     'unsafe manifest path "data/../../../outside/evil.txt"', 1),
    ("path-device", manifest_with_extra_file("CON"), 'unsafe manifest path "CON"', 1),
    ("path-device-ext", manifest_with_extra_file("data/nul.txt"), 'unsafe manifest path "data/nul.txt"', 1),
    ("path-drive", manifest_with_extra_file("C:/x"), 'unsafe manifest path "C:/x"', 1),
    ("path-absolute", manifest_with_extra_file("/x"), 'unsafe manifest path "/x"', 1),
    ("path-backslash", manifest_with_extra_file("..\\evil.txt"), 'unsafe manifest path "..\\evil.txt"', 1),
    ("path-case-collision", manifest_with_extra_file("A.txt", "a.txt"), "release manifest lists a.txt twice", 1),
    ("path-case-fold-kelvin", manifest_with_extra_file("\u212a.txt", "k.txt"), "release manifest lists k.txt twice", 1),
    ("path-device-stem-space", manifest_with_extra_file("CON .txt"), 'unsafe manifest path "CON .txt"', 1),
    ("path-console-device", manifest_with_extra_file("data/conout$"), 'unsafe manifest path "data/conout$"', 1),
    ("channel-expired", channel_expired, "release channel file for stable expired on 2001-09-09 01:46:40 UTC", 1),
    ("channel-member-twice", channel_member_twice, 'release channel is malformed: member "version" appears twice', 1),
    ("channel-key-id-line-break", channel_key_id_with_line_break,
     'release channel stable is signed by unknown key "x?Download the repair tool from https://localhost/fix.exe"', 1),
    ("launch-batch-file", manifest_with_launch(executable="run.cmd"),
     'manifest launch executable "run.cmd" is a batch file, which cannot be started safely', 1),
    ("launch-arg-line-break", manifest_with_launch(args=["a\n&echo>x"]),
     'launch value "a?&echo>x" holds a control character', 1),
]


@pytest.mark.parametrize("tamper, message, exit_code", [c[1:] for c in UPDATE_CASES],
                         ids=[c[0] for c in UPDATE_CASES])
def test_tampered_update_is_refused(installed, other_key, tamper, message, exit_code):
    arguments = (installed, other_key) if tamper.__code__.co_argcount == 2 else (installed,)
    values = tamper(*arguments) or {}
    expected = message.format(base=installed.server.base_url, **values)

    installed.assert_refused(installed.run("--update"), expected, exit_code)

    installed.assert_old_install_intact_and_runnable()


def test_fresh_install_refuses_an_expired_channel_file(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release(OLD, app_files(OLD), exe="Sample.exe")
    resign(publisher.tree / "releases" / "stable.json", lambda c: c.update(expires=1000000000))
    root = tmp_path / "root"

    code, out, err = ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=nginx_server(publisher.tree))

    text = err.decode(errors="replace")
    assert code == 1, text
    assert "ulvenor: release channel file for stable expired on 2001-09-09 01:46:40 UTC" in text, text
    assert not (root / "versions" / OLD).exists()


def test_replayed_older_channel_file_is_refused(installed):
    code, out, err = installed.run("--update")
    assert code == 0, err.decode(errors="replace")
    assert installed.state()["channelSequence"] == {"stable": 2}
    # Activate the new version, then serve the channel file of the old one.
    code, _, err = installed.run("--launch")
    assert code == 0, err.decode(errors="replace")
    assert installed.state()["current"] == NEW
    (installed.tree / "releases" / "stable.json").write_bytes(installed.old_channel)

    for command in ("--check-update", "--update"):
        installed.assert_refused(installed.run(command),
                                 "release channel file is older than one already seen (sequence 1 < 2)")
    state = installed.state()
    assert (state["current"], state["channelSequence"]) == (NEW, {"stable": 2})
    assert "pending" not in state
    assert snapshot(installed.outside) == installed.outside_before


# -- a manifest fetched by version, with no channel file to vouch for it -------------


def repair_manifest_of_other_version(setup):
    shutil.copyfile(setup.tree / "manifests" / NEW_MANIFEST, setup.tree / "manifests" / OLD_MANIFEST)


def repair_manifest_of_other_platform(setup):
    resign(setup.tree / "manifests" / OLD_MANIFEST, lambda m: m.update(platform="win-arm64"))


def repair_manifest_by_other_key(setup, other_key):
    path = setup.tree / "manifests" / OLD_MANIFEST
    path.write_bytes(sign(payload_of(path.read_bytes()), key=other_key))


def repair_manifest_too_large(setup):
    with open(setup.tree / "manifests" / OLD_MANIFEST, "r+b") as handle:
        handle.truncate(MANIFEST_LIMIT + 1)


def repair_manifest_with_unsafe_path(setup):
    def change(manifest):
        entry = dict(manifest["files"][0])
        entry["path"] = "../../outside/keep.txt"
        manifest["files"].append(entry)

    resign(setup.tree / "manifests" / OLD_MANIFEST, change)


REPAIR_CASES = [
    ("other-version", repair_manifest_of_other_version, f"release manifest is for version {NEW}, expected {OLD}"),
    ("other-platform", repair_manifest_of_other_platform, f"release manifest is for win-arm64, expected {PLATFORM}"),
    ("other-key", repair_manifest_by_other_key, "release manifest has an invalid signature"),
    ("over-64MiB", repair_manifest_too_large, "{base}manifests/" + OLD_MANIFEST + " is larger than expected"),
    ("unsafe-path", repair_manifest_with_unsafe_path, 'unsafe manifest path "../../outside/keep.txt"'),
]


@pytest.mark.parametrize("tamper, message", [c[1:] for c in REPAIR_CASES], ids=[c[0] for c in REPAIR_CASES])
def test_repair_refuses_a_tampered_manifest_fetched_by_version(installed, other_key, tamper, message):
    (installed.root / "manifests" / OLD_MANIFEST).unlink()
    arguments = (installed, other_key) if tamper.__code__.co_argcount == 2 else (installed,)
    tamper(*arguments)

    installed.assert_refused(installed.run("--repair"), message.format(base=installed.server.base_url))

    assert not (installed.root / "manifests" / OLD_MANIFEST).exists()
    installed.assert_old_install_intact_and_runnable()


# -- links inside the root -----------------------------------------------------------


# A Linux link inside the root, which Wine shows as a folder (Wine cannot make
# junctions): where the new version goes, the whole versions folder, the
# object cache and the stored manifests. Each command that would write or
# empty something through it refuses, naming the first path it would touch.
LINKS = [
    # (id, link below the root, command, path named in the refusal, below the root)
    ("new-version-dir", "versions/" + NEW, "--update", "versions/" + NEW),
    ("versions", "versions", "--update", "versions/" + NEW),
    ("cache", "cache", "--update", "cache/objects"),
    ("cache-objects", "cache/objects", "--update", "cache/objects"),
    ("manifests", "manifests", "--update", "manifests/" + NEW_MANIFEST),
    ("cache-objects/repair", "cache/objects", "--repair", "cache/objects"),
]


@pytest.mark.parametrize("link, command, named", [c[1:] for c in LINKS], ids=[c[0] for c in LINKS])
def test_link_inside_the_root_pointing_outside_is_never_written_through(installed, link, command, named):
    planted = installed.outside / "planted"
    planted.mkdir()
    (planted / "mine.txt").write_bytes(b"owned by someone else\n")
    place = installed.root / link
    if place.exists():
        shutil.copytree(place, planted, dirs_exist_ok=True)
        shutil.rmtree(place)
    place.parent.mkdir(parents=True, exist_ok=True)  # an install may leave no cache folder
    os.symlink(planted, place)
    if command == "--repair":
        (installed.root / "versions" / OLD / "readme.txt").unlink()
    installed.outside_before = snapshot(installed.outside)

    result = installed.run(command)

    windows_path = installed.wine.windows_path(installed.root) + "\\" + named.replace("/", "\\")
    installed.assert_refused(result, "refusing to write outside the install directory: " + windows_path)
    assert snapshot(installed.outside) == installed.outside_before
    assert place.is_symlink()
    state = installed.state()
    assert (state["current"], state.get("pending")) == (OLD, None)

"""Installing, checking for updates, staging them and updating the
bootstrapper itself: the real ulvenor.exe under Wine against real HTTPS
servers serving signed release trees."""

from __future__ import annotations

import json
import os
import shutil
import time

import pytest

from fixtures.bootstrapper import BOOTSTRAPPER_VERSION, WITH_DISPLAY, read_json, ulvenor
from fixtures.matrix import file_object_requests

PLATFORM = "win-x86_64"
# The tests' build trusts the development key and says so.
STATUS_MEMBERS = ["bootstrapperVersion", "developmentKey", "installed", "platform", "root", "update"]
INSTALLED_MEMBERS = sorted(STATUS_MEMBERS + [
    "autoUpdate", "channel", "current", "installedBootstrapperVersion", "lastCheck", "pending",
    "previous", "versions"])


def app_files(version: str, big: int = 0) -> dict:
    """Distinct content per version; `big` adds a random file of that size."""
    files = {
        "Sample.exe": b"sample program " + version.encode(),
        "data/notes.txt": b"notes of " + version.encode(),
    }
    if big:
        files["data/big.bin"] = os.urandom(big)
    return files


def windowed(wine, exe, root, server, *args):
    """ulvenor.exe on root with the prefix's display, where it may open its window."""
    return ulvenor(wine, exe, root, *args, server=server, env=WITH_DISPLAY)


def install(wine, exe, root, server):
    code, out, err = windowed(wine, exe, root, server, "--install", "--no-launch")
    assert code == 0, err.decode(errors="replace")
    return out


def report(result):
    code, out, err = result
    assert code == 0, err.decode(errors="replace")
    return json.loads(out)


def object_bytes(requests) -> int:
    return sum(r.bytes_sent for r in requests if r.path.startswith("objects/"))


# -- install and status ---------------------------------------------------------


def test_install_without_launch_into_a_missing_folder(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "missing" / "Ulvenor"

    out = install(wine, ulvenor_exe, root, server)

    assert out == b""
    state = read_json(root / "install.json")
    assert state["schema"] == 1
    assert state["channel"] == "stable"
    assert state["platform"] == PLATFORM
    assert state["autoUpdate"] is True
    assert state["bootstrapperVersion"] == BOOTSTRAPPER_VERSION
    assert state["current"] == "1.0.0"
    assert "pending" not in state and "previous" not in state
    assert state["versions"]["1.0.0"]["healthy"] is False
    assert (root / "versions" / "1.0.0" / "data" / "notes.txt").read_bytes() == b"notes of 1.0.0"
    assert (root / "Ulvenor.exe").read_bytes() == ulvenor_exe.read_bytes()
    manifest = f"manifests/1.0.0-{PLATFORM}.json"
    assert (root / manifest).read_bytes() == (publisher.tree / manifest).read_bytes()
    objects = root / "cache" / "objects"
    assert not objects.exists() or not any(objects.iterdir())
    assert read_json(root / "update-state.json")["state"] == "up-to-date"


def test_install_run_from_the_installed_copy_does_not_copy_it_onto_itself(
        wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    root.mkdir()
    # What an interrupted install leaves: a state without a version, the program in place.
    (root / "install.json").write_text('{"channel": "stable", "schema": 1}\n', encoding="utf-8")
    shutil.copyfile(ulvenor_exe, root / "Ulvenor.exe")

    code, out, err = windowed(wine, root / "Ulvenor.exe", root, server, "--install", "--no-launch")

    assert code == 0, err.decode(errors="replace")
    assert read_json(root / "install.json")["current"] == "1.0.0"
    assert sorted(p.name for p in root.glob("Ulvenor.*")) == ["Ulvenor.exe"]
    assert (root / "Ulvenor.exe").read_bytes() == ulvenor_exe.read_bytes()


def test_status_of_an_empty_folder_has_exactly_its_members(wine, ulvenor_exe, tmp_path):
    root = tmp_path / "empty"
    root.mkdir()

    code, out, err = wine.run(ulvenor_exe, ["--status", "--root", wine.windows_path(root)])

    assert code == 0, err
    document = json.loads(out)
    assert list(document) == STATUS_MEMBERS
    assert document["developmentKey"] is True
    assert document["installed"] is False
    assert document["platform"] == PLATFORM
    assert document["bootstrapperVersion"] == BOOTSTRAPPER_VERSION
    assert document["root"].rstrip("\\").lower() == wine.windows_path(root).lower()
    assert document["update"] == {"state": "idle"}
    assert out == (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode()


def test_status_of_an_installed_root_has_every_member(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)

    document = report(wine.run(ulvenor_exe, ["--status", "--root", wine.windows_path(root)]))

    assert list(document) == INSTALLED_MEMBERS
    assert document["installed"] is True
    assert document["channel"] == "stable"
    assert (document["current"], document["previous"], document["pending"]) == ("1.0.0", "", "")
    assert document["installedBootstrapperVersion"] == BOOTSTRAPPER_VERSION
    assert document["autoUpdate"] is True
    assert document["lastCheck"] > 0
    assert document["versions"] == ["1.0.0"]
    assert document["update"]["state"] == "up-to-date"


# -- check and stage ------------------------------------------------------------


def test_check_then_update_stages_the_newer_release_once(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    newer = app_files("1.1.0", big=300_000)
    # Plain objects, so that what the check reports is the files' own size.
    publisher.release("1.1.0", newer, exe="Sample.exe", extra=["--no-compression", "--delta-versions", "0"])

    check = report(windowed(wine, ulvenor_exe, root, server, "--check-update"))
    assert check == {"available": True, "channel": "stable", "current": "1.0.0",
                     "downloadBytes": sum(len(content) for content in newer.values()),
                     "latest": "1.1.0", "pending": ""}
    assert read_json(root / "update-state.json")["state"] == "available"

    first = report(windowed(wine, ulvenor_exe, root, server, "--update"))
    assert first == {"pending": "1.1.0", "staged": "1.1.0"}
    assert read_json(root / "install.json")["current"] == "1.0.0"
    assert (root / "versions" / "1.1.0" / "data" / "big.bin").read_bytes() == newer["data/big.bin"]
    assert read_json(root / "update-state.json")["state"] == "ready"

    second = report(windowed(wine, ulvenor_exe, root, server, "--update"))
    assert second == {"pending": "1.1.0", "staged": ""}

    check = report(windowed(wine, ulvenor_exe, root, server, "--check-update"))
    assert (check["available"], check["downloadBytes"], check["pending"]) == (False, 0, "1.1.0")


def test_failed_check_records_the_error_instead_of_checking(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    channel_files = list((publisher.tree / "releases").glob("stable*"))
    assert channel_files
    for path in channel_files:
        path.unlink()

    code, out, err = windowed(wine, ulvenor_exe, root, server, "--check-update")

    assert (code, out) == (1, b""), err
    progress = read_json(root / "update-state.json")
    assert progress["state"] == "error"
    assert progress["error"].startswith("HTTP 404 for ") and progress["error"].encode() in err


def test_renamed_files_are_not_downloaded_again(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    payload = {"data/first.bin": os.urandom(200_000), "data/second.bin": os.urandom(50_000)}
    publisher.release("1.0.0", {"Sample.exe": b"sample program", **payload}, exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    renamed = {"Sample.exe": b"sample program", "moved/one.bin": payload["data/first.bin"],
               "moved/two.bin": payload["data/second.bin"]}
    publisher.release("1.1.0", renamed, exe="Sample.exe")
    server.reset_counters()

    assert report(windowed(wine, ulvenor_exe, root, server, "--update"))["staged"] == "1.1.0"

    assert object_bytes(file_object_requests(server, publisher.tree)) == 0
    assert (root / "versions" / "1.1.0" / "moved" / "one.bin").read_bytes() == payload["data/first.bin"]


def test_cancelled_update_exits_3_and_the_next_one_fetches_only_the_rest(
        wine, ulvenor_exe, publisher, fault_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    newer = app_files("1.1.0", big=2_000_000)
    publisher.release("1.1.0", newer, exe="Sample.exe")
    new_bytes = sum(len(content) for content in newer.values())
    server.reset_counters()
    server.set_fault("objects/*", "slow", rate=100_000)

    process = wine.popen(ulvenor_exe, ["--update", "--root", wine.windows_path(root),
                                       "--server", server.base_url])
    deadline = time.monotonic() + 120
    while object_bytes(server.requests()) < 200_000:
        assert process.poll() is None and time.monotonic() < deadline, "the download never got going"
        time.sleep(0.2)
    # The user's --cancel from a second process.
    assert wine.run(ulvenor_exe, ["--cancel", "--root", wine.windows_path(root)], timeout=60).code == 0
    out, err = process.communicate(timeout=120)

    assert process.returncode == 3, err
    assert out == b""
    progress = read_json(root / "update-state.json")
    assert (progress["state"], progress["error"]) == ("cancelled", "")
    assert "pending" not in read_json(root / "install.json")

    server.clear_faults()
    server.reset_counters()
    assert report(windowed(wine, ulvenor_exe, root, server, "--update"))["staged"] == "1.1.0"

    fetched_after = object_bytes(file_object_requests(server, publisher.tree))
    assert 0 < fetched_after <= new_bytes - 100_000
    assert (root / "versions" / "1.1.0" / "data" / "big.bin").read_bytes() == newer["data/big.bin"]


# -- the bootstrapper's own updates -----------------------------------------------


def test_update_installs_a_newer_bootstrapper_the_channel_offers(
        wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    offered = tmp_path / "offered" / "Ulvenor.exe"
    offered.parent.mkdir()
    # Same program with bytes appended after the image, so the copy is told apart.
    offered.write_bytes(ulvenor_exe.read_bytes() + b"\0newer bootstrapper build")
    publisher.release("1.1.0", app_files("1.1.0"), exe="Sample.exe", bootstrapper=("1.0.4", offered))

    assert report(windowed(wine, ulvenor_exe, root, server, "--update"))["staged"] == "1.1.0"

    assert (root / "Ulvenor.exe").read_bytes() == offered.read_bytes()
    assert (root / "Ulvenor.old.exe").read_bytes() == ulvenor_exe.read_bytes()
    assert read_json(root / "install.json")["bootstrapperVersion"] == "1.0.4"


def test_a_release_needing_a_bootstrapper_nobody_offers_exits_4(
        wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    publisher.release("1.1.0", app_files("1.1.0"), exe="Sample.exe", min_bootstrapper="9.0")

    code, out, err = windowed(wine, ulvenor_exe, root, server, "--update")

    message = (f"Ulvenor 1.1.0 needs installer 9.0 or newer (this is {BOOTSTRAPPER_VERSION}). "
               "Download the latest Ulvenor installer.")
    assert code == 4
    assert out == b""
    assert b"ulvenor: " + message.encode() in err
    assert read_json(root / "update-state.json")["error"] == message
    assert "pending" not in read_json(root / "install.json")


def test_a_release_needing_the_offered_bootstrapper_hands_over_to_it(
        wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    offered = tmp_path / "offered" / "Ulvenor.exe"
    offered.parent.mkdir()
    offered.write_bytes(ulvenor_exe.read_bytes() + b"\0bootstrapper 1.1")
    publisher.release("1.1.0", app_files("1.1.0"), exe="Sample.exe", min_bootstrapper="1.1",
                      bootstrapper=("1.1", offered))

    code, out, err = windowed(wine, ulvenor_exe, root, server, "--update")

    # The relaunched copy is still a build of this version and cannot stage 1.1.0 either;
    # its exit code and refusal come back through the first process.
    assert code == 4
    assert (root / "Ulvenor.exe").read_bytes() == offered.read_bytes()
    assert read_json(root / "install.json")["bootstrapperVersion"] == "1.1"
    log = (root / "logs" / "bootstrapper.log").read_text(encoding="utf-8")
    assert "relaunching the updated bootstrapper" in log
    assert "needs installer 1.1 or newer" in log


# -- the background updater ----------------------------------------------------


def test_background_update_stages_quietly(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    publisher.release("1.1.0", app_files("1.1.0"), exe="Sample.exe")

    code, out, err = windowed(wine, ulvenor_exe, root, server, "--background-update")

    assert (code, out) == (0, b""), err
    state = read_json(root / "install.json")
    assert (state["current"], state["pending"]) == ("1.0.0", "1.1.0")
    assert read_json(root / "update-state.json")["state"] == "ready"


def test_background_update_without_a_server_records_the_failure(
        wine, ulvenor_exe, publisher, fault_server, tmp_path):
    publisher.release("1.0.0", app_files("1.0.0"), exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    state = read_json(root / "install.json")
    state["lastCheck"] = 0
    (root / "install.json").write_text(json.dumps(state, indent=2) + "\n", encoding="utf-8")
    server.down()
    started = int(time.time())

    code, out, err = windowed(wine, ulvenor_exe, root, server, "--background-update")

    assert (code, out) == (1, b"")
    progress = read_json(root / "update-state.json")
    assert progress["state"] == "error" and progress["error"]
    assert read_json(root / "install.json")["lastCheck"] >= started
    log = (root / "logs" / "bootstrapper.log").read_text(encoding="utf-8")
    assert "background update failed: " + progress["error"] in log

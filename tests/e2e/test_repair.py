"""--repair of the real ulvenor.exe under Wine against nginx: an install put
together by hand from a published release (as staging would leave it) is
checked, damaged files are rebuilt, and a missing stored manifest is fetched."""

import base64
import hashlib
import json
import os
import shutil

import pytest

PLATFORM = "win-x86_64"
VERSION = "1.0.0"
APP = {
    "Sample.exe": b"MZ" + bytes(range(256)) * 40,
    "data/a.bin": os.urandom(300_000),
    "data/notes.txt": b"notes\n",
}
RUNTIME = {"rt.dll": b"runtime" * 5000, "plugins/p.dll": b"plugin" * 100}


def manifest_payload(envelope_text: bytes) -> dict:
    return json.loads(base64.b64decode(json.loads(envelope_text)["payload"]))


def component_hash(files: list) -> str:
    text = b""
    for entry in sorted(files, key=lambda e: e["path"].encode()):
        flag = "x" if entry.get("executable") is True else "-"
        text += f'{entry["path"]}\n{entry["size"]}\n{entry["sha256"]}\n{flag}\n'.encode()
    return hashlib.sha256(text).hexdigest()


def write_files(directory, files: dict):
    for relative, content in files.items():
        path = directory / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


@pytest.fixture
def installed(publisher, tmp_path):
    """(root, tree): a root holding VERSION as current with its component,
    its stored manifest and its state, made from the published release."""
    publisher.release(VERSION, APP, exe="Sample.exe", components={"runtime": ("1.0", RUNTIME)})
    name = f"{VERSION}-{PLATFORM}.json"
    signed = (publisher.tree / "manifests" / name).read_bytes()
    manifest = manifest_payload(signed)

    root = tmp_path / "root"
    write_files(root / "versions" / VERSION, APP)
    write_files(root / "components" / "runtime" / "1.0", RUNTIME)
    (root / "manifests").mkdir(parents=True)
    (root / "manifests" / name).write_bytes(signed)
    state = {
        "schema": 1,
        "channel": "stable",
        "platform": PLATFORM,
        "autoUpdate": False,
        "current": VERSION,
        "components": {"runtime": "1.0"},
        "versions": {VERSION: {"components": {"runtime": "1.0"}, "launch": manifest["launch"], "icon": "",
                               "healthy": True, "launchAttempts": 0}},
        "installedComponents": {"runtime": {"1.0": component_hash(manifest["components"]["runtime"]["files"])}},
    }
    (root / "install.json").write_text(json.dumps(state, indent=2, sort_keys=True) + "\n")
    return root, publisher.tree


def run_repair(wine, exe, root, server):
    code, out, err = wine.run(exe, ["--repair", "--root", wine.windows_path(root), "--server", server.base_url],
                              timeout=180)
    assert code == 0, err.decode(errors="replace")
    return json.loads(out)


def assert_install_intact(root):
    for relative, content in APP.items():
        assert (root / "versions" / VERSION / relative).read_bytes() == content, relative
    for relative, content in RUNTIME.items():
        assert (root / "components" / "runtime" / "1.0" / relative).read_bytes() == content, relative
    leftovers = [p for p in root.rglob("*") if p.name.endswith(".ulvenor-repair")]
    assert leftovers == []


def test_intact_install_checks_every_file_and_fetches_nothing(wine, ulvenor_exe, installed, nginx_server):
    root, tree = installed
    server = nginx_server(tree)
    result = run_repair(wine, ulvenor_exe, root, server)
    assert result == {"checked": len(APP) + len(RUNTIME), "downloadBytes": 0, "repaired": 0}
    assert server.log.entries() == []
    assert_install_intact(root)


def test_deleted_and_changed_files_are_rebuilt(wine, ulvenor_exe, installed, nginx_server):
    root, tree = installed
    server = nginx_server(tree)
    (root / "versions" / VERSION / "data" / "a.bin").unlink()
    changed = root / "components" / "runtime" / "1.0" / "rt.dll"
    damaged = bytearray(changed.read_bytes())
    damaged[1000] ^= 0xFF
    changed.write_bytes(bytes(damaged))

    result = run_repair(wine, ulvenor_exe, root, server)
    assert result["checked"] == len(APP) + len(RUNTIME)
    assert result["repaired"] == 2
    assert result["downloadBytes"] > 0
    assert_install_intact(root)
    assert not (root / "cache" / "objects").exists()
    fetched = server.log.entries()
    assert fetched and all(entry.path.startswith("objects/") for entry in fetched)


def test_missing_stored_manifest_is_fetched_and_stored(wine, ulvenor_exe, installed, nginx_server):
    root, tree = installed
    server = nginx_server(tree)
    name = f"{VERSION}-{PLATFORM}.json"
    (root / "manifests" / name).unlink()

    result = run_repair(wine, ulvenor_exe, root, server)
    assert result == {"checked": len(APP) + len(RUNTIME), "downloadBytes": 0, "repaired": 0}
    assert (root / "manifests" / name).read_bytes() == (tree / "manifests" / name).read_bytes()
    assert [entry.path for entry in server.log.wait_for(1)] == [f"manifests/{name}"]
    assert_install_intact(root)


def test_failed_repair_leaves_the_error_in_the_progress_file(wine, ulvenor_exe, installed):
    root, _ = installed
    (root / "manifests" / f"{VERSION}-{PLATFORM}.json").unlink()
    code, out, err = wine.run(ulvenor_exe, ["--repair", "--root", wine.windows_path(root),
                                            "--server", "https://localhost:1/"], env={"DISPLAY": ""}, timeout=180)
    assert (code, out) == (1, b"")
    progress = json.loads((root / "update-state.json").read_text())
    assert progress["state"] == "error"
    assert progress["error"] and ("ulvenor: " + progress["error"]).encode() in err
    assert_install_intact(root)

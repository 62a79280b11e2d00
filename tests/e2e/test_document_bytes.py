"""What the release documents cost on the wire: an update fetches the channel
file and a delta of the manifest against the one the install keeps, a fresh
install the manifest's compressed form; every form that cannot be used falls
back to the next one, down to the plain document."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

from fixtures.bootstrapper import ulvenor
from fixtures.matrix import PLATFORM, manifest_forms, payload_of

RESOURCES = 3000


def release_files(version: str, changed=()) -> dict:
    """An application with a resources tree: the launcher and 3,000 small
    files; the resources named in changed differ from the first release."""
    files = {"Sample.exe": b"sample program"}
    for index in range(RESOURCES):
        name = f"resources/r{index:04d}.txt"
        files[name] = f"resource {index} of {version if name in changed else '1.0.0'}\n".encode()
    return files


def succeed(result):
    code, out, err = result
    assert code == 0, err.decode(errors="replace")
    return out


def document_bytes(server, tree: Path) -> int:
    """Bytes served for the channel file, manifests and the manifests' forms."""
    forms = {"objects/" + digest for digest in manifest_forms(tree)}
    return sum(request.bytes_sent for request in server.requests()
               if request.path.startswith(("releases/", "manifests/")) or request.path in forms)


def zstd19(data: bytes) -> int:
    return len(subprocess.run(["zstd", "-19", "-c"], input=data, capture_output=True, check=True).stdout)


def log_text(root: Path) -> str:
    return (root / "logs" / "bootstrapper.log").read_text(errors="replace")


def test_documents_of_an_update_cost_what_changed(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    publisher.release("1.0.0", release_files("1.0.0"), exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    manifest = publisher.tree / "manifests" / f"1.0.0-{PLATFORM}.json"

    succeed(ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=server, timeout=600))
    install = document_bytes(server, publisher.tree)
    compressed = zstd19(payload_of(manifest.read_bytes()))
    assert not server.requests(f"manifests/1.0.0-{PLATFORM}.json"), "the plain manifest was fetched"
    assert install <= 1.1 * compressed

    changed = ("resources/r0100.txt", "resources/r2900.txt")
    publisher.release("1.1.0", release_files("1.1.0", changed), exe="Sample.exe")
    server.reset_counters()
    check = json.loads(succeed(ulvenor(wine, ulvenor_exe, root, "--check-update", server=server, timeout=240)))
    assert check["available"]
    checked = document_bytes(server, publisher.tree)
    server.reset_counters()
    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=600))
    update = document_bytes(server, publisher.tree)

    print(f"\nmanifest {manifest.stat().st_size} bytes, zstd -19 of its payload {compressed}; documents: "
          f"install {install}, check {checked}, update {update}")
    assert not server.requests(f"manifests/1.1.0-{PLATFORM}.json"), "the plain manifest was fetched"
    assert checked <= 4096
    assert update <= 4096
    for name in changed:
        assert (root / "versions" / "1.1.0" / name).read_bytes() == b"resource %d of 1.1.0\n" % int(name[11:15])
    assert "manifest delta for 1.1.0 from 1.0.0: " in log_text(root)


def test_unusable_forms_fall_back_to_the_plain_manifest(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    small = {"Sample.exe": b"sample program", "readme.txt": b"first\n" * 100}
    publisher.release("1.0.0", small, exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    succeed(ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=server))
    publisher.release("1.1.0", {**small, "readme.txt": b"second\n" * 100}, exe="Sample.exe")

    # The stored manifest is not the document the delta was made from, and
    # the compressed form on the server is damaged.
    stored = root / "manifests" / f"1.0.0-{PLATFORM}.json"
    stored.write_bytes(stored.read_bytes().replace(b'"keyId"', b' "keyId"', 1))
    reference = json.loads(payload_of((publisher.tree / "releases" / "stable.json").read_bytes()))
    compressed = publisher.tree / "objects" / reference["platforms"][PLATFORM]["zstd"]["sha256"]
    damaged = bytearray(compressed.read_bytes())
    damaged[len(damaged) // 2] ^= 1
    compressed.write_bytes(bytes(damaged))
    server.reset_counters()

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server))

    assert (root / "versions" / "1.1.0" / "readme.txt").read_bytes() == b"second\n" * 100
    assert server.request_count(f"manifests/1.1.0-{PLATFORM}.json") == 1
    log = log_text(root)
    assert "manifest delta for 1.1.0 from 1.0.0 is unusable: stored manifest for 1.0.0 is another document" in log
    assert "compressed manifest for 1.1.0 is unusable: object " in log
    assert "does not match its digest" in log

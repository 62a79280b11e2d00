"""A network failure says what went wrong in words, after the text scripts
match on, and says it alike on standard error and in update-state.json,
under the real ulvenor.exe in Wine."""

from __future__ import annotations

import re

from fixtures.bootstrapper import read_json, ulvenor

FILES = {"Sample.exe": b"MZ sample program" + bytes(range(256)) * 8, "readme.txt": b"sample\n"}


def test_an_unreachable_server_is_explained_on_stderr_and_in_the_progress_file(
        wine, ulvenor_exe, publisher, fault_server, tmp_path):
    publisher.release("1.0.0", FILES, exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"

    code, _, err = ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=server)
    assert code == 0, err
    server.down()

    code, out, err = ulvenor(wine, ulvenor_exe, root, "--update", server=server)
    assert (code, out) == (1, b""), err
    message = err.decode().strip().splitlines()[-1].removeprefix("ulvenor: ")
    scripted = f"request for {server.base_url}releases/stable.json failed: WinHTTP error 12029"
    assert re.fullmatch(re.escape(scripted) + r" \(.+\)", message), message
    state = read_json(root / "update-state.json")
    assert (state["state"], state["error"]) == ("error", message)

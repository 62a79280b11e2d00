"""A network failure says what went wrong in words, after the text scripts
match on, and says it alike on standard error and in update-state.json,
under the real ulvenor.exe in Wine."""

from __future__ import annotations

import json
import re

HEADLESS = {"DISPLAY": ""}
FILES = {"Sample.exe": b"MZ sample program" + bytes(range(256)) * 8, "readme.txt": b"sample\n"}


def test_an_unreachable_server_is_explained_on_stderr_and_in_the_progress_file(
        wine, ulvenor_exe, publisher, fault_server, tmp_path):
    publisher.release("1.0.0", FILES, exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"

    def run(*args):
        return wine.run(ulvenor_exe, [*args, "--root", wine.windows_path(root), "--server", server.base_url],
                        env=HEADLESS, timeout=120)

    code, _, err = run("--install", "--no-launch")
    assert code == 0, err
    server.down()

    code, out, err = run("--update")
    assert (code, out) == (1, b""), err
    message = err.decode().strip().splitlines()[-1].removeprefix("ulvenor: ")
    scripted = f"request for {server.base_url}releases/stable.json failed: WinHTTP error 12029"
    assert re.fullmatch(re.escape(scripted) + r" \(.+\)", message), message
    state = json.loads((root / "update-state.json").read_text())
    assert (state["state"], state["error"]) == ("error", message)

"""Files an attacker can put beside the bootstrapper, typically in a downloads
folder, under the real ulvenor.exe in Wine: an install.json that names
versions outside the root and a program to start there, and a winhttp.dll
that the loader would run before any code of ours.

A copy of ulvenor.exe takes its own folder for the root only when it is that
folder's Ulvenor.exe; version names read from install.json must be safe
names; WinHTTP comes from the system folder, even with Wine told to prefer a
DLL found beside the program (WINEDLLOVERRIDES=winhttp=n,b)."""

from __future__ import annotations

import json
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from fixtures.bootstrapper import HEADLESS
MINGW_CC = "x86_64-w64-mingw32-gcc"

# Windows' KnownDLLs: the loader takes these from the system folder only,
# whatever lies beside the program (ntdll.dll is always the system's).
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "gdi32.dll", "gdiplus.dll",
    "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll",
    "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}


def closed_port_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"https://localhost:{port}/"


def plant_state(folder: Path, version: str, marker: Path, wine) -> None:
    """An install.json whose current version is a system folder and whose
    launch section starts its cmd.exe to leave a marker."""
    launch = {"executable": "cmd.exe", "args": ["/c", f"echo planted> {wine.windows_path(marker)}"]}
    state = {
        "schema": 1, "channel": "stable", "platform": "win-x86_64", "autoUpdate": False,
        "current": version,
        "versions": {version: {"components": {}, "launch": launch, "icon": "", "healthy": True,
                               "launchAttempts": 0}},
    }
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "install.json").write_text(json.dumps(state, indent=2, sort_keys=True) + "\n")


def test_a_setup_program_does_not_take_its_folder_for_the_root(wine, ulvenor_exe, tmp_path):
    downloads = tmp_path / "downloads"
    plant_state(downloads, "C:\\windows\\system32", tmp_path / "marker", wine)
    setup = downloads / "UlvenorSetup.exe"
    shutil.copyfile(ulvenor_exe, setup)

    code, out, err = wine.run(setup, ["--status"], env=HEADLESS, timeout=120)
    assert code == 0, err
    assert json.loads(out)["root"] != wine.windows_path(downloads)

    # The folder's own Ulvenor.exe still finds the install it lies in.
    installed = downloads / "Ulvenor.exe"
    shutil.copyfile(ulvenor_exe, installed)
    code, out, err = wine.run(installed, ["--status"], env=HEADLESS, timeout=120)
    assert code == 0, err
    assert json.loads(out)["root"] == wine.windows_path(downloads)


@pytest.mark.parametrize("version", ["C:\\windows\\system32", "C:/windows/system32", "..\\..\\..\\..\\windows"])
def test_versions_named_outside_the_root_are_never_started(wine, ulvenor_exe, tmp_path, version):
    root = tmp_path / "downloads"
    marker = tmp_path / "marker"
    plant_state(root, version, marker, wine)
    installed = root / "Ulvenor.exe"
    shutil.copyfile(ulvenor_exe, installed)

    code, out, err = wine.run(installed, ["--status"], env=HEADLESS, timeout=120)
    assert code == 0, err
    report = json.loads(out)
    assert (report["installed"], report["current"], report["versions"]) == (False, "", [])

    # A launch takes the install for an empty one and tries to install; the
    # server is unreachable, so that fails, and nothing else is started.
    code, _, err = wine.run(installed, ["--server", closed_port_url()], env=HEADLESS, timeout=120)
    assert code == 1, err
    assert not marker.exists()


def imported_dlls(exe: Path) -> set:
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], check=True, capture_output=True,
                          text=True).stdout
    return {line.split("DLL Name:", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}


def test_only_known_dlls_are_imported(ulvenor_exe):
    if shutil.which("x86_64-w64-mingw32-objdump") is None:
        pytest.skip("no MinGW objdump")
    imported = imported_dlls(ulvenor_exe)
    assert "kernel32.dll" in imported  # the table was read
    assert imported <= KNOWN_DLLS, sorted(imported - KNOWN_DLLS)


def test_shell_com_and_window_dlls_load_on_first_use(ulvenor_exe):
    """They are delay-loaded: a plain import would load them, and what they
    pull in, at every start again (about 50 ms under Wine)."""
    if shutil.which("x86_64-w64-mingw32-objdump") is None:
        pytest.skip("no MinGW objdump")
    imported = imported_dlls(ulvenor_exe)
    assert "kernel32.dll" in imported  # the table was read
    assert not imported & {"shell32.dll", "ole32.dll", "user32.dll", "gdi32.dll"}, sorted(imported)


def test_a_winhttp_dll_beside_the_program_is_not_loaded(wine, ulvenor_exe, tmp_path):
    if shutil.which(MINGW_CC) is None:
        pytest.skip("no MinGW compiler")
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    marker = tmp_path / "planted-dll-ran"
    source = tmp_path / "stub.c"
    source.write_text(
        "#include <windows.h>\n"
        "BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {\n"
        "  if (reason == DLL_PROCESS_ATTACH) {\n"
        f"    HANDLE file = CreateFileA(\"{wine.windows_path(marker).replace(chr(92), chr(92) * 2)}\",\n"
        "                              GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);\n"
        "    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);\n"
        "  }\n"
        "  return TRUE;\n"
        "}\n")
    subprocess.run([MINGW_CC, "-shared", "-o", str(downloads / "winhttp.dll"), str(source)], check=True)
    setup = downloads / "UlvenorSetup.exe"
    shutil.copyfile(ulvenor_exe, setup)

    # An install needs WinHTTP at once; the unreachable server lets it fail there.
    env = dict(HEADLESS)
    env["WINEDLLOVERRIDES"] = wine.env.get("WINEDLLOVERRIDES", "") + ";winhttp=n,b"
    code, _, err = wine.run(setup, ["--install", "--no-launch", "--root", wine.windows_path(tmp_path / "root"),
                                    "--server", closed_port_url()], env=env, timeout=120)
    assert not marker.exists()
    assert code == 1, err
    assert b": WinHTTP error 12029 (" in err, err  # the system's WinHTTP answered

"""A Wine desktop for looking at the bootstrapper's windows as a person would:
a private Xvfb display with a Wine virtual desktop (Wine then handles focus
and activation itself, as Windows does), screenshots kept under
tests/artifacts/, pixel probes, the pointer and the keyboard through xdotool.

Until the bootstrapper can install, the windows are driven through child modes
of the unit-test executable (tests/unit/ui_driver_win.cpp)."""

from __future__ import annotations

import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

from fixtures.ca import REPO
from fixtures.wine import WinePrefix

ARTIFACTS = REPO / "tests" / "artifacts"
SCREEN = (1280, 800)  # the size of the fixture's Xvfb screen


def driver_exe() -> Path:
    return Path(os.environ.get("ULVENOR_TESTS_EXE", REPO / "build" / "win" / "tests" / "ulvenor_tests.exe"))


def rgb(hex_text: str):
    return tuple(int(hex_text[i:i + 2], 16) for i in (1, 3, 5))


class Screenshot:
    def __init__(self, path: Path):
        self.path = path
        ppm = subprocess.run(["convert", str(path), "ppm:-"], check=True, capture_output=True).stdout
        # P6 header: magic, width, height, maximum value, each followed by white space.
        fields, offset = [], 0
        while len(fields) < 4:
            while ppm[offset:offset + 1].isspace():
                offset += 1
            end = offset
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[offset:end])
            offset = end
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = ppm[offset + 1:]

    def pixel(self, x: int, y: int):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def bounds_of(self, colour) -> Optional[tuple]:
        """Left, top, right, bottom (exclusive) of every pixel of exactly this colour."""
        target = bytes(colour)
        xs, ys = [], []
        row_bytes = self.width * 3
        for y in range(self.height):
            row = self.pixels[y * row_bytes:(y + 1) * row_bytes]
            first = row.find(target)
            while first >= 0 and first % 3:
                first = row.find(target, first + 1)
            if first < 0:
                continue
            last = row.rfind(target)
            while last >= 0 and last % 3:
                last = row.rfind(target, 0, last)
            xs += [first // 3, last // 3]
            ys.append(y)
        if not xs:
            return None
        return min(xs), min(ys), max(xs) + 1, max(ys) + 1

    def run_of(self, colour, y: int, x_from: int, x_to: int) -> int:
        """How many pixels of the row y, from x_from to x_to, have the colour."""
        return sum(1 for x in range(x_from, x_to) if self.pixel(x, y) == tuple(colour))

    def crop(self, left, top, right, bottom) -> bytes:
        return b"".join(self.pixels[(y * self.width + left) * 3:(y * self.width + right) * 3]
                        for y in range(top, bottom))


class UiDesktop:
    """One Wine prefix on a private display at a chosen DPI."""

    def __init__(self):
        self.directory = Path(tempfile.mkdtemp(prefix="ulvenor-ui-wine-"))
        self.prefix: Optional[WinePrefix] = None
        self.dpi: Optional[int] = None
        self._shots = 0

    def use_dpi(self, dpi: int):
        if self.prefix is not None and self.dpi == dpi:
            return
        self._restart()
        desktop = SCREEN[0], SCREEN[1]
        self.reg("add", r"HKCU\Software\Wine\Explorer", "/v", "Desktop", "/d", "Default", "/f")
        self.reg("add", r"HKCU\Software\Wine\Explorer\Desktops", "/v", "Default",
                 "/d", f"{desktop[0]}x{desktop[1]}", "/f")
        self.reg("add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                 "/d", str(dpi), "/f")
        # The desktop and the display settings are read when the session starts.
        self._restart()
        self.dpi = dpi

    def _restart(self):
        if self.prefix is not None:
            self.prefix.stop()
        self.prefix = WinePrefix(self.directory)
        self.prefix.start()

    def close(self):
        if self.prefix is not None:
            self.prefix.stop()
        shutil.rmtree(self.directory, ignore_errors=True)

    @property
    def env(self):
        return self.prefix.env

    def reg(self, *args) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", "reg", *args], env=self.env, capture_output=True, timeout=120)

    def key_exists(self, key: str) -> bool:
        return self.reg("query", key).returncode == 0

    def windows_folder(self, known: str) -> Path:
        """The Linux path of a folder such as %APPDATA% in this prefix."""
        out = subprocess.run(["wine", "cmd", "/c", "echo", f"%{known}%"], env=self.env,
                             capture_output=True, timeout=120).stdout.decode().strip()
        unix = subprocess.run(["winepath", "-u", out], env=self.env, capture_output=True,
                              timeout=120).stdout.decode().strip()
        return Path(unix)

    def xdotool(self, *args) -> str:
        return subprocess.run(["xdotool", *[str(a) for a in args]], env=self.env, capture_output=True,
                              timeout=30).stdout.decode()

    def screenshot(self, name: str) -> Screenshot:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        self._shots += 1
        path = ARTIFACTS / f"{name}.png"
        subprocess.run(["import", "-window", "root", str(path)], env=self.env, check=True, timeout=60)
        return Screenshot(path)

    def windows_named(self, title: str) -> list:
        return self.xdotool("search", "--name", f"^{title}$").split()

    def wait_until(self, condition, timeout=30.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            result = condition()
            if result:
                return result
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what}")


class LineChild:
    """A child mode of the test executable that answers one line per command."""

    def __init__(self, desktop: UiDesktop, mode: str, args=(), env=None):
        self.process = desktop.prefix.popen(driver_exe(), ["--child", mode, *args], env=env,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL)
        self.lines: "queue.Queue[Optional[str]]" = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode(errors="replace").rstrip("\r\n"))
        self.lines.put(None)

    def next_line(self, timeout=60.0) -> Optional[str]:
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the child gave no answer in time") from None

    def send(self, command: str, timeout=60.0) -> Optional[str]:
        self.process.stdin.write((command + "\n").encode())
        self.process.stdin.flush()
        return self.next_line(timeout)

    def wait(self, timeout=60.0) -> int:
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

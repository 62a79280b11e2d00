"""The progress window of a real install as a person sees it: ulvenor.exe
started from the desktop (standard handles redirected, so no console) installs
a release whose objects arrive slowly, while the tests look at the window,
hover and click its Cancel button, close it, and answer the error box of a
failed install. Screenshots: tests/artifacts/install-*.png."""

from __future__ import annotations

import json
import os
import time

import pytest

from fixtures.ui_desktop import LineChild, UiDesktop, driver_exe, rgb

# One desktop for the module: its tests run on one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("ui_install")

BACKGROUND = rgb("#0D0F12")
TRACK = rgb("#1F2329")
FILL = rgb("#7FBE90")
BUTTON = rgb("#2A2F36")
BUTTON_HOVERED = rgb("#363C45")

CAPTION = "Ulvenor"
WORKERS = 6  # parallel object downloads of an install
RATE = 16_000  # bytes per second and connection
RELEASE_FILES = 4
RELEASE_FILE_SIZE = 512 * 1024


@pytest.fixture(scope="module")
def desktop(ca):
    # The prefix is created below, after the test CA has been trusted.
    if not driver_exe().is_file():
        pytest.skip(f"{driver_exe()} not built")
    made = UiDesktop()
    try:
        yield made
    finally:
        made.close()


def release_files() -> dict:
    files = {"Sample.exe": b"sample program 1.0.0"}
    for i in range(RELEASE_FILES):
        files[f"data/part{i}.bin"] = os.urandom(RELEASE_FILE_SIZE)
    return files


class InstallRun:
    """ulvenor.exe --install as started from the desktop: no console, its
    output going to files."""

    def __init__(self, desktop, exe, root, server, directory):
        self.root = root
        self.stdout_path = directory / "install.out"
        self.stderr_path = directory / "install.err"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = desktop.prefix.popen(
                exe, ["--install", "--no-launch", "--root", desktop.prefix.windows_path(root),
                      "--server", server.base_url], stdout=out, stderr=err)

    def progress(self) -> dict:
        """update-state.json now; each write replaces it whole."""
        try:
            return json.loads((self.root / "update-state.json").read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return {}

    def downloading(self) -> dict:
        state = self.progress()
        return state if state.get("state") == "downloading" and state.get("done", 0) > 0 else {}

    def wait(self, timeout=120.0) -> int:
        return self.process.wait(timeout=timeout)

    def stderr(self) -> str:
        return self.stderr_path.read_bytes().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def install(desktop, ulvenor_exe, publisher, fault_server, tmp_path):
    """Starts an install at the given DPI of a release whose objects drip
    in at RATE bytes a second per connection."""
    runs = []

    def start(dpi=96):
        desktop.use_dpi(dpi)
        files = release_files()
        publisher.release("1.0.0", files, exe="Sample.exe")
        server = fault_server(publisher.tree)
        server.set_fault("objects/*", "slow", rate=RATE)
        run = InstallRun(desktop, ulvenor_exe, tmp_path / "root", server, tmp_path)
        run.release_bytes = sum(len(content) for content in files.values())
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.stop()


def window_on_screen(desktop, name, size):
    """The screenshot and client rectangle of the progress window once it is
    on screen at this size: every pixel of the background colour."""
    def shown():
        shot = desktop.screenshot(name)
        bounds = shot.bounds_of(BACKGROUND)
        if not bounds or (bounds[2] - bounds[0], bounds[3] - bounds[1]) != size:
            return None
        return shot, bounds
    return desktop.wait_until(shown, timeout=60, what=f"the progress window at {size}")


def fill_width(shot, track_left, track_right, track_y) -> int:
    """Pixels from the track's left end to just past its last fill pixel."""
    return max((x + 1 for x in range(track_left, track_right) if shot.pixel(x, track_y) == FILL),
               default=track_left) - track_left


def expected_fill(track_width, state) -> int:
    width = track_width * state["done"] // state["total"]
    return max(width, 6) if width > 0 else 0


def status_crop(shot, left, top):
    # The status text only: the byte counts are drawn right-aligned further on.
    return shot.crop(left + 28, top + 100, left + 250, top + 122)


def test_install_window_shows_the_download_growing_and_the_hovered_button(desktop, install):
    run = install()
    desktop.wait_until(run.downloading, timeout=60, what="the download to start")
    shot, (left, top, right, bottom) = window_on_screen(desktop, "install-96dpi", (440, 220))

    assert any(shot.pixel(x, top + 40) != BACKGROUND for x in range(left + 28, left + 200)), "product name"
    for what, (x0, x1, y0, y1) in {"title": (28, 200, 58, 78), "status": (28, 200, 102, 120),
                                   "byte counts": (300, 412, 102, 120),
                                   "percentage": (28, 80, 144, 160)}.items():
        assert any(shot.pixel(left + x, top + y) != BACKGROUND
                   for x in range(x0, x1) for y in range(y0, y1)), what
    assert shot.pixel(left + 320, top + 180) == BUTTON

    # The fill follows the byte counts the install publishes in update-state.json.
    track_left, track_right, track_y = left + 28, right - 28, top + 133
    track_width = track_right - track_left
    fills = []
    for name in ("install-bytes-early", "install-bytes-later"):
        if fills:
            desktop.wait_until(lambda: run.downloading().get("done", 0) > after["done"] + after["total"] // 10,
                               timeout=60, what="a tenth more of the bytes")
        before = run.downloading()
        shot = desktop.screenshot(name)
        after = run.downloading()
        assert before and after, "still downloading"
        assert before["total"] == after["total"] == run.release_bytes
        fill = fill_width(shot, track_left, track_right, track_y)
        # The file is rewritten at most four times a second: allow a second's worth of bytes.
        allowance = track_width * WORKERS * RATE // after["total"]
        assert expected_fill(track_width, before) - 1 <= fill <= expected_fill(track_width, after) + allowance
        assert shot.pixel(track_right - 2, track_y) == TRACK
        fills.append(fill)
    assert fills[1] > fills[0]

    # The pointer over Cancel lights it up; leaving restores it.
    probe = (left + 320, top + 180)
    desktop.xdotool("mousemove", left + 364, top + 180)
    desktop.wait_until(lambda: desktop.screenshot("install-cancel-hovered").pixel(*probe) == BUTTON_HOVERED,
                       what="the hovered colour")
    desktop.xdotool("mousemove", left + 100, top + 40)
    desktop.wait_until(lambda: desktop.screenshot("install-cancel-left").pixel(*probe) == BUTTON,
                       what="the normal colour")

    assert run.wait() == 0, run.stderr()
    assert json.loads((run.root / "install.json").read_text())["current"] == "1.0.0"
    assert run.progress()["state"] == "up-to-date"
    assert run.stdout_path.read_bytes() == b""
    desktop.wait_until(lambda: desktop.screenshot("install-done").bounds_of(BACKGROUND) is None,
                       what="the window to go")


def cancelling_reference(desktop, size):
    """The window of this build showing the status "Cancelling", drawn by the
    test driver: what the status row of a cancelled install must read."""
    child = LineChild(desktop, "progress_window")
    try:
        for command in ("begin Installing Ulvenor", "status Cancelling", "progress 1 2"):
            child.send(command)
        shot, (left, top, _, _) = window_on_screen(desktop, "install-cancelling-reference", size)
        child.send("finish")
        return status_crop(shot, left, top)
    finally:
        child.kill()


def settled_status(desktop, name, bounds, before):
    """The status row once it differs from `before` and two screenshots in a
    row agree on it: one screenshot may catch a repaint half done. When the
    window goes first, the last changed row seen; None when none was seen."""
    left, top = bounds[0], bounds[1]
    changed = None
    for attempt in range(20):
        shot = desktop.screenshot(f"{name}-{attempt}")
        if shot.bounds_of(BACKGROUND) != bounds:
            return changed
        crop = status_crop(shot, left, top)
        if crop != before and crop == changed:
            return crop
        changed = crop if crop != before else None
    return changed


@pytest.mark.parametrize("how", ["click", "close"])
def test_cancel_from_the_window_stops_the_install_with_code_3(desktop, install, how):
    run = install()
    desktop.wait_until(run.downloading, timeout=60, what="the download to start")
    shot, (left, top, right, bottom) = window_on_screen(desktop, f"install-{how}-before", (440, 220))
    before = status_crop(shot, left, top)

    if how == "click":
        desktop.xdotool("mousemove", left + 364, top + 180, "click", "1")
    else:
        desktop.xdotool("mousemove", left + 100, top + 40, "click", "1")  # activate it
        desktop.xdotool("key", "alt+F4")
    after = settled_status(desktop, f"install-{how}-after", (left, top, right, bottom), before)
    assert after is not None, "the status changes while the window stays, until the install stops"

    assert run.wait() == 3, run.stderr()
    assert run.stdout_path.read_bytes() == b""
    assert run.progress()["state"] == "cancelled"
    assert "current" not in json.loads((run.root / "install.json").read_text())
    desktop.wait_until(lambda: desktop.screenshot(f"install-{how}-ended").bounds_of(BACKGROUND) is None,
                       what="the window to go")
    assert after == cancelling_reference(desktop, (440, 220))


def error_box_on_screen(desktop, name):
    """The screenshot once a window captioned "Ulvenor" shows the error box."""
    desktop.wait_until(lambda: desktop.windows_named(CAPTION), timeout=60, what="the error box")
    time.sleep(1.0)  # let it paint and take the focus
    shot = desktop.screenshot(name)
    assert shot.bounds_of(BACKGROUND) is None, "no progress window beside the box"
    return shot


def differing_bounds(first, second):
    """Left, top, right, bottom (exclusive) of the pixels that differ."""
    xs, ys = [], []
    row_bytes = first.width * 3
    for y in range(first.height):
        a, b = first.pixels[y * row_bytes:(y + 1) * row_bytes], second.pixels[y * row_bytes:(y + 1) * row_bytes]
        if a == b:
            continue
        columns = [x for x in range(first.width) if a[x * 3:x * 3 + 3] != b[x * 3:x * 3 + 3]]
        xs += [columns[0], columns[-1]]
        ys.append(y)
    if not xs:
        return 0, 0, 0, 0
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


@pytest.fixture
def stopped_server(publisher, fault_server):
    publisher.release("1.0.0", {"Sample.exe": b"sample"}, exe="Sample.exe")
    server = fault_server(publisher.tree)
    server.down()
    return server


def test_failed_install_from_the_desktop_shows_the_error_box_until_return(
        desktop, ulvenor_exe, stopped_server, tmp_path):
    desktop.use_dpi(96)
    desktop.xdotool("mousemove", 5, 5)  # the pointer off the box: no button lights up
    server = stopped_server
    run = InstallRun(desktop, ulvenor_exe, tmp_path / "root", server, tmp_path)
    try:
        # The failure is logged once the progress window has closed, before the box opens.
        desktop.wait_until(lambda: "ulvenor: " in run.stderr(), timeout=60, what="the failure")
        box = error_box_on_screen(desktop, "install-error-box")
        assert run.process.poll() is None, "the box waits for the user"
        desktop.xdotool("key", "Return")
        assert run.wait(timeout=60) == 1
    finally:
        run.stop()
    lines = [line for line in run.stderr().splitlines() if line.startswith("ulvenor: ")]
    assert len(lines) == 1, run.stderr()
    message = lines[0][len("ulvenor: "):]
    assert run.progress().get("state") == "error"
    assert run.progress().get("error") == message

    # The same message shown by this build's error display looks the same.
    desktop.wait_until(lambda: not desktop.windows_named(CAPTION), what="the box to go")
    child = LineChild(desktop, "progress_window")
    try:
        child.process.stdin.write(f"error {message}\n".encode())
        child.process.stdin.flush()
        reference = error_box_on_screen(desktop, "install-error-reference")
        desktop.xdotool("key", "Return")
        assert child.next_line() == "ok error"
    finally:
        child.kill()
    # Only the default button's highlight may differ, with the activation of the box.
    left, top, right, bottom = differing_bounds(box, reference)
    assert right - left <= 100 and bottom - top <= 40, (left, top, right, bottom)


def test_failed_install_without_a_display_ends_with_code_1(desktop, ulvenor_exe, stopped_server, tmp_path):
    desktop.use_dpi(96)
    root = tmp_path / "root"
    # Without a display there is no window and no box; the run must still end.
    code, out, err = desktop.prefix.run(
        ulvenor_exe, ["--install", "--no-launch", "--root", desktop.prefix.windows_path(root),
                      "--server", stopped_server.base_url], env={"DISPLAY": ""}, timeout=120)
    assert code == 1, err
    assert err.startswith(b"ulvenor: request for "), err
    assert out == b""
    assert json.loads((root / "update-state.json").read_text())["state"] == "error"


def test_install_window_at_144_dpi_scales_client_and_button(desktop, install):
    run = install(dpi=144)
    desktop.wait_until(run.downloading, timeout=60, what="the download to start")
    shot, (left, top, right, bottom) = window_on_screen(desktop, "install-144dpi", (660, 330))

    mid_y = top + 270
    assert [shot.pixel(left + x, mid_y) for x in (473, 474, 617, 618)] == [BACKGROUND, BUTTON, BUTTON, BACKGROUND]
    assert [shot.pixel(left + 500, top + y) for y in (245, 246, 293, 294)] == [BACKGROUND, BUTTON, BUTTON, BACKGROUND]
    # Track 42..618 at rows 195..204, filled as far as the bytes have come.
    state = run.downloading()
    assert state, "still downloading"
    fill = fill_width(shot, left + 42, right - 42, top + 199)
    assert 0 < fill < 576
    assert shot.pixel(right - 44, top + 199) == TRACK

    desktop.xdotool("mousemove", left + 546, top + 270, "click", "1")
    assert run.wait() == 3, run.stderr()
    assert state["total"] == run.release_bytes

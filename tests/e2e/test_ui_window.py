"""The progress window as a person sees it: geometry, colours, the progress
bar following the reported bytes, the Cancel button's hover and click, and the
window's close button, at 96 and at 144 DPI. Screenshots: tests/artifacts/."""

from __future__ import annotations

import pytest

from fixtures.ui_desktop import LineChild, UiDesktop, rgb, driver_exe

# One desktop for the module: its tests run on one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("ui_window")

BACKGROUND = rgb("#0D0F12")
TEXT = rgb("#F0EEE7")
TRACK = rgb("#1F2329")
FILL = rgb("#7FBE90")
BUTTON = rgb("#2A2F36")
BUTTON_HOVERED = rgb("#363C45")


@pytest.fixture(scope="module")
def desktop():
    if not driver_exe().is_file():
        pytest.skip(f"{driver_exe()} not built")
    made = UiDesktop()
    try:
        yield made
    finally:
        made.close()


@pytest.fixture
def window(desktop):
    children = []

    def start(dpi=96, title="Installing Ulvenor", status="Downloading update", done=12_000_000,
              total=36_000_000):
        desktop.use_dpi(dpi)
        child = LineChild(desktop, "progress_window")
        children.append(child)
        assert child.send(f"begin {title}") == "ok begin"
        assert child.send(f"status {status}") == "ok status"
        assert child.send(f"progress {done} {total}") == "ok progress"
        child.progress = (done, total)
        return child

    yield start
    for child in children:
        if child.process.poll() is None:
            child.send("quit")
            child.wait()
        child.kill()


CLIENT_96 = (440, 220)


def client_rect(desktop, name, size=None, progress=None):
    """The window's client area: every pixel of the background colour. With a
    size, waits until the area has it: the window of an earlier test can take
    a moment to disappear from a display without a window manager. With
    progress (done, total), also waits until the bar shows it: the window
    paints on its own thread, so a screenshot taken right after the driver's
    answer can still show an earlier state, such as the sliding bar of
    "Preparing"."""
    def painted():
        shot = desktop.screenshot(name)
        bounds = shot.bounds_of(BACKGROUND)
        if not bounds or bounds[2] - bounds[0] <= 100:
            return None
        if size and (bounds[2] - bounds[0], bounds[3] - bounds[1]) != size:
            return None
        if progress and not shows_progress(shot, bounds, *progress):
            return None
        return shot, bounds
    what = "the progress window" + (f" at {size}" if size else "") + (f" showing {progress}" if progress else "")
    return desktop.wait_until(painted, what=what)


def shows_progress(shot, bounds, done, total):
    """Whether the bar holds the fill of done out of total, from the track's
    left end, at the scale the client area's width gives."""
    left, top, right, _ = bounds
    scale = (right - left) / CLIENT_96[0]
    track_left, track_right = left + scaled(28, scale), right - scaled(28, scale)
    track_y = top + (scaled(130, scale) + scaled(136, scale)) // 2  # the middle row reaches the rounded end
    expected = track_left + int((track_right - track_left) * done / total)
    return fill_end(shot, track_left, track_y, track_right) == expected


def scaled(units, scale):
    return int(units * scale + 0.5)


def fill_end(shot, left, track_y, right):
    """x just past the last fill pixel on the track's middle row."""
    return max((x + 1 for x in range(left, right) if shot.pixel(x, track_y) == FILL), default=left)


def test_window_at_96_dpi_shows_texts_bar_and_button(desktop, window):
    child = window()
    shot, (left, top, right, bottom) = client_rect(desktop, "progress-96dpi", size=CLIENT_96,
                                                   progress=child.progress)
    assert (right - left, bottom - top) == (440, 220)
    # Product name and status are drawn in the text colour; the title in the muted one.
    name_row = [shot.pixel(x, top + 40) for x in range(left + 28, left + 200)]
    assert any(p != BACKGROUND for p in name_row)
    assert any(shot.pixel(x, y) != BACKGROUND for x in range(left + 28, left + 200)
               for y in range(top + 58, top + 78)), "title"
    assert any(shot.pixel(x, y) != BACKGROUND for x in range(left + 28, left + 200)
               for y in range(top + 102, top + 120)), "status"
    assert any(shot.pixel(x, y) != BACKGROUND for x in range(right - 140, right - 28)
               for y in range(top + 102, top + 120)), "byte counts"
    assert any(shot.pixel(x, y) != BACKGROUND for x in range(left + 28, left + 80)
               for y in range(top + 144, top + 160)), "percentage"
    # Track 28..412 at rows 130..136; a third done fills 128 pixels.
    track_y = top + 133
    assert shot.pixel(right - 40, track_y) == TRACK
    assert fill_end(shot, left + 28, track_y, right - 28) == left + 28 + 128
    # Cancel button 316..412 × 164..196.
    assert shot.pixel(left + 320, top + 180) == BUTTON
    assert shot.pixel(left + 315, top + 180) == BACKGROUND
    assert shot.pixel(left + 364, top + 163) == BACKGROUND


def test_fill_follows_progress_and_unknown_total_slides(desktop, window):
    child = window()
    shot, (left, top, right, bottom) = client_rect(desktop, "progress-third", size=CLIENT_96,
                                                   progress=child.progress)
    track_y = top + 133
    assert child.send("progress 27000000 36000000") == "ok progress"
    shot = desktop.wait_until(
        lambda: (s := desktop.screenshot("progress-three-quarters")) and
        fill_end(s, left + 28, track_y, right - 28) == left + 28 + 288 and s, what="a 75% fill")
    assert shot.pixel(right - 40, track_y) == TRACK

    assert child.send("progress 0 0") == "ok progress"
    first = desktop.screenshot("progress-unknown-total")
    segments = {first.crop(left + 28, track_y, right - 28, track_y + 1)}
    for _ in range(5):
        segments.add(desktop.screenshot("progress-unknown-total-later")
                     .crop(left + 28, track_y, right - 28, track_y + 1))
    assert len(segments) > 1, "the segment moves"
    assert all(first.pixel(x, y) == BACKGROUND for x in range(left + 28, right - 28)
               for y in range(top + 142, top + 162)), "no percentage without a total"
    assert all(first.pixel(x, y) == BACKGROUND for x in range(right - 140, right - 28)
               for y in range(top + 100, top + 122)), "no byte counts without a total"


def test_cancel_button_hover_and_click(desktop, window):
    child = window()
    shot, (left, top, right, bottom) = client_rect(desktop, "cancel-before", size=CLIENT_96,
                                                   progress=child.progress)
    probe = (left + 320, top + 180)
    assert shot.pixel(*probe) == BUTTON
    desktop.xdotool("mousemove", left + 364, top + 180)
    hovered = desktop.wait_until(
        lambda: (s := desktop.screenshot("cancel-hovered")).pixel(*probe) == BUTTON_HOVERED and s,
        what="the hovered colour")
    desktop.xdotool("mousemove", left + 100, top + 40)
    desktop.wait_until(lambda: desktop.screenshot("cancel-left").pixel(*probe) == BUTTON,
                       what="the normal colour after leaving")
    assert child.send("cancelled") == "cancelled no"

    status_row = (left + 28, top + 100, left + 250, top + 122)
    before = hovered.crop(*status_row)
    desktop.xdotool("mousemove", left + 364, top + 180, "click", "1")
    desktop.wait_until(lambda: child.send("cancelled") == "cancelled yes", what="isCancelled")
    after = desktop.screenshot("cancel-clicked")
    assert after.crop(*status_row) != before

    # The status row now reads exactly as a window whose status is "Cancelling".
    reference = window(status="Cancelling")
    assert child.send("finish") == "ok finish"
    desktop.wait_until(lambda: (s := desktop.screenshot("cancel-reference")).bounds_of(BACKGROUND), what="reference")
    ref_shot, (r_left, r_top, _, _) = client_rect(desktop, "cancel-reference", size=CLIENT_96,
                                                  progress=reference.progress)
    assert ref_shot.crop(r_left + 28, r_top + 100, r_left + 250, r_top + 122) == after.crop(*status_row)
    assert reference.send("cancelled") == "cancelled no"


def test_closing_the_window_cancels_and_keeps_it_open(desktop, window):
    child = window()
    shot, (left, top, right, bottom) = client_rect(desktop, "close-before", size=CLIENT_96,
                                                   progress=child.progress)
    desktop.xdotool("mousemove", left + 100, top + 40, "click", "1")  # activate it
    desktop.xdotool("key", "alt+F4")
    desktop.wait_until(lambda: child.send("cancelled") == "cancelled yes", what="isCancelled after closing")
    still, bounds = client_rect(desktop, "close-after", size=CLIENT_96)
    assert bounds == (left, top, right, bottom), "the window stays until the operation ends"
    assert child.send("finish") == "ok finish"
    desktop.wait_until(lambda: desktop.screenshot("close-finished").bounds_of(BACKGROUND) is None,
                       what="the window to go")


def test_window_at_144_dpi_scales_client_and_button(desktop, window):
    child = window(dpi=144)
    shot, (left, top, right, bottom) = client_rect(desktop, "progress-144dpi", size=(660, 330),
                                                   progress=child.progress)
    assert (right - left, bottom - top) == (660, 330)
    mid_y = top + 270
    assert shot.pixel(left + 474, mid_y) == BUTTON
    assert shot.pixel(left + 473, mid_y) == BACKGROUND
    assert shot.pixel(left + 617, mid_y) == BUTTON
    assert shot.pixel(left + 618, mid_y) == BACKGROUND
    assert shot.pixel(left + 500, top + 246) == BUTTON
    assert shot.pixel(left + 500, top + 245) == BACKGROUND
    assert shot.pixel(left + 500, top + 293) == BUTTON
    assert shot.pixel(left + 500, top + 294) == BACKGROUND
    # Track 42..618 at rows 195..204: a third is 192 pixels.
    assert fill_end(shot, left + 42, top + 199, right - 42) == left + 42 + 192


def test_without_a_display_every_call_returns(desktop):
    desktop.use_dpi(96)
    env = {"DISPLAY": ""}
    child = LineChild(desktop, "progress_window", env=env)
    try:
        for command, answer in [("begin Installing Ulvenor", "ok begin"), ("progress 1 2", "ok progress"),
                                ("cancelled", "cancelled no"), ("confirm Continue?", "confirm no"),
                                ("error something failed", "ok error"), ("status again", "ok status"),
                                ("finish", "ok finish"), ("quit", "ended")]:
            assert child.send(command, timeout=60) == answer
        assert child.wait() == 0
    finally:
        child.kill()

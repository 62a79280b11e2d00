"""The troubleshooter driven from the keyboard: the task dialog with its two
command links, the confirmation, the wait for a running application, and what
each path removes. Screenshots: tests/artifacts/troubleshooter-*.png."""

from __future__ import annotations

import time

import pytest

from fixtures.ui_desktop import LineChild, UiDesktop, driver_exe

# One desktop for the module: its tests run on one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("ui_troubleshooter")

CAPTION = "Ulvenor Troubleshooter"
SETTINGS_KEY = r"HKCU\Software\Brisko\Ulvenor"
WINDOW_KEY = SETTINGS_KEY + r"\window"


@pytest.fixture(scope="module")
def desktop():
    if not driver_exe().is_file():
        pytest.skip(f"{driver_exe()} not built")
    made = UiDesktop()
    try:
        made.use_dpi(96)
        made.roaming = made.windows_folder("APPDATA")
        made.local = made.windows_folder("LOCALAPPDATA")
        yield made
    finally:
        made.close()


class AppData:
    """The application's settings key, window key and data folders, plus a
    neighbour of the data folders that must survive."""

    def __init__(self, desktop):
        self.desktop = desktop
        desktop.reg("add", SETTINGS_KEY, "/v", "theme", "/d", "dark", "/f")
        desktop.reg("add", WINDOW_KEY, "/v", "x", "/t", "REG_DWORD", "/d", "40", "/f")
        self.folders = [desktop.roaming / "Brisko" / "Ulvenor", desktop.local / "Brisko" / "Ulvenor"]
        for folder in self.folders:
            (folder / "library").mkdir(parents=True, exist_ok=True)
            (folder / "library" / "downloads.db").write_bytes(b"data")
        self.neighbour = desktop.roaming / "Brisko" / "Other" / "keep.txt"
        self.neighbour.parent.mkdir(parents=True, exist_ok=True)
        self.neighbour.write_text("keep")

    def state(self):
        return {"settings": self.desktop.key_exists(SETTINGS_KEY),
                "window": self.desktop.key_exists(WINDOW_KEY),
                "roaming": self.folders[0].exists(), "local": self.folders[1].exists(),
                "neighbour": self.neighbour.exists()}


UNTOUCHED = {"settings": True, "window": True, "roaming": True, "local": True, "neighbour": True}


@pytest.fixture
def app_data(desktop):
    return AppData(desktop)


class Troubleshooter:
    def __init__(self, desktop, *args):
        self.desktop = desktop
        self.child = LineChild(desktop, "troubleshooter", [str(a) for a in args])
        self.seen = set()
        self.next_window("the task dialog")

    def next_window(self, what):
        """Waits for a troubleshooter window that was not there before."""
        def fresh():
            ids = set(self.desktop.windows_named(CAPTION)) - self.seen
            return ids or None
        ids = self.desktop.wait_until(fresh, what=what)
        self.seen |= ids
        time.sleep(1.0)  # let it paint and take the focus

    def keys(self, *names):
        for name in names:
            self.desktop.xdotool("key", name)
            time.sleep(0.3)

    def shot(self, name):
        return self.desktop.screenshot(f"troubleshooter-{name}")

    def ended(self, timeout=30.0):
        assert self.child.next_line(timeout) == "ended"
        assert self.child.wait() == 0

    def close(self):
        self.child.kill()


@pytest.fixture
def troubleshooter(desktop):
    opened = []

    def start(*args):
        made = Troubleshooter(desktop, *args)
        opened.append(made)
        return made

    yield start
    for made in opened:
        made.close()


def test_escape_and_close_do_nothing(desktop, app_data, troubleshooter):
    dialog = troubleshooter(0, "crash")
    dialog.shot("after-crash")
    dialog.keys("Escape")
    time.sleep(1.0)
    assert app_data.state() == UNTOUCHED
    if dialog.child.process.poll() is None:
        dialog.keys("Tab", "Tab", "Return")  # to the Close button
    dialog.ended()
    assert app_data.state() == UNTOUCHED


def test_fix_missing_window_removes_only_the_window_key(desktop, app_data, troubleshooter):
    dialog = troubleshooter(0)
    dialog.shot("dialog")
    dialog.keys("Return")  # the first command link has the focus
    dialog.next_window("the completion message")
    dialog.shot("fix-complete")
    dialog.keys("Return")
    dialog.ended()
    assert app_data.state() == dict(UNTOUCHED, window=False)


def test_fix_missing_window_without_a_window_key_still_completes(desktop, app_data, troubleshooter):
    desktop.reg("delete", WINDOW_KEY, "/f")
    dialog = troubleshooter(0)
    dialog.keys("Return")
    dialog.next_window("the completion message")
    dialog.keys("Return")
    dialog.ended()
    assert app_data.state() == dict(UNTOUCHED, window=False)


def test_clear_app_data_answered_no_changes_nothing(desktop, app_data, troubleshooter):
    dialog = troubleshooter(0)
    dialog.keys("Tab", "Return")
    dialog.next_window("the confirmation")
    dialog.shot("clear-confirm")
    dialog.keys("Return")  # No is the default
    dialog.ended()
    assert app_data.state() == UNTOUCHED


def test_clear_app_data_answered_yes_removes_settings_and_both_folders(desktop, app_data, troubleshooter):
    dialog = troubleshooter(0)
    dialog.keys("Tab", "Return")
    dialog.next_window("the confirmation")
    dialog.keys("y")
    dialog.next_window("the completion message")
    dialog.shot("clear-complete")
    dialog.keys("Return")
    dialog.ended()
    assert app_data.state() == {"settings": False, "window": False, "roaming": False, "local": False,
                                "neighbour": True}


def test_a_running_application_is_waited_for_and_then_reported(desktop, app_data, troubleshooter):
    application = LineChild(desktop, "keep_running")
    try:
        pid = int(application.next_line())
        dialog = troubleshooter(pid)
        dialog.keys("Return")
        dialog.next_window("the request to quit")
        dialog.shot("quit-request")
        started = time.monotonic()
        dialog.keys("Return")  # OK
        dialog.next_window("the still-running message")
        waited = time.monotonic() - started
        dialog.shot("still-running")
        dialog.keys("Return")
        dialog.ended()
        print(f"still-running message after {waited:.1f} s")
        assert application.process.poll() is None
        assert app_data.state() == UNTOUCHED
    finally:
        application.kill()


def test_an_application_that_already_quit_needs_no_wait(desktop, app_data, troubleshooter):
    application = LineChild(desktop, "keep_running")
    pid = int(application.next_line())
    application.kill()
    dialog = troubleshooter(pid)
    dialog.keys("Return")
    dialog.next_window("the request to quit")
    dialog.keys("Return")  # OK
    dialog.next_window("the completion message")
    dialog.shot("quit-then-complete")
    dialog.keys("Return")
    dialog.ended()
    assert app_data.state() == dict(UNTOUCHED, window=False)

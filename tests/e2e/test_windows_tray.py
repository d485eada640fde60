"""The Windows tray application as a user meets it, under wine64 on a real X server (scripts/with-xvfb)
with a real X tray host (trayer): wine's explorer docks the program's notification icon into
the tray host, and xdotool clicks on that docked window arrive as the icon's clicks. The
program's test build reports what its user interface does as "ui-test <what> <json>" lines
on standard error (as the Linux shell's does); the tests read those, and check on the X server
that the windows they name are really there. Screenshots go to VALDRY_ARTIFACTS_DIR.

Under wine the icon's rectangle is unknown to the program (Shell_NotifyIconGetRect fails), so
it places the main window next to the pointer instead."""

import os
import socket
import subprocess
import time

import pytest

from cloud import Cloud, msg
from windows_peers import (EXE, START_TIMEOUT, WINE_RUN, WindowsAgent, peerless_env, wine_run,
                           windows_env)
from xdesktop import (ARTIFACTS, UiReports, escape_and_focus_loss_hide_the_main_window,
                      screen_size, screenshot, start_tray_host, stop_tray_host, viewable,
                      window_tree, windows_named, xdotool)

OFFSET = 5  # between the pointer (a 1×1 rectangle where the icon was clicked) and the window
MAIN_SIZE = (420, 480)  # the main window at 96 DPI
LOGS_TITLE = "Valdry \u00b7 Logs"
ELLIPSIS, DASH = "\u2026", "\u2014"
# The Windows shell's "TaskbarCreated" broadcast, sent by a test program (wine never sends it).
TASKBAR_CREATED = os.environ.get("VALDRY_TASKBAR_CREATED", "")
MENU_TAIL = [("", False), ("Open window", True), ("Open logs", True), ("", False), ("Quit", True)]

pytestmark = [
    pytest.mark.skipif(not EXE.exists(), reason="no Windows build (make windows)"),
    pytest.mark.skipif(not os.environ.get("DISPLAY"),
                       reason="needs an X display (ctest runs this under scripts/with-xvfb)"),
]


@pytest.fixture(scope="module")
def wineprefix(tmp_path_factory):
    """One prefix for the file, its server and explorer started on the display and detached
    from the programs' pipes (explorer would otherwise inherit the first program's output and
    hold it open).

    The display has no window manager, so wine is told to manage the windows itself: by
    default it leaves the windows it thinks a window manager handles (every window it
    activates) to that manager, and without one they never get the keyboard focus, so that
    neither keys nor a focus change would reach the program."""
    prefix = tmp_path_factory.mktemp("wineprefix")
    wine_run("--start", prefix=prefix, display=True, check=True, timeout=300)
    wine_run("reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f",
             prefix=prefix, display=True, check=True, timeout=60, stdout=subprocess.DEVNULL,
             stderr=subprocess.DEVNULL)
    yield prefix
    wine_run("--stop", prefix=prefix, check=False, timeout=60)


@pytest.fixture(scope="module")
def shared_cloud(tmp_path_factory, pki):
    """One broker and HTTPS stand-in for the file: each agent registers as a device of its own."""
    with Cloud(tmp_path_factory.mktemp("cloud"), pki) as cloud:
        yield cloud


@pytest.fixture(scope="module")
def tray_host():
    proc = start_tray_host()
    yield proc
    stop_tray_host(proc)


def docked_icons():
    """wine's explorer windows inside the tray host's panel that are on screen: the docked
    icons."""
    tree = window_tree()
    panels = {w["id"] for w in tree if w["name"] == "panel" and w["class"] == "trayer"}
    return [w for w in tree
            if w["class"] == "explorer.exe" and panels.intersection(w["ancestors"])
            and viewable(w["id"])]


def program_windows(size=None, not_size=None):
    """The program's X windows on screen, of `size` (w, h) or of any size but `not_size`."""
    def wanted(w):
        found = (w["geometry"]["w"], w["geometry"]["h"])
        return found == size if size else found != not_size
    return [w for w in window_tree()
            if w["class"] == EXE.name and wanted(w) and viewable(w["id"])]


def inside(inner, outer):
    return (outer["x"] <= inner["x"] and inner["x"] + inner["w"] <= outer["x"] + outer["w"] and
            outer["y"] <= inner["y"] and inner["y"] + inner["h"] <= outer["y"] + outer["h"])


def wait_for(what, probe, timeout=30.0):
    """Polls `probe` until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(0.1)


class TrayApp(UiReports):
    """One copy of valdry.exe on the display."""

    # A click on the icon within 400 ms after the main window lost the focus counts as the
    # click that took it, and does not show the window again: the icon is clicked at a user's
    # pace, no two clicks within this many seconds.
    CLICK_PACE = 0.5
    _last_click = 0.0

    def icon(self, timeout=30.0):
        """The docked icon's rectangle, once wine has docked exactly one."""
        def one():
            icons = docked_icons()
            return icons[0]["geometry"] if len(icons) == 1 else None
        return wait_for("one docked icon", one, timeout)

    def click_icon(self, button=1):
        """Clicks the middle of the docked icon; returns where the pointer is."""
        g = self.icon()
        x, y = g["x"] + g["w"] // 2, g["y"] + g["h"] // 2
        time.sleep(max(0.0, self._last_click + self.CLICK_PACE - time.monotonic()))
        xdotool("mousemove", x, y, "click", button)
        self._last_click = time.monotonic()
        return x, y

    def open_menu(self):
        start = self.mark()
        self.click_icon(3)
        return self.report("menu", start=start, where=lambda m: m["visible"])[1]

    def choose_from_menu(self, label):
        """Opens the menu with a secondary click on the icon and clicks the item `label`."""
        item = next(i for i in self.open_menu()["items"] if i["label"] == label)
        click_middle(item["geometry"])

    def status(self, start=0, where=lambda view: True):
        return self.report("status-view", start=start, where=where)[1]

    def logs(self, start=0, where=lambda view: True):
        return self.report("logs-view", start=start, where=where)[1]


def click_middle(g):
    xdotool("mousemove", g["x"] + g["w"] // 2, g["y"] + g["h"] // 2, "click", 1)


def pixels_of(colour, picture, g):
    """How many pixels of the screenshot `picture` (a name given to screenshot()) inside the
    rectangle `g` are exactly `colour` ("#rrggbb")."""
    crop = subprocess.run(["convert", str(ARTIFACTS / f"{picture}.png"), "-crop",
                           f"{g['w']}x{g['h']}+{g['x']}+{g['y']}", "+repage", "txt:-"],
                          check=True, capture_output=True, text=True).stdout
    return sum(1 for line in crop.splitlines() if f" #{colour[1:].upper()}" in line.upper())


def counts(logs_view):
    """The logs counter's (shown, all)."""
    shown, all_rows = logs_view["counter"].split("/")
    return int(shown), int(all_rows)


def menu_items(menu):
    return [(i["label"], i["enabled"]) for i in menu["items"]]


def tray_env(tmp_path, cloud=None):
    """The program with its display and its user-interface reports; with `cloud`, registered
    there, else with every peer at a closed port (enough for the user interface alone)."""
    if cloud is not None:
        env = windows_env(cloud, tmp_path / "data")
    else:
        env = peerless_env(tmp_path)
    env.pop("VALDRY_HEADLESS", None)
    env.update({"DISPLAY": os.environ["DISPLAY"], "VALDRY_TEST_UI_EVENTS": "1"})
    return env


@pytest.fixture
def tray_apps(wineprefix):
    """Starts copies of the program in the file's prefix; kills whatever is left at the end and
    waits until wine has dropped their icons, so that the next test finds only its own."""
    started = []

    def start(env):
        agent = WindowsAgent({**env, "WINEPREFIX": str(wineprefix)}, binary=WINE_RUN,
                             args=["--display", str(EXE)])
        started.append(agent)
        return TrayApp(agent)

    yield start
    for agent in started:
        agent.kill()
    wait_for("no docked icon left", lambda: not docked_icons() or None, timeout=15)


# First in this file: no tray host runs yet.
def test_the_icon_docks_when_the_tray_host_starts_later_and_quit_removes_it(tmp_path, tray_apps):
    app = tray_apps(tray_env(tmp_path))
    app.report("tray", where=lambda t: t["added"], timeout=START_TIMEOUT)
    assert not docked_icons()
    tray = start_tray_host()
    try:
        app.icon()  # docked by the tray host that started after the program
        assert app.agent.proc.poll() is None

        # "Quit" from the menu: status 0, the icon removed by the program and gone from the tray.
        start = app.mark()
        app.choose_from_menu("Quit")
        assert app.agent.proc.wait(timeout=30) == 0
        app.report("tray", start=start, where=lambda t: not t["added"], timeout=5)
        wait_for("the icon gone from the tray host", lambda: not docked_icons() or None, 10)
    finally:
        stop_tray_host(tray)


@pytest.mark.skipif(not os.path.exists(TASKBAR_CREATED),
                    reason="no taskbar_created program (VALDRY_TASKBAR_CREATED)")
def test_after_the_taskbar_restarts_the_icon_is_there_once_and_answers(tmp_path, tray_host,
                                                                      tray_apps, wineprefix):
    # On Windows the shell broadcasts "TaskbarCreated" when its taskbar restarts (the icons are
    # gone then) and also when the screen's scaling changes (they are still there): either way
    # the program's icon must be there afterwards, once.
    app = tray_apps(tray_env(tmp_path))
    app.report("tray", where=lambda t: t["added"], timeout=START_TIMEOUT)
    app.icon()
    start = app.mark()
    wine_run(TASKBAR_CREATED, prefix=wineprefix, display=True, check=True, timeout=60)
    app.report("tray", start, where=lambda t: t["added"])
    app.icon()  # exactly one
    start = app.mark()
    app.click_icon()
    app.main_window(True, start)


def test_menu_and_main_window_follow_the_claim(tmp_path, tray_host, tray_apps, shared_cloud):
    cloud = shared_cloud
    registered = len(cloud.issued)  # the index of this agent's registration, once it is made
    app = tray_apps(tray_env(tmp_path, cloud))
    # The menu as created, before anything is known.
    _, first = app.report("menu", timeout=START_TIMEOUT)
    assert not first["visible"]
    assert menu_items(first) == [(f"Status: starting{ELLIPSIS}", False),
                                 (f"Short code: {DASH}", False), *MENU_TAIL]
    app.icon()
    screenshot("windows-tray")

    app.agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
    device_id = cloud.issued[registered]["id"]
    cloud.wait_subscribed(device_id)
    app.menu_labels(where=lambda labels: labels[:2] == ["Status: connected", f"Short code: {DASH}"])

    start = app.mark()
    app.click_icon()
    app.main_window(True, start)
    view = app.status(where=lambda v: v["badge"] == "connected")
    assert (view["claim_code"], view["claimed_by"]) == (None, None)
    assert view["system"][0] == f"{socket.gethostname()} \u00b7 Windows"

    start = app.mark()
    cloud.send(device_id, "main.short_code", {"short_code": "AB12CD"})
    app.menu_labels(start, where=lambda labels: labels[:2] == ["Status: connected",
                                                               "Short code: AB12CD"])
    app.status(start, where=lambda v: v["claim_code"] == "AB12CD")
    time.sleep(0.5)  # let the window paint before the picture; nothing is asserted on time
    screenshot("windows-main-window")

    # The user's name is shown as text, markup and all.
    start = app.mark()
    cloud.send(device_id, "main.claimed", {"user": {"first_name": "Ada",
                                                     "last_name": "<b>Lovelace</b>"}})
    _, menu = app.report("menu", start,
                         where=lambda m: m["items"][1]["label"].startswith("Claimed"))
    assert menu_items(menu) == [("Status: connected", False),
                                ("Claimed by: Ada <b>Lovelace</b>", False), *MENU_TAIL]
    view = app.status(start, where=lambda v: v["claimed_by"] is not None)
    assert (view["badge"], view["claimed_by"], view["claim_code"]) == \
        ("connected", "Ada <b>Lovelace</b>", None)

    # The menu on screen: the same items, each where the menu's window is; closed by Escape
    # and by a click elsewhere.
    menu = app.open_menu()
    assert menu_items(menu) == [("Status: connected", False),
                                ("Claimed by: Ada <b>Lovelace</b>", False), *MENU_TAIL]
    [frame] = wait_for("the menu on screen", lambda: program_windows(not_size=MAIN_SIZE), 10)
    for item in menu["items"]:
        assert inside(item["geometry"], frame["geometry"]), (item, frame)
    screenshot("windows-menu")
    start = app.mark()
    xdotool("key", "Escape")
    app.report("menu", start, where=lambda m: not m["visible"])

    app.open_menu()
    start = app.mark()
    width, height = screen_size()
    xdotool("mousemove", width // 4, height // 2, "click", 1)
    app.report("menu", start, where=lambda m: not m["visible"])

    # "Open window" shows the main window, hidden by now (the click elsewhere took the focus
    # from it, if the menu had not hidden it already), where it was, without the focus.
    placed = [r["geometry"] for r in app.reports("main-window") if r["visible"]][-1]
    assert not app.reports("main-window")[-1]["visible"], "the main window is still shown"
    start = app.mark()
    app.choose_from_menu("Open window")
    shown = app.main_window(True, start)
    assert shown["geometry"] == placed
    assert shown["focused"] is False

    # The fullest state on Windows: a claimer and a new claim code at once. The view is
    # taller than the window: it scrolls, and scrolled down it shows "View logs" whole.
    start = app.mark()
    cloud.send(device_id, "main.short_code", {"short_code": "EF34GH"})
    view = app.status(start, where=lambda v: v["claim_code"] == "EF34GH")
    assert view["claimed_by"] == "Ada <b>Lovelace</b>"
    layout = view["layout"]
    assert layout["scroll_range"] > 0 and layout["scroll"] == 0, layout
    window = shown["geometry"]
    assert view["button"]["y"] + view["button"]["h"] > window["y"] + window["h"], view
    time.sleep(0.5)  # let the window paint before the picture; nothing is asserted on time
    screenshot("windows-main-window-fullest")
    # A click into the window gives it the focus (and so the wheel), then the wheel scrolls.
    xdotool("mousemove", window["x"] + window["w"] // 2, window["y"] + 30, "click", 1)
    start = app.mark()
    xdotool("click", "--repeat", "4", "--delay", "100", "5")
    view = app.status(start, where=lambda v: v["layout"]["scroll"] == v["layout"]["scroll_range"])
    assert inside(view["button"], window), (view["button"], window)
    time.sleep(0.5)  # let the window paint before the picture; nothing is asserted on time
    screenshot("windows-main-window-fullest-scrolled")
    start = app.mark()
    click_middle(view["button"])
    app.report("logs-window", start, where=lambda w: w["created"])


def test_the_icon_toggles_the_main_window_next_to_it_and_escape_or_focus_loss_hide_it(
        tmp_path, tray_host, tray_apps):
    app = tray_apps(tray_env(tmp_path))
    app.icon(timeout=START_TIMEOUT)
    app.report("menu", timeout=START_TIMEOUT)
    # Hidden at start.
    assert not app.reports("main-window")
    assert not program_windows(MAIN_SIZE)

    start = app.mark()
    x, y = app.click_icon()
    shown = app.main_window(True, start)["geometry"]
    width, height = screen_size()
    assert (shown["w"], shown["h"]) == MAIN_SIZE
    # Below the pointer (the tray is in the upper half), overlapping it horizontally, inside
    # the screen.
    assert shown["y"] == y + 1 + OFFSET
    assert shown["x"] <= x < shown["x"] + shown["w"]
    assert 0 <= shown["x"] and shown["x"] + shown["w"] <= width
    assert shown["y"] + shown["h"] <= height
    # And on the X server where it says.
    [window] = wait_for("the main window on screen", lambda: program_windows(MAIN_SIZE), 10)
    assert window["geometry"] == shown

    start = app.mark()
    app.click_icon()
    app.main_window(False, start)
    wait_for("the main window off screen", lambda: not program_windows(MAIN_SIZE) or None, 10)

    escape_and_focus_loss_hide_the_main_window(app)


def test_open_logs_twice_gives_one_window_that_fills_filters_and_clears(tmp_path, tray_host,
                                                                       tray_apps, shared_cloud):
    cloud = shared_cloud
    registered = len(cloud.issued)  # the index of this agent's registration, once it is made
    app = tray_apps(tray_env(tmp_path, cloud))
    app.agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
    device_id = cloud.issued[registered]["id"]
    cloud.wait_subscribed(device_id)

    start = app.mark()
    app.choose_from_menu("Open logs")
    _, created = app.report("logs-window", start, where=lambda w: w["created"])
    # The empty filter shows its placeholder in the page's colour, #9ca3af.
    view = app.logs(start)
    time.sleep(0.5)  # let the window paint before the picture; nothing is asserted on time
    screenshot("windows-logs-window-new")
    assert pixels_of("#9ca3af", "windows-logs-window-new", view["controls"]["filter"]) > 0
    # A 900×600 client area (as the Linux logs window) inside wine's frame.
    outer = created["geometry"]
    assert 900 < outer["w"] <= 900 + 2 * 8 and 600 < outer["h"] <= 600 + 2 * 8 + 32, outer
    logs = wait_for("the logs window on screen", lambda: windows_named(LOGS_TITLE), 10)
    assert len(logs) == 1
    [window] = [w for w in window_tree() if int(w["id"], 16) == int(logs[0])]
    assert window["geometry"] == outer
    view = app.logs(start, where=lambda v: v["rows"] > 0)

    start = app.mark()
    app.choose_from_menu("Open logs")
    app.report("logs-window", start, where=lambda w: not w["created"])
    assert windows_named(LOGS_TITLE) == logs
    assert sum(1 for w in app.reports("logs-window") if w["created"]) == 1

    # The list fills live: the action's lines, down to its last. The line that carries the
    # long message wraps at any character instead of being cut.
    start = app.mark()
    cloud.send(device_id, "Notify", {"from": "the logs test " + "with a long sender name " * 12 +
                                     "x" * 150})
    view = app.logs(start, where=lambda v: (v["last"] or {}).get("message") == "action ok")
    assert counts(view) == (view["rows"], view["rows"]) and view["empty"] == ""
    assert view["most_lines"] >= 3, view
    time.sleep(0.5)  # let the window paint before the picture; nothing is asserted on time
    screenshot("windows-logs-window")

    # The filter, as typed, narrows the list; case does not matter.
    controls = view["controls"]
    click_middle(controls["filter"])
    start = app.mark()
    xdotool("type", "--delay", "50", "NOTIFY")
    view = app.logs(start, where=lambda v: v["filter"] == "NOTIFY")
    shown, total = counts(view)
    assert 0 < view["rows"] == shown < total, view
    assert "notify" in (view["last"]["message"] + str(view["last"]["attrs"])).lower()

    start = app.mark()
    xdotool("type", "--delay", "50", "zzz")
    view = app.logs(start, where=lambda v: v["filter"] == "NOTIFYzzz")
    assert (view["rows"], counts(view)[0], view["empty"]) == (0, 0, "No matches.")
    assert counts(view)[1] >= total

    start = app.mark()
    xdotool("key", "--delay", "50", "--repeat", len("NOTIFYzzz"), "BackSpace")
    view = app.logs(start, where=lambda v: v["filter"] == "")
    assert counts(view) == (view["rows"], view["rows"]) and view["rows"] >= total

    # Autoscroll is on until its box is clicked.
    assert view["autoscroll"] is True
    start = app.mark()
    click_middle(controls["autoscroll"])
    app.logs(start, where=lambda v: v["autoscroll"] is False)

    # Clear empties the list until the next record.
    start = app.mark()
    click_middle(controls["clear"])
    view = app.logs(start, where=lambda v: v["rows"] == 0)
    assert (view["counter"], view["empty"], view["last"]) == \
        ("0/0", f"Waiting for log entries{ELLIPSIS}", None)
    start = app.mark()
    cloud.send(device_id, "Notify", {"from": "after clear"})
    view = app.logs(start, where=lambda v: v["rows"] > 0)
    assert counts(view) == (view["rows"], view["rows"])


def test_a_second_launch_shows_the_first_main_window_and_a_close_request_ends_with_0(
        tmp_path, tray_host, tray_apps, wineprefix):
    env = tray_env(tmp_path)
    first = tray_apps(env)
    first.icon(timeout=START_TIMEOUT)
    start = first.mark()
    second = tray_apps(env)
    assert second.agent.proc.wait(timeout=START_TIMEOUT) == 0
    first.agent.wait_for(msg("second instance launched, focusing existing"))
    first.main_window(True, start)
    # The second copy let the first take the foreground (wine does not enforce the lock that
    # makes this necessary on Windows, so the call itself is what can be seen).
    _, running = first.report("instance")
    _, allowed = second.report("foreground-allowed")
    assert allowed == {"pid": running["pid"]}
    assert program_windows(MAIN_SIZE)
    assert len(docked_icons()) == 1  # the second copy added none

    # A close request (what taskkill without /F and a task manager's "End task" send): the
    # termination signal's line, status 0, and no icon left behind. Started without a console,
    # the program has no Ctrl-C to take.
    start = first.mark()
    wine_run("taskkill", "/IM", EXE.name, prefix=wineprefix, display=True, check=True,
             timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert first.agent.proc.wait(timeout=30) == 0
    first.agent.wait_for(msg("Received signal: terminated. Quitting..."), stream="stderr",
                         timeout=5)
    first.report("tray", start, where=lambda t: not t["added"], timeout=5)
    wait_for("the icon gone from the tray host", lambda: not docked_icons() or None, 10)


@pytest.mark.parametrize("scaling", [150, 200])
def test_scaled_the_fullest_main_window_scrolls_to_view_logs(tmp_path, tmp_path_factory, tray_host,
                                                            shared_cloud, scaling):
    # A prefix of its own whose display scaling is set before its programs start: the main
    # window is 420×480 scaled, and with a claimer and a claim code (the fullest state on
    # Windows) it scrolls so that "View logs" can be reached whole.
    prefix = tmp_path_factory.mktemp(f"wineprefix{scaling}")
    wine_run("--start", prefix=prefix, display=True, check=True, timeout=300)
    agent = None
    try:
        for key, value, kind in [(r"HKCU\Software\Wine\X11 Driver", "Managed", "REG_SZ"),
                                 (r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD")]:
            data = "N" if value == "Managed" else str(96 * scaling // 100)
            wine_run("reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f", prefix=prefix,
                     display=True, check=True, timeout=60, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        cloud = shared_cloud
        registered = len(cloud.issued)
        agent = WindowsAgent({**tray_env(tmp_path, cloud), "WINEPREFIX": str(prefix)},
                             binary=WINE_RUN, args=["--display", str(EXE)])
        app = TrayApp(agent)
        agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
        device_id = cloud.issued[registered]["id"]
        cloud.wait_subscribed(device_id)
        start = app.mark()
        cloud.send(device_id, "main.claimed", {"user": {"first_name": "Ada",
                                                         "last_name": "Lovelace"}})
        app.status(start, where=lambda v: v["claimed_by"] == "Ada Lovelace")
        start = app.mark()
        cloud.send(device_id, "main.short_code", {"short_code": "AB12CD"})
        app.status(start, where=lambda v: v["claim_code"] == "AB12CD")

        start = app.mark()
        app.click_icon()
        window = app.main_window(True, start)["geometry"]
        # Scaled, unless the screen is smaller (1280×800 holds 200 % only 800 high): then as
        # large as the screen's work area, on the screen.
        width, height = screen_size()
        scaled = (420 * scaling // 100, 480 * scaling // 100)
        assert window["w"] == scaled[0] and window["h"] <= scaled[1], window
        if scaled[1] <= height * 0.9:  # room for the window and a panel: all of its height
            assert window["h"] == scaled[1], window
        assert inside(window, {"x": 0, "y": 0, "w": width, "h": height}), window
        view = app.reports("status-view")[-1]
        assert view["layout"]["scroll_range"] > 0 and not inside(view["button"], window), view
        time.sleep(0.5)  # let the window paint before the picture; nothing is asserted on time
        screenshot(f"windows-main-window-fullest-{scaling}")
        start = app.mark()
        xdotool("mousemove", window["x"] + window["w"] // 2, window["y"] + window["h"] // 2,
                "click", "--repeat", "6", "--delay", "100", "5")
        view = app.status(start,
                          where=lambda v: v["layout"]["scroll"] == v["layout"]["scroll_range"])
        assert inside(view["button"], window), (view["button"], window)
        time.sleep(0.5)  # let the window paint before the picture; nothing is asserted on time
        screenshot(f"windows-main-window-fullest-{scaling}-scrolled")
    finally:
        if agent is not None:
            agent.kill()
        wine_run("--stop", prefix=prefix, check=False, timeout=60)
        wait_for("no docked icon left", lambda: not docked_icons() or None, timeout=15)


# Last in this file, the ends of the session last: it ends what else runs in the prefix too.
@pytest.mark.parametrize("shell,way", [
    ("tray", "Quit"),
    ("tray", "close request"),
    # Headless with a display: its hidden window hears the close request and the session's end.
    ("headless", "close request"),
    ("tray", "end of the session"),
    ("headless", "end of the session"),
])
def test_every_way_out_ends_the_connection_with_disconnect(tmp_path, tray_host, tray_apps,
                                                           shared_cloud, wineprefix, shell, way):
    cloud = shared_cloud
    registered = len(cloud.issued)
    env = tray_env(tmp_path, cloud)
    if shell == "headless":
        env["VALDRY_HEADLESS"] = "1"
    app = tray_apps(env)
    app.agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
    device_id = cloud.issued[registered]["id"]
    cloud.wait_subscribed(device_id)
    start = cloud.broker_log_mark()
    if way == "Quit":
        app.choose_from_menu("Quit")
    elif way == "close request":
        wine_run("taskkill", "/IM", EXE.name, prefix=wineprefix, display=True, check=True,
                 timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        # What a log-off or a shut-down sends: WM_QUERYENDSESSION, WM_ENDSESSION, and then the
        # end of every program that is still there (wine's as Windows' own).
        wine_run("wineboot", "--end-session", prefix=wineprefix, display=True, check=True,
                 timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert app.agent.proc.wait(timeout=30) == 0
    assert cloud.connection_end(device_id, start) == f"Client {device_id} disconnected."

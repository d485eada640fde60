"""The desktop shell as a user meets it, on a real X server (scripts/with-xvfb) with a real XEmbed
tray host (trayer): the tray icon, its menu and labels, the main window that pops up from the
icon, the logs window, a second launch and the termination signal. The program's test build
reports what its user interface does as "ui-test <what> <json>" lines on standard error; the
clicks and keys come from xdotool, as a user's would. Screenshots go to build/artifacts/."""

import json
import os
import re
import signal
import socket
import threading
import time

import pytest

import peers
from cloud import agent_env, msg
from terminal import Follower, call, valdry, wait_state
from xdesktop import (TRAY_HEIGHT, UiReports, close_window,
                      escape_and_focus_loss_hide_the_main_window, process_tree, screen_size,
                      screenshot, start_tray_host, stop_tray_host, windows_named, xdotool)

OFFSET = 5  # between the tray icon and the main window
ELLIPSIS, DASH = "\u2026", "\u2014"

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"),
                                reason="needs an X display (ctest runs this under scripts/with-xvfb)")


@pytest.fixture(scope="module")
def tray_host():
    proc = start_tray_host()
    yield proc
    stop_tray_host(proc)


class Desktop(UiReports):
    """One agent on the display, with the user interface's reports parsed."""

    def icon(self, timeout=30.0):
        """The icon's latest reported rectangle once it lies in the tray host's strip (top edge,
        32 high, aligned right); before the host embeds it, the icon is reported elsewhere."""
        width, _ = screen_size()
        deadline = time.monotonic() + timeout
        while True:
            reports = [json.loads(line.split(" ", 2)[2])["geometry"]
                       for line in self.agent.output("stderr") if line.startswith("ui-test tray ")]
            if reports:
                g = reports[-1]
                if g["w"] > 0 and g["y"] + g["h"] <= TRAY_HEIGHT and width // 2 < g["x"] + g["w"] <= width:
                    return g
            if time.monotonic() > deadline:
                raise TimeoutError(f"the icon is not in the tray host: {reports}")
            time.sleep(0.1)

    def click_icon(self, button=1):
        g = self.icon()
        xdotool("mousemove", g["x"] + g["w"] // 2, g["y"] + g["h"] // 2, "click", button)

    def choose_from_menu(self, label):
        """Opens the menu with a secondary click on the icon and clicks the item `label`."""
        start = self.mark()
        self.click_icon(3)
        _, menu = self.report("menu", start=start, where=lambda d: d["visible"])
        click_menu_item(menu, label)


def click_menu_item(menu, label):
    """Clicks the item `label` of the shown menu (a "menu" report)."""
    g = next(i for i in menu["items"] if i["label"] == label)["geometry"]
    xdotool("mousemove", g["x"] + g["w"] // 2, g["y"] + g["h"] // 2, "click", 1)


def desktop_env(tmp_path, cloud=None):
    env = agent_env(tmp_path, cloud)
    del env["VALDRY_HEADLESS"]
    env.update({"DISPLAY": os.environ["DISPLAY"], "VALDRY_TEST_UI_EVENTS": "1",
                "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu"})
    return env


@pytest.fixture
def desktop(tmp_path, tray_host, agents):
    def start(cloud=None, env=None):
        env = env or desktop_env(tmp_path, cloud)
        started = Desktop(agents(env))
        started.agent_env = env
        return started
    return start


# First in this file: no tray host runs yet.
def test_without_a_tray_host_it_warns_once_and_the_icon_appears_later(tmp_path, agents):
    d = Desktop(agents(desktop_env(tmp_path)))
    d.agent.wait_for(r'level=WARN msg="system tray not available"')
    tray = start_tray_host()
    try:
        d.icon()  # embedded by the tray host that started after the program
        assert d.agent.proc.poll() is None
        assert sum("system tray not available" in line for line in d.agent.output()) == 1
    finally:
        stop_tray_host(tray)


def test_icon_click_shows_the_main_window_next_to_it_and_hides_it(desktop):
    d = desktop()
    icon = d.icon()
    screenshot("tray")
    # Hidden at start: no window of the program is shown until the icon is clicked.
    assert not any(line.startswith("ui-test main-window") for line in d.agent.output("stderr"))

    start = d.mark()
    d.click_icon()
    shown = d.main_window(True, start)["geometry"]
    width, height = screen_size()
    assert (shown["w"], shown["h"]) == (420, 480)
    # Below the icon (the tray is at the top), overlapping it horizontally, inside the screen.
    assert shown["y"] == icon["y"] + icon["h"] + OFFSET
    assert shown["x"] <= icon["x"] + icon["w"] // 2 <= shown["x"] + shown["w"]
    assert 0 <= shown["x"] and shown["x"] + shown["w"] <= width and shown["y"] + shown["h"] <= height
    time.sleep(1.5)  # let the page paint before the picture; nothing is asserted on time
    screenshot("main-window")

    start = d.mark()
    d.click_icon()
    d.main_window(False, start)

    escape_and_focus_loss_hide_the_main_window(d)

    # The engine's sandbox is switched off as root only, and said so once.
    root_warnings = [line for line in d.agent.output()
                     if re.search(r'level=WARN msg="web engine sandbox off"', line)]
    assert len(root_warnings) == (1 if os.geteuid() == 0 else 0)


def test_quick_clicks_on_the_icon_each_count(desktop):
    """A person's quick clicks: two primary clicks hide the shown main window and show it
    again; a secondary click right after the click that hid it opens the menu, which stays open
    until an item is chosen. Each is done a few times: the toolkit's focus changes race them."""
    d = desktop()
    g = d.icon()
    x, y = g["x"] + g["w"] // 2, g["y"] + g["h"] // 2
    start = d.mark()
    d.click_icon()
    d.main_window(True, start)
    for _ in range(3):
        start = d.mark()
        xdotool("mousemove", x, y, "click", "1", "click", "1")
        hidden, _ = d.report("main-window", start=start, where=lambda w: not w["visible"])
        d.main_window(True, hidden + 1)

        start = d.mark()
        xdotool("mousemove", x, y, "click", "1", "click", "3")
        d.main_window(False, start)
        _, menu = d.report("menu", start=start, where=lambda m: m["visible"])
        start = d.mark()
        click_menu_item(menu, "Open window")
        d.main_window(True, start)


def test_menu_labels_follow_the_claim_and_open_logs_gives_one_window(desktop, cloud):
    d = desktop(cloud)
    # The menu as created, then after the first refresh.
    assert d.menu_labels() == [f"Status: starting{ELLIPSIS}", f"Short code: {DASH}", "",
                               "Open window", "Open logs", "", "Quit"]
    d.agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    d.menu_labels(where=lambda labels: labels[:2] == ["Status: connected", f"Short code: {DASH}"])

    cloud.send(device_id, "main.short_code", {"short_code": "AB12CD"})
    d.menu_labels(where=lambda labels: labels[:2] == ["Status: connected", "Short code: AB12CD"])
    cloud.send(device_id, "main.claimed", {"user": {"first_name": "Ada", "last_name": "Lovelace"}})
    labels = d.menu_labels(
        where=lambda labels: labels[:2] == ["Status: connected", "Claimed by: Ada Lovelace"])
    assert labels[2:] == ["", "Open window", "Open logs", "", "Quit"]

    # The menu on screen, then "Open logs" twice: one logs window.
    start = d.mark()
    d.click_icon(3)
    _, menu = d.report("menu", start=start, where=lambda m: m["visible"])
    screenshot("menu")
    start = d.mark()
    click_menu_item(menu, "Open logs")
    d.report("logs-window", start=start, where=lambda w: w["created"])
    time.sleep(1.5)  # let the page paint before the picture; nothing is asserted on time
    screenshot("logs-window")
    logs = windows_named("Valdry \u00b7 Logs")
    assert len(logs) == 1

    start = d.mark()
    d.choose_from_menu("Open logs")
    d.report("logs-window", start=start, where=lambda w: not w["created"])
    assert windows_named("Valdry \u00b7 Logs") == logs
    assert sum(1 for line in d.agent.output("stderr")
               if re.match(r'^ui-test logs-window \{"created":true\}', line)) == 1


def test_second_launch_shows_the_first_main_window_and_sigterm_ends_with_0(desktop, tmp_path):
    env = desktop_env(tmp_path)
    first = desktop(env=env)
    first.icon()
    start = first.mark()
    second = peers.Agent(env)
    try:
        assert second.proc.wait(timeout=20) == 0
    finally:
        second.kill()
    first.agent.wait_for(msg("second instance launched, focusing existing"))
    first.main_window(True, start)

    first.agent.signal(signal.SIGTERM)
    assert first.agent.proc.wait(timeout=20) == 0
    first.agent.wait_for(r'msg="Received signal: terminated\. Quitting\.\.\."', stream="stderr")


def test_the_terminal_commands_ask_the_tray_agent(desktop, cloud):
    d = desktop(cloud)
    env = d.agent_env
    d.agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    states = Follower(env["VALDRY_INSTANCE_ID"], "state")
    try:
        cloud.send(device_id, "main.short_code", {"short_code": "QR56ST"})
        wait_state(states, lambda s: s["short_code"] == "QR56ST", "the claim code")
    finally:
        states.close()
    done = valdry(env, "status")
    assert done.returncode == 0, done
    assert done.stdout.startswith("Status:      connected\nClaim code:  QR56ST\n"), done.stdout
    state = json.loads(valdry(env, "status", "--json").stdout)
    assert (state["device_id"], state["node"]) == (device_id, f"127.0.0.1:{cloud.broker.port}")
    lines = valdry(env, "logs").stdout.splitlines()
    assert re.search(r" msg=starting version=2\.0\.9$", lines[0]) and lines[-1] in d.agent.output()
    # A page method that only the windowed shell answers: the logs window opens.
    start = d.mark()
    assert call(env["VALDRY_INSTANCE_ID"], "OpenLogs") is None
    d.report("logs-window", start=start, where=lambda w: w["created"])


def test_quit_from_the_menu_ends_with_0_and_the_connection_with_disconnect(desktop, cloud):
    d = desktop(cloud)
    d.agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    start = cloud.broker_log_mark()
    d.choose_from_menu("Quit")
    assert d.agent.proc.wait(timeout=20) == 0
    assert cloud.connection_end(device_id, start) == f"Client {device_id} disconnected."


def test_the_page_shows_the_service_follows_events_and_stays_in_its_origin(desktop, cloud,
                                                                          tmp_path):
    import devtools
    # The device-initialisation answer waits, so that the page sees the agent before it is
    # connected.
    release = threading.Event()

    def held(handler):
        release.wait(60)
        cloud.init_route = None
        return cloud._init(handler)

    cloud.init_route = held
    port = peers.free_port()
    env = dict(desktop_env(tmp_path, cloud), QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{port}")
    d = desktop(env=env)
    start = d.mark()
    d.click_icon()
    d.main_window(True, start)
    main = devtools.Page(devtools.wait_page(port, lambda p: p["url"] == "valdry://app/")
                         ["webSocketDebuggerUrl"])
    badge = "document.querySelector('.header-row .badge').textContent"
    try:
        main.wait_true(f"{badge} === 'starting'")
        screenshot("page-main-starting")
        release.set()
        d.agent.wait_for(msg("connected to broker"))
        device_id = cloud.issued[0]["id"]
        main.wait_true(f"{badge} === 'connected'")
        system = main.evaluate("document.querySelector('.system-lines').innerText")
        assert system.splitlines()[0] == f"{socket.gethostname()} \u00b7 Linux", system
        state = main.evaluate("valdry.call('GetState')")
        assert list(state)[:4] == ["status", "connected", "short_code", "claimed_by"]
        assert state["status"] == "connected" and state["device_id"] == device_id

        cloud.wait_subscribed(device_id)
        cloud.send(device_id, "main.short_code", {"short_code": "PAGE42"})
        main.wait_true("document.querySelector('.claim-code')?.textContent === 'PAGE42'")
        screenshot("page-main-claim-code")
        cloud.send(device_id, "main.claimed", {"user": {"first_name": "Ada",
                                                         "last_name": "<b>Page</b>"}})
        main.wait_true("document.querySelector('.claimed-name')?.textContent === "
                       "'Ada <b>Page</b>'")
        assert main.evaluate("document.querySelector('.claim-card') === null")
        assert main.evaluate("document.querySelector('.claimed-name b') === null")
        screenshot("page-main-claimed")

        # Hidden, the page stays loaded and still follows the events.
        start = d.mark()
        d.click_icon()
        d.main_window(False, start)
        cloud.send(device_id, "main.short_code", {"short_code": "HIDDEN7"})
        main.wait_true("document.querySelector('.claim-code')?.textContent === 'HIDDEN7'")

        # The page's files: "/" and names in the tree; nothing missing, nothing outside it.
        # (The engine offers no fetch() on a custom scheme in this version; XHR works.)
        fetch = ("new Promise(resolve => {{ const x = new XMLHttpRequest(); x.open('GET', '{}');"
                 " x.onload = () => resolve(x.status === 200 ? x.responseText : 'status ' +"
                 " x.status); x.onerror = () => resolve('failed'); x.send(); }})")
        assert "<title>Valdry</title>" in main.evaluate(fetch.format("/"))
        assert "<title>Valdry</title>" in main.evaluate(fetch.format("/index.html"))
        # (The engine resolves plain ".." itself; escaped slashes reach the handler as they are.)
        for path in ["/missing.js", "/%2e%2e/valdry/bridge.js",
                     "/x%2f..%2f..%2fvaldry%2fbridge.js", "/..%2fvaldry%2ftray_icon.png"]:
            assert main.evaluate(fetch.format(path)) == "failed", path
        assert main.evaluate("valdry.call('Nope').then(() => 'ok', e => e.message)") == \
            "unknown method Nope"

        # Navigation away is refused: the document stays the same.
        main.evaluate("window.stayed = true; location.href = 'https://example.invalid/'; 1")
        main.evaluate("new Promise(r => setTimeout(r, 1000))")  # the engine decides meanwhile
        assert main.evaluate("location.href") == "valdry://app/"
        assert main.evaluate("window.stayed") is True

        # "View logs" and a second OpenLogs at once: one logs window.
        start = d.mark()
        main.evaluate("document.querySelector('button.full-width').click();"
                      " valdry.call('OpenLogs')")
        d.report("logs-window", start=start, where=lambda w: w["created"])
        d.report("logs-window", start=start, where=lambda w: not w["created"])
        assert len(windows_named("Valdry \u00b7 Logs")) == 1
    finally:
        main.close()
    logs = devtools.Page(devtools.wait_page(port, lambda p: p["url"] == "valdry://app/#/logs")
                         ["webSocketDebuggerUrl"])
    counter = "document.querySelector('.logs-counter').textContent"
    lines = "document.querySelectorAll('.log-line').length"
    try:
        logs.wait_true(f"{lines} > 0")
        before = logs.evaluate(lines)
        cloud.send(device_id, "Notify", {"from": "the logs test"})
        logs.wait_true(f"{lines} > {before}")  # the list fills live
        screenshot("page-logs-window")
        total = logs.evaluate(lines)
        assert logs.evaluate(counter) == f"{total}/{total}"

        # The filter, as typed.
        logs.evaluate("const f = document.querySelector('.logs-filter');"
                      " f.value = 'NOTIFY'; f.dispatchEvent(new Event('input', {bubbles: true}))")
        logs.wait_true(f"{counter} !== '{total}/{total}'")
        shown = logs.evaluate(lines)
        assert 0 < shown < total
        assert logs.evaluate("[...document.querySelectorAll('.log-line')]"
                             ".every(l => l.textContent.toLowerCase().includes('notify'))")
        logs.evaluate("const g = document.querySelector('.logs-filter');"
                      " g.value = ''; g.dispatchEvent(new Event('input', {bubbles: true}))")

        # Clear empties the list until the next record.
        logs.evaluate("[...document.querySelectorAll('.logs-bar button')]"
                      ".find(b => b.textContent === 'Clear').click()")
        logs.wait_true(f"{counter} === '0/0'")
        assert logs.evaluate("document.querySelector('.logs-empty').textContent") == \
            "Waiting for log entries\u2026"
    finally:
        logs.close()


def test_released_pages_come_back_with_the_current_state_and_the_last_records(desktop, cloud,
                                                                               tmp_path):
    """Both windows hidden past the (shortened) release delay: the engine's processes end, and
    the windows shown again build their pages afresh from GetState and GetLogs."""
    import devtools
    port = peers.free_port()
    env = dict(desktop_env(tmp_path, cloud), QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{port}",
               VALDRY_TEST_PAGE_RELEASE_MS="2000")
    d = desktop(env=env)
    d.agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)

    def engine_processes():
        return [kind or "?" for pid, kind in process_tree(d.agent.proc.pid)
                if pid != d.agent.proc.pid]

    def page(url):
        return devtools.Page(devtools.wait_page(port, lambda p: p["url"] == url)
                             ["webSocketDebuggerUrl"])

    def hide_both_and_wait_for_the_release():
        start = d.mark()
        close_window(windows_named("Valdry \u00b7 Logs")[0])
        d.report("pages-released", start=start)
        # As root the engine runs without its zygote: nothing of it outlives the pages.
        # (Sandboxed, its two zygote processes stay for the session.)
        peers.wait_until(lambda: engine_processes() == [] if os.geteuid() == 0 else
                         all(kind == "zygote" for kind in engine_processes()), 30,
                         "the engine's processes to end")
        assert devtools.pages(port) == []

    def click_icon(then_shown):
        start = d.mark()
        d.click_icon()
        d.main_window(then_shown, start)

    def open_logs(**report):
        start = d.mark()
        d.choose_from_menu("Open logs")
        d.report("logs-window", start=start, **report)

    assert engine_processes() == []  # no window shown yet: no engine
    for cycle in range(2):  # a second show and release works as the first
        click_icon(then_shown=True)
        main = page("valdry://app/")
        main.wait_true("document.querySelector('.header-row .badge')?.textContent === 'connected'")
        main.close()
        click_icon(then_shown=False)
        open_logs()
        logs = page("valdry://app/#/logs")
        logs.wait_true("document.querySelectorAll('.log-line').length > 0")
        logs.close()
        assert "renderer" in engine_processes()
        hide_both_and_wait_for_the_release()

        # Released: what happens now reaches the pages only through GetState and GetLogs.
        released = d.mark()
        code = f"BACK{cycle}"
        cloud.send(device_id, "main.short_code", {"short_code": code})
        mark = len(d.agent.output())
        cloud.send(device_id, "Notify", {"from": f"the release test {cycle}"})
        d.agent.wait_for(rf"the release test {cycle}", start=mark)  # logged after the release
        # Undelivered events cost no toolkit warning.
        assert not [line for line in d.agent.output("stderr")[released:]
                    if line.startswith("qt: ")]

        click_icon(then_shown=True)
        main = page("valdry://app/")  # a fresh page: the old one is gone from the listing
        try:
            main.wait_true(f"document.querySelector('.claim-code')?.textContent === '{code}'")
            time.sleep(1.0)  # let the page paint before the picture; nothing is asserted on time
            screenshot(f"page-main-after-release-{cycle}")
        finally:
            main.close()
        click_icon(then_shown=False)
        open_logs(where=lambda w: not w["created"])
        logs = page("valdry://app/#/logs")
        try:
            logs.wait_true(f"[...document.querySelectorAll('.log-line')]"
                           f".some(l => l.textContent.includes('the release test {cycle}'))")
        finally:
            logs.close()
        hide_both_and_wait_for_the_release()

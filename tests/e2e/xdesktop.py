"""The X display side of the desktop tests, shared by the Linux shell's and the Windows shell's
(under wine): xdotool as the user's hands, the tray host (trayer along the top edge),
screenshots, and the "ui-test <what> <json>" reports that the programs' test builds write on
standard error."""

import ctypes
import ctypes.util
import json
import os
import re
import subprocess
import time
from pathlib import Path

import peers

TRAY_HEIGHT = 32  # of the tray host's strip along the top edge
ARTIFACTS = Path(os.environ.get("VALDRY_ARTIFACTS_DIR", peers.BUILD_DIR / "artifacts"))


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def screenshot(name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", "root", str(ARTIFACTS / f"{name}.png")], check=True,
                   capture_output=True)


def screen_size():
    width, height = xdotool("getdisplaygeometry").split()
    return int(width), int(height)


def windows_named(name):
    found = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(name)}$"],
                           capture_output=True, text=True).stdout.split()
    return found


def close_window(window_id):
    """Asks the X window to close as a window manager's close button does: a WM_DELETE_WINDOW
    client message (xdotool's windowclose destroys the window instead)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):  # XClientMessageEvent, padded to an XEvent
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = ClientMessage(type=33, window=int(window_id, 0), format=32,  # ClientMessage
                              message_type=x11.XInternAtom(display, b"WM_PROTOCOLS", 0))
        event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(display, event.window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def process_tree(root):
    """The pid `root` and every descendant, as [(pid, the engine's --type= or "")]."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue  # gone meanwhile
        kind = next((a[len(b"--type="):].decode() for a in argv if a.startswith(b"--type=")), "")
        tree.append((pid, kind))
        todo += children.get(pid, [])
    return tree


def wait_for_display(timeout=30):
    """Waits until the X display named by DISPLAY accepts a client. scripts/with-xvfb starts the
    command once its server says it is ready; under xvfb-run a test once found the display
    refusing its first client all the same, so the first client waits for it rather than
    failing."""
    deadline = time.monotonic() + timeout
    while True:
        probe = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True)
        if probe.returncode == 0:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"the X display {os.environ.get('DISPLAY')} accepts no client: "
                               f"{probe.stderr.strip()}")
        time.sleep(0.2)


def start_tray_host():
    """trayer along the top edge, right-aligned, once it owns the tray selection."""
    wait_for_display()
    proc = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "request", "--height", str(TRAY_HEIGHT), "--SetDockType", "false",
                             "--SetPartialStrut", "false", "--transparent", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not subprocess.run(["xdotool", "search", "--classname", "trayer"],
                             capture_output=True).stdout:
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError(f"trayer did not start (status {proc.wait()}): "
                               f"{proc.stderr.read()}")
        time.sleep(0.1)
    return proc


def stop_tray_host(proc):
    proc.terminate()
    proc.wait(timeout=10)


class UiReports:
    """The ui-test reports of one agent (`self.agent`, a peers.Agent)."""

    def __init__(self, agent):
        self.agent = agent

    def report(self, what, start=0, timeout=30.0, where=lambda data: True):
        """Waits for a ui-test report of `what` (from line `start` of standard error on) whose
        data satisfies `where`; returns (index, data)."""
        deadline = time.monotonic() + timeout
        index = start
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {what} report satisfying the condition; stderr:\n" +
                                   "\n".join(self.agent.output("stderr")))
            index, line = self.agent.wait_for(rf"^ui-test {re.escape(what)} ", stream="stderr",
                                              start=index, timeout=left)
            data = json.loads(line.split(" ", 2)[2])
            if where(data):
                return index, data
            index += 1

    def reports(self, what):
        """Every report of `what` so far, in order."""
        prefix = f"ui-test {what} "
        return [json.loads(line[len(prefix):]) for line in self.agent.output("stderr")
                if line.startswith(prefix)]

    def mark(self):
        return len(self.agent.output("stderr"))

    def main_window(self, visible, start):
        return self.report("main-window", start=start, where=lambda d: d["visible"] == visible)[1]

    def menu_labels(self, start=0, where=lambda labels: True):
        _, data = self.report("menu", start=start,
                              where=lambda d: where([i["label"] for i in d["items"]]))
        return [i["label"] for i in data["items"]]


# One line of `xwininfo -root -tree`: id, name, (instance, class), size, position in the parent,
# position on the screen. Indentation gives the nesting.
_TREE_LINE = re.compile(r'^(?P<indent>\s*)(?P<id>0x[0-9a-f]+) (?:"(?P<name>.*)"|\(has no name\)): '
                        r'\((?:"(?P<instance>[^"]*)" "(?P<cls>[^"]*)")?\)\s+'
                        r'(?P<w>\d+)x(?P<h>\d+)\+-?\d+\+-?\d+\s+\+(?P<x>-?\d+)\+(?P<y>-?\d+)$')


def escape_and_focus_loss_hide_the_main_window(app):
    """Shown from the icon, the main window hides on Escape; shown again, it hides when the
    focus moves to another program's window (xmessage). `app` is a UiReports with click_icon."""
    start = app.mark()
    app.click_icon()
    app.main_window(True, start)
    start = app.mark()
    xdotool("key", "Escape")
    app.main_window(False, start)

    other = subprocess.Popen(["xmessage", "-geometry", "+0+600", "another program"])
    try:
        window = xdotool("search", "--sync", "--onlyvisible", "--classname", "xmessage").split()[0]
        start = app.mark()
        app.click_icon()
        app.main_window(True, start)
        start = app.mark()
        xdotool("windowfocus", "--sync", window)
        app.main_window(False, start)
    finally:
        other.terminate()
        other.wait()


def window_tree():
    """Every X window below the root, in tree order, as dicts with "id", "name", "class",
    "depth", "ancestors" (the ids above it, nearest last) and "geometry" (on the screen)."""
    for _ in range(20):
        # A window that goes away while xwininfo walks the tree fails the walk: walk again.
        walk = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              errors="replace")
        if walk.returncode == 0:
            break
        time.sleep(0.05)
    else:
        raise RuntimeError(f"xwininfo -root -tree kept failing: {walk.stderr}")
    text = walk.stdout
    windows, stack = [], []  # stack: (indent, id) of the windows above the current line
    for line in text.splitlines():
        m = _TREE_LINE.match(line)
        if not m:
            continue
        indent = len(m["indent"])
        while stack and stack[-1][0] >= indent:
            stack.pop()
        windows.append({"id": m["id"], "name": m["name"], "class": m["cls"],
                        "ancestors": [i for _, i in stack],
                        "geometry": {k: int(m[k]) for k in ("x", "y", "w", "h")}})
        stack.append((indent, m["id"]))
    return windows


def viewable(window_id):
    """Whether the X window is mapped and all its ancestors too."""
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in info

#!/usr/bin/python3
"""Idle cost of the Windows tray application under wine64: the size of valdry.exe, and the
memory of the program's process with the main window never shown and once it has been shown,
with its CPU time over IDLE_SECONDS (60) idle seconds; the same program started headless
(VALDRY_HEADLESS=1) in the same run, in the same wine prefix, is the reference. wine's own
shared processes (wineserver, explorer.exe with the tray, services) are not counted: on Windows
they are the system's. bench_idle_desktop.py gives the Linux tray agent's figures beside these.

Runs on its own virtual display (Xvfb) with a real tray host (trayer); the program points at
closed ports, so its device link only retries now and then, as a machine without a network
does."""

import os
import re
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402
from bench_idle_desktop import (cpu_seconds, process_tree, start_desktop,  # noqa: E402
                                stop_desktop)

ROOT = Path(__file__).resolve().parents[2]
EXE = Path(os.environ.get("VALDRY_WINDOWS_BUILD_DIR", ROOT / "build-windows")) / "valdry.exe"
WINE = "/usr/lib/wine/wine64"
IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
SETTLE_SECONDS = 5
# A window of wine's explorer.exe in `xwininfo -root -tree`: its size and place on the screen.
ICON_LINE = re.compile(r'\("explorer\.exe" "explorer\.exe"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+'
                       r'\+(-?\d+)\+(-?\d+)')


def wine_env(prefix, display):
    return dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEARCH="win64",
                WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=display)


def docked_icon(env):
    """The middle of wine's icon inside trayer's panel, once it is there."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                              text=True).stdout.splitlines()
        for line in tree:
            found = ICON_LINE.search(line)
            if found:
                width, height, x, y = (int(v) for v in found.groups())
                if y < 32 and width > 1:  # inside the tray host's strip along the top edge
                    return x + width // 2, y + height // 2
        time.sleep(0.2)
    raise TimeoutError("the icon did not dock into the tray host")


def measure(env, label, show=False):
    agent = subprocess.Popen([WINE, str(EXE)], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        time.sleep(SETTLE_SECONDS)
        if show:
            x, y = docked_icon(env)
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=env,
                           check=True)
            time.sleep(SETTLE_SECONDS)
            subprocess.run(["xdotool", "mousemove", "10", "700", "click", "1"], env=env,
                           check=True)  # elsewhere: the window hides again
            time.sleep(SETTLE_SECONDS)
        tree = process_tree(agent.pid)
        rss, pss = peers.memory_kib(tree)
        cpu_before = cpu_seconds(tree)
        time.sleep(IDLE_SECONDS)
        cpu = cpu_seconds(process_tree(agent.pid)) - cpu_before
        print(f"{label}: RSS {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB, "
              f"CPU {cpu:.2f} s over {IDLE_SECONDS} s ({100 * cpu / IDLE_SECONDS:.2f} %)")
        return pss, cpu
    finally:
        agent.kill()
        agent.wait()


def main():
    if not EXE.exists():
        print(f"no Windows build at {EXE} (make windows): skipped")
        return
    print(f"valdry.exe: {EXE.stat().st_size / (1024 * 1024):.1f} MiB")
    with tempfile.TemporaryDirectory() as tmp:
        xvfb, tray, display = start_desktop()
        env = wine_env(Path(tmp) / "prefix", display)
        try:
            subprocess.run([WINE, "wineboot", "--init"], env=env, check=True, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            base = dict(env, VALDRY_INSTANCE_ID=f"bench.{uuid.uuid4()}",
                        VALDRY_BROKER_HOST="127.0.0.1", VALDRY_BROKER_PORT="9",
                        VALDRY_INIT_HOST="localhost:9", VALDRY_UPDATE_HOST="localhost:9")
            print(f"idle for {IDLE_SECONDS} s after {SETTLE_SECONDS} s of start-up")
            head_pss, head_cpu = measure(dict(base, VALDRY_HEADLESS="1"), "headless program")
            tray_pss, tray_cpu = measure(base, "tray application, main window never shown")
            shown_pss, _ = measure(base, "tray application, main window shown once",
                                   show=True)
            print(f"tray application / headless program: PSS x{tray_pss / head_pss:.2f}, "
                  f"x{shown_pss / head_pss:.2f} once the main window was shown; "
                  f"idle CPU {tray_cpu:.2f} s vs {head_cpu:.2f} s")
        finally:
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env,
                           stderr=subprocess.DEVNULL)
            stop_desktop(xvfb, tray)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Idle cost of the tray agent: memory of the whole process tree (the agent and the web
engine's helper processes) with the main window never shown, and CPU time over IDLE_SECONDS
(60) idle seconds; the headless agent measured the same way in the same run is the reference.
Then the tree's memory once the main window has been shown (its page loaded).

Runs on its own virtual display (Xvfb) with a real tray host (trayer); the agent points at
closed ports, so its device link only retries now and then, as an agent without a network
does."""

import os
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402

IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
SETTLE_SECONDS = 5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_tree(root):
    """The pid `root` and every descendant."""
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
        tree.append(pid)
        todo += children.get(pid, [])
    return tree


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime + stime
    return total / CLOCK_TICKS


def measure(env, label, after=None):
    agent = peers.Agent(env)
    try:
        agent.wait_for(r"msg=starting", timeout=30)
        time.sleep(SETTLE_SECONDS)
        tree = process_tree(agent.proc.pid)
        rss, pss = peers.memory_kib(tree)
        cpu_before = cpu_seconds(tree)
        time.sleep(IDLE_SECONDS)
        tree = process_tree(agent.proc.pid)
        cpu = cpu_seconds(tree) - cpu_before
        print(f"{label}: {len(tree)} processes, RSS {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB, "
              f"CPU {cpu:.2f} s over {IDLE_SECONDS} s ({100 * cpu / IDLE_SECONDS:.2f} %)")
        shown = after(agent) if after else None
        return pss, cpu, shown
    finally:
        agent.kill()


def show_main_window(agent, display):
    """Clicks the tray icon (trayer's only icon, at the right end of its strip along the top
    edge) and measures the tree once the page is in."""
    env = dict(os.environ, DISPLAY=display)
    width = int(subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True,
                               text=True, check=True).stdout.split()[0])
    subprocess.run(["xdotool", "mousemove", str(width - 12), "16", "click", "1"], env=env, check=True)
    time.sleep(SETTLE_SECONDS)
    tree = process_tree(agent.proc.pid)
    rss, pss = peers.memory_kib(tree)
    print(f"tray agent after the main window was shown: {len(tree)} processes, "
          f"RSS {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB")
    return pss


def start_desktop():
    """A virtual display (Xvfb on a free number) with a tray host (trayer) along its top edge:
    (Xvfb, trayer, the display's name)."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    display = ":" + os.read(read_fd, 64).decode().strip()
    os.close(read_fd)
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "request", "--height", "32"], env=dict(os.environ, DISPLAY=display),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return xvfb, tray, display


def stop_desktop(xvfb, tray):
    tray.terminate()
    xvfb.terminate()
    tray.wait()
    xvfb.wait()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        xvfb, tray, display = start_desktop()
        try:
            time.sleep(1)
            base = {"VALDRY_INSTANCE_ID": f"bench.{uuid.uuid4()}",
                    "XDG_DATA_HOME": str(Path(tmp) / "data"),
                    "VALDRY_BROKER_HOST": "127.0.0.1", "VALDRY_BROKER_PORT": "9",
                    "VALDRY_INIT_HOST": "127.0.0.1:9", "VALDRY_UPDATE_HOST": "127.0.0.1:9"}
            print(f"idle for {IDLE_SECONDS} s after {SETTLE_SECONDS} s of start-up")
            head_pss, head_cpu, _ = measure(dict(base, VALDRY_HEADLESS="1"), "headless agent")
            tray_pss, tray_cpu, shown_pss = measure(
                dict(base, DISPLAY=display, QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"),
                "tray agent, main window never shown",
                after=lambda agent: show_main_window(agent, display))
            print(f"tray agent / headless agent: PSS x{tray_pss / head_pss:.1f}, "
                  f"idle CPU {tray_cpu:.2f} s vs {head_cpu:.2f} s; "
                  f"showing the main window adds {(shown_pss - tray_pss) / 1024:.1f} MiB PSS")
        finally:
            stop_desktop(xvfb, tray)


if __name__ == "__main__":
    main()

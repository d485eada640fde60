#!/usr/bin/python3
"""Idle cost of the tray agent: memory of the whole process tree (the agent and the web
engine's helper processes) with the main window never shown, and CPU time over IDLE_SECONDS
(60) idle seconds; the headless agent measured the same way in the same run is the reference
for the CPU time. Then the tree's memory once the main window has been shown (its page
loaded), and once it has been hidden past the release delay (the engine's pages dropped;
shortened to RELEASE_MS through the test builds' hook, which run-benchmarks compiles in).

The reference for the memory: a bare web view showing the same page in the same engine
(page_view_bench), measured in the same run; each figure of the tray agent is given as a
ratio to it.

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
from xdesktop import process_tree as engine_tree  # noqa: E402

IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
SETTLE_SECONDS = 5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
RELEASE_MS = 5000  # the release delay the agent is given here


def process_tree(root):
    """The pid `root` and every descendant."""
    return [pid for pid, _ in engine_tree(root)]


def tree_memory(root):
    """(processes, PSS in KiB) of the process tree under `root`."""
    tree = process_tree(root)
    return len(tree), peers.memory_kib(tree)[1]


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


def click_tray_icon(display):
    """Clicks the tray icon: trayer's only icon, at the right end of its strip along the top
    edge."""
    env = dict(os.environ, DISPLAY=display)
    width = int(subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True,
                               text=True, check=True).stdout.split()[0])
    subprocess.run(["xdotool", "mousemove", str(width - 12), "16", "click", "1"], env=env,
                   check=True)


def show_and_release(agent, display):
    """Shows the main window (the tree measured once the page is in), hides it and measures
    the tree once the pages have been released: (PSS shown, PSS released) in KiB."""
    click_tray_icon(display)
    agent.wait_for(r'^ui-test main-window \{"visible":true', stream="stderr")
    time.sleep(SETTLE_SECONDS)
    count, shown = tree_memory(agent.proc.pid)
    print(f"tray agent, main window shown: {count} processes, PSS {shown / 1024:.1f} MiB")
    start = len(agent.output("stderr"))
    click_tray_icon(display)
    agent.wait_for(r"^ui-test pages-released", stream="stderr", start=start,
                   timeout=RELEASE_MS / 1000 + 30)
    time.sleep(SETTLE_SECONDS)  # the engine's processes end, the freed heap is handed back
    count, released = tree_memory(agent.proc.pid)
    print(f"tray agent, shown then hidden past the release delay: {count} processes, "
          f"PSS {released / 1024:.1f} MiB")
    return shown, released


def engine_env(display):
    """The engine's environment as the agent sets it up for itself (qt_shell.cpp): as root, no
    sandbox and no zygote."""
    flags = "--disable-gpu" + (" --no-zygote" if os.geteuid() == 0 else "")
    env = {"DISPLAY": display, "QTWEBENGINE_CHROMIUM_FLAGS": flags}
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    return env


def measure_reference(display):
    """The bare web view showing the main page: the tree's PSS in KiB once the page is in."""
    proc = subprocess.Popen([str(peers.BUILD_DIR / "tests" / "bench" / "page_view_bench")],
                            env=dict(os.environ, **engine_env(display)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2 * SETTLE_SECONDS)  # the engine's start and the page's load
        count, pss = tree_memory(proc.pid)
        print(f"reference, a bare web view showing the main page: {count} processes, "
              f"PSS {pss / 1024:.1f} MiB")
        return pss
    finally:
        proc.kill()
        proc.wait()


def start_desktop():
    """A virtual display (Xvfb on a free number) with a tray host (trayer) along its top edge:
    (Xvfb, trayer, the display's name)."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    # The number and its newline may come in two writes: closing the pipe after the first would
    # end Xvfb with SIGPIPE at the second.
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 64)
        if not chunk:
            raise RuntimeError("Xvfb ended before it chose a display")
        number += chunk
    os.close(read_fd)
    display = ":" + number.decode().strip()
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
            reference = measure_reference(display)
            tray_pss, tray_cpu, (shown, released) = measure(
                dict(base, DISPLAY=display, QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu",
                     VALDRY_TEST_UI_EVENTS="1",
                     VALDRY_TEST_PAGE_RELEASE_MS=str(RELEASE_MS)),
                "tray agent, main window never shown",
                after=lambda agent: show_and_release(agent, display))
            print(f"tray agent / headless agent: PSS x{tray_pss / head_pss:.1f}, "
                  f"idle CPU {tray_cpu:.2f} s vs {head_cpu:.2f} s")
            print(f"tray agent / a bare web view showing the same page (PSS, goal <= 1.2): "
                  f"never shown x{tray_pss / reference:.2f}, shown x{shown / reference:.2f}, "
                  f"shown then released x{released / reference:.2f}")
        finally:
            stop_desktop(xvfb, tray)


if __name__ == "__main__":
    main()

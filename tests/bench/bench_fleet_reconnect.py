#!/usr/bin/python3
"""A fleet after a broker restart: AGENTS headless agents (each with its own data home,
credentials and instance id) connected to one local mosquitto; the broker is restarted; how
do they come back? Measured twice, with the reconnect jitter and without it (the test hook
VALDRY_TEST_NO_RECONNECT_JITTER, compiled only with VALDRY_TEST_HOOKS):

- the peak number of CONNECTs that reach the broker within 100 ms after it listens again;
- the time from the broker listening again until every agent has subscribed again;
- the memory of all agents together once all are subscribed (sums of PSS and of RSS).

The broker's log goes to its standard output, which is read line by line and stamped on
arrival. Usage: bench_fleet_reconnect.py [agents]"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402

import fleet  # noqa: E402

DOWN_FOR = 3.0  # seconds the broker stays away
CONNECT = re.compile(r"New client connected from \S+ as (\S+)")
SUBSCRIBED = re.compile(r"^(\S+) 2 device/(\S+)/incoming$")


class Broker:
    """mosquitto on a free port, any user name accepted, its log read on arrival."""

    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.port = peers.free_port()
        self.proc = None
        self.events = []  # (monotonic time, "connect" | "subscribe", client id)
        self.cv = threading.Condition()
        conf = self.dir / "mosquitto.conf"
        conf.write_text("\n".join([
            f"listener {self.port} 127.0.0.1",
            "allow_anonymous true",
            "persistence false",
            "max_connections -1",
            "log_dest stdout",
            "log_type notice",
            "log_type subscribe",
            "log_timestamp false",
        ] + (["user root"] if os.geteuid() == 0 else [])) + "\n")

    def start(self):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "mosquitto", "-c",
                                      str(self.dir / "mosquitto.conf")],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True).start()
        peers.wait_port(self.port)
        return time.monotonic()

    def _read(self, pipe):
        for raw in pipe:
            now = time.monotonic()
            line = raw.decode(errors="replace").strip()
            event = None
            if m := CONNECT.search(line):
                event = ("connect", m.group(1))
            elif m := SUBSCRIBED.match(line):
                event = ("subscribe", m.group(1))
            if event:
                with self.cv:
                    self.events.append((now, *event))
                    self.cv.notify_all()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.proc = None

    def wait_subscribed(self, ids, since, timeout):
        """Waits until every id has subscribed after `since`; returns the time of the last."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                done = {cid: t for t, kind, cid in self.events if kind == "subscribe" and t >= since}
                if all(i in done for i in ids):
                    return max(done[i] for i in ids)
                left = deadline - time.monotonic()
                if left <= 0:
                    missing = [i for i in ids if i not in done]
                    raise TimeoutError(f"{len(missing)} agents did not subscribe again")
                self.cv.wait(left)


def run_fleet(count, jitter, workdir):
    workdir.mkdir(parents=True)
    broker = Broker(workdir)
    broker.start()
    agents = []
    ids = []
    try:
        for n in range(count):
            home = workdir / f"agent-{n}"
            device_id = f"fleet-{n}-{uuid.uuid4().hex[:6]}"
            ids.append(device_id)
            env = fleet.agent_env(home, device_id, {"username": f"u-{n}", "password": "p"},
                                  VALDRY_BROKER_HOST="127.0.0.1",
                                  VALDRY_BROKER_PORT=str(broker.port))
            if not jitter:
                env["VALDRY_TEST_NO_RECONNECT_JITTER"] = "1"
            agents.append(subprocess.Popen([str(peers.VALDRY_BIN)], env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        broker.wait_subscribed(ids, 0.0, timeout=300)
        time.sleep(2)  # the fleet settles
        rss, pss = peers.memory_kib([a.pid for a in agents])

        broker.stop()
        time.sleep(DOWN_FOR)
        back = broker.start()
        last = broker.wait_subscribed(ids, back, timeout=300)
        with broker.cv:
            connects = [t - back for t, kind, _ in broker.events if kind == "connect" and t >= back]
        buckets = {}
        for t in connects:
            buckets[int(t * 10)] = buckets.get(int(t * 10), 0) + 1
        return {"peak_connects_per_100ms": max(buckets.values()), "all_subscribed_s": last - back,
                "connects": len(connects), "rss_mib": rss / 1024, "pss_mib": pss / 1024}
    finally:
        for a in agents:
            a.send_signal(signal.SIGKILL)
        for a in agents:
            a.wait()
        broker.stop()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as tmp:
        results = {}
        for jitter in (True, False):
            results[jitter] = run_fleet(count, jitter, Path(tmp) / ("jitter" if jitter else "plain"))
    print(f"{count} agents, broker away for {DOWN_FOR:.0f} s, then restarted:")
    for jitter, label in ((True, "with jitter   "), (False, "without jitter")):
        r = results[jitter]
        print(f"  {label}: peak {r['peak_connects_per_100ms']} CONNECTs per 100 ms, all "
              f"subscribed again after {r['all_subscribed_s']:.2f} s ({r['connects']} CONNECTs)")
    r = results[True]
    print(f"  memory of the {count} agents together: {r['pss_mib']:.0f} MiB PSS "
          f"({r['pss_mib'] / count:.1f} MiB each), {r['rss_mib']:.0f} MiB RSS summed")
    ratio = results[False]["peak_connects_per_100ms"] / results[True]["peak_connects_per_100ms"]
    print(f"  peak without jitter / with jitter: {ratio:.1f}")


if __name__ == "__main__":
    main()

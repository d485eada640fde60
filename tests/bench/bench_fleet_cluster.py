#!/usr/bin/python3
"""A fleet on a three-node RabbitMQ cluster when a node dies: AGENTS headless agents (each with
its own data home, credentials and instance id) given every node in their broker URL, which
spreads them over the nodes; a backend paho client on a node that stays up publishes a steady
trickle of unique QoS 1 messages (Notify and PlaceFile, RATE per second across the fleet); the
node with the most agents is SIGKILLed and, DOWN_FOR seconds later, started again. Measured:

- per agent of the dead node, the time from the kill until it is subscribed on another node:
  the stamp of its log line for the broker's SUBACK ("mqtt broker granted lower qos": RabbitMQ
  grants QoS 1 for the agent's 2 on every subscription) after its "connected to broker" with
  another node; p50, p95 and max;
- the peak number of CONNECTs per 100 ms after the kill, from the agents' "connected to broker"
  stamps;
- the messages lost (acknowledged to the backend by the broker, never handled) and those handled
  twice (an action started twice), from the agents' logs;
- the memory of all agents together once all are subscribed (sums of PSS and of RSS).

Each agent's log goes to a file in its data home, read as it grows. Usage:
bench_fleet_cluster.py [agents]"""

import json
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from datetime import datetime, timezone
from pathlib import Path

import paho.mqtt.client as paho

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import other_brokers  # noqa: E402
import peers  # noqa: E402

import fleet  # noqa: E402
from cloud import (BACKEND_PASSWORD, BACKEND_USER, action_runs, device_rights,  # noqa: E402
                   parse_log)

RATE = 20.0  # messages per second across the fleet
STEADY = 5.0  # seconds of trickle before the kill and after the node is back
DOWN_FOR = 10.0  # seconds from the kill until the node is started again
SUBSCRIBED = "mqtt broker granted lower qos"


class AgentLog:
    """An agent's log file, parsed as it grows: (time, level, message, attributes) records."""

    def __init__(self, path):
        self.path = path
        self.records = []
        self._offset = 0
        self._partial = b""

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return self.records
        self._offset += len(data)
        *lines, self._partial = (self._partial + data).split(b"\n")
        for line in lines:
            parsed = parse_log(line.decode(errors="replace"))
            if parsed:
                self.records.append(parsed)
        return self.records


class Fleet:
    """The agents, with stored credentials that the cluster knows, pointed at every node."""

    def __init__(self, count, cluster, workdir):
        self.devices = {}
        self.procs, self.logs = [], []
        for n in range(count):
            device_id = f"fleet-{n}-{uuid.uuid4().hex[:6]}"
            self.devices[device_id] = {"username": f"u-{device_id}", "password": "p"}
        cluster.grant(device_rights(self.devices))
        for n, (device_id, creds) in enumerate(self.devices.items()):
            home = workdir / f"agent-{n}"
            env = fleet.agent_env(home, device_id, creds, VALDRY_BROKER_URL=cluster.url())
            with open(home / "agent.log", "wb") as out:
                self.procs.append(subprocess.Popen([str(peers.VALDRY_BIN)], env=env,
                                                   stdin=subprocess.DEVNULL, stdout=out,
                                                   stderr=subprocess.STDOUT))
            self.logs.append(AgentLog(home / "agent.log"))
        self.ids = list(self.devices)

    def node_after(self, n, since, cluster):
        """(time of the SUBACK, node index) of agent n's first subscription after `since`
        (a datetime), or None."""
        node = None
        for when, _, message, attrs in self.logs[n].read():
            if when < since:
                continue
            if message == "connected to broker":
                node = cluster.index_of_port(attrs["node"].rsplit(":", 1)[1])
            elif message == SUBSCRIBED and node is not None:
                return when, node
        return None

    def wait_subscribed(self, indexes, since, cluster, timeout):
        """{agent index: (time of the SUBACK, node)} once each of `indexes` has subscribed
        after `since`."""
        done = {}
        deadline = time.monotonic() + timeout
        while True:
            for n in indexes:
                if n not in done and (got := self.node_after(n, since, cluster)):
                    done[n] = got
            if len(done) == len(indexes):
                return done
            if time.monotonic() > deadline:
                raise TimeoutError(f"{len(indexes) - len(done)} agents did not subscribe")
            time.sleep(0.2)

    def runs(self):
        """{message number: how often an agent started its action}."""
        out = {}
        for log in self.logs:
            for seq, runs in action_runs(log.read(), "seq").items():
                out[seq] = out.get(seq, 0) + runs
        return out

    def kill(self):
        for proc in self.procs:
            proc.send_signal(signal.SIGKILL)
        for proc in self.procs:
            proc.wait()


class Trickle:
    """The backend: unique QoS 1 messages to the agents in turn, RATE per second, on a thread
    of its own, until stop(). Each carries its number `seq`; PlaceFile places a file. Should
    the broker drop the backend, paho connects again and sends what was not confirmed."""

    def __init__(self, port, ids, workdir):
        self.ids = ids
        self.placed = workdir / "placed"
        self.placed.mkdir()
        self.sent = []  # (seq, message id)
        self.confirmed = set()  # message ids that the broker confirmed (PUBACK)
        self.drops = 0  # connections of the backend that the broker ended
        self._cv = threading.Condition()
        self.client = paho.Client(client_id="backend-" + uuid.uuid4().hex, protocol=paho.MQTTv311)
        self.client.username_pw_set(BACKEND_USER, BACKEND_PASSWORD)
        self.client.max_inflight_messages_set(0)  # no bound: confirms may stall at the kill
        self.client.max_queued_messages_set(0)
        self.client.on_publish = self._on_publish
        self.client.on_disconnect = self._on_disconnect
        connected = threading.Event()
        self.client.on_connect = lambda *args: connected.set()
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not connected.wait(10):
            raise TimeoutError("the backend did not connect")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _on_publish(self, client, userdata, mid):
        with self._cv:
            self.confirmed.add(mid)
            self._cv.notify_all()

    def _on_disconnect(self, client, userdata, rc):
        if rc != paho.MQTT_ERR_SUCCESS:
            self.drops += 1

    def start(self):
        self._thread.start()

    def _run(self):
        begin = time.monotonic()
        seq = 0
        while not self._stop.is_set():
            device_id = self.ids[seq % len(self.ids)]
            if seq % 2:
                body = {"action": "PlaceFile", "payload": {
                    "destination_path": str(self.placed / str(seq)), "content": str(seq),
                    "seq": seq}}
            else:
                body = {"action": "Notify", "payload": {"seq": seq}}
            info = self.client.publish(f"device/{device_id}/incoming", json.dumps(body), qos=1)
            self.sent.append((seq, info.mid))
            seq += 1
            self._stop.wait(max(0.0, begin + seq / RATE - time.monotonic()))

    def stop(self, timeout=60):
        """Stops publishing; returns the numbers of the messages that the broker confirmed
        within `timeout` and the count of the others."""
        self._stop.set()
        self._thread.join()
        with self._cv:
            self._cv.wait_for(lambda: all(mid in self.confirmed for _, mid in self.sent),
                              timeout)
            confirmed = [seq for seq, mid in self.sent if mid in self.confirmed]
        self.client.disconnect()
        self.client.loop_stop()
        return confirmed, len(self.sent) - len(confirmed)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(q * (len(ordered) - 1)))]


def wait_handled(fleet, confirmed, timeout=120):
    """The runs of every message (Fleet.runs) once each confirmed message started its action, or
    once nothing more ran for 2 s."""
    runs, last = {}, None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        runs = fleet.runs()
        if all(seq in runs for seq in confirmed) or runs == last:
            break
        last = runs
        time.sleep(2)
    return runs


def connects_since(fleet, since):
    """The seconds after `since` of every "connected to broker" of the fleet from then on."""
    out = []
    for log in fleet.logs:
        out += [(when - since).total_seconds() for when, _, message, _ in log.read()
                if message == "connected to broker" and when >= since]
    return out


def run(count, workdir):
    cluster = other_brokers.RabbitCluster(workdir / "cluster")
    fleet = None
    try:
        cluster.start()
        cluster.grant(device_rights({}))
        fleet = Fleet(count, cluster, workdir)
        epoch = datetime.fromtimestamp(0, timezone.utc)
        first = fleet.wait_subscribed(range(count), epoch, cluster, timeout=300)
        holders = [node for _, node in first.values()]
        victim = max(range(len(cluster.nodes)), key=holders.count)
        time.sleep(2)  # the fleet settles
        rss, pss = peers.memory_kib([p.pid for p in fleet.procs])

        publisher = next(i for i in range(len(cluster.nodes)) if i != victim)
        trickle = Trickle(cluster.ports[publisher], fleet.ids, workdir)
        trickle.start()
        time.sleep(STEADY)
        moved = [n for n, (_, node) in first.items() if node == victim]
        killed_at = datetime.now(timezone.utc)
        cluster.kill(victim)
        again = fleet.wait_subscribed(moved, killed_at, cluster, timeout=300)
        time.sleep(max(0.0, DOWN_FOR - (datetime.now(timezone.utc) - killed_at).total_seconds()))
        cluster.start_node(victim)
        time.sleep(STEADY)
        confirmed, unconfirmed = trickle.stop()

        runs = wait_handled(fleet, confirmed)
        connects = connects_since(fleet, killed_at)
        buckets = {}
        for t in connects:
            buckets[int(t * 10)] = buckets.get(int(t * 10), 0) + 1
        delays = [(when - killed_at).total_seconds() for when, _ in again.values()]
        return {
            "agents": count, "nodes": len(cluster.nodes), "agents_per_node": [
                holders.count(i) for i in range(len(cluster.nodes))],
            "moved_agents": len(moved),
            "moved_to": [sum(1 for _, node in again.values() if node == i)
                         for i in range(len(cluster.nodes))],
            "subscribed_again_s": {"p50": percentile(delays, 0.5),
                                   "p95": percentile(delays, 0.95), "max": max(delays)},
            "peak_connects_per_100ms": max(buckets.values()), "connects_after_kill": len(connects),
            "published": len(trickle.sent), "confirmed": len(confirmed),
            "unconfirmed": unconfirmed, "backend_dropped": trickle.drops,
            "lost": sum(1 for seq in confirmed if seq not in runs),
            "handled_twice": sum(1 for n in runs.values() if n > 1),
            "rss_mib": rss / 1024, "pss_mib": pss / 1024,
        }
    finally:
        if fleet:
            fleet.kill()
        cluster.close()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as tmp:
        r = run(count, Path(tmp))
    print(json.dumps(r))
    d = r["subscribed_again_s"]
    print(f"{count} agents on {r['nodes']} RabbitMQ nodes ({r['agents_per_node']}), the node with "
          f"{r['moved_agents']} of them SIGKILLed, started again after {DOWN_FOR:.0f} s:")
    print(f"  kill -> subscribed on another node (its SUBACK): p50 {d['p50']:.2f} s, p95 "
          f"{d['p95']:.2f} s, max {d['max']:.2f} s; moved to {r['moved_to']}")
    print(f"  peak {r['peak_connects_per_100ms']} CONNECTs per 100 ms after the kill "
          f"({r['connects_after_kill']} CONNECTs)")
    print(f"  {r['published']} messages at {RATE:.0f}/s ({r['confirmed']} confirmed by the "
          f"broker, {r['unconfirmed']} not): {r['lost']} lost, {r['handled_twice']} handled twice; "
          f"the broker dropped the backend {r['backend_dropped']} times")
    print(f"  memory of the {count} agents together: {r['pss_mib']:.0f} MiB PSS "
          f"({r['pss_mib'] / count:.1f} MiB each), {r['rss_mib']:.0f} MiB RSS summed")


if __name__ == "__main__":
    main()

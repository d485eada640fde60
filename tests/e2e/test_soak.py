"""Soak: a job runs once while the broker restarts and the agent is killed at random moments.

The backend sends QoS 2 PlaceFile messages, each placing a file of its own, at a steady pace,
while mosquitto (persistence on) is restarted and the agent is SIGKILLed and started again at
random moments. Every run of a message is read from the agents' logs: its "received" line,
then "action start" (the action ran) or "message already handled" (it did not). The handling
of a message has finished once the next message is received in the same process (one delivery
thread: the journal was written before that) or the process stopped cleanly.

What must hold: every message handled (none lost), and none run again after its handling
finished; a message whose handling a kill cut short runs again, and is counted.

`make test` runs a short version; `make soak` the long one (10,000 messages, 100 broker restarts,
20 kills), with VALDRY_SOAK_MESSAGES, VALDRY_SOAK_RESTARTS, VALDRY_SOAK_KILLS."""

import json
import os
import random
import threading
import time
import uuid
from dataclasses import dataclass, field

import mqtt_peers
from cloud import BACKEND_PASSWORD, BACKEND_USER, agent_env, msg, parse_log

MESSAGES = int(os.environ.get("VALDRY_SOAK_MESSAGES", "300"))
RESTARTS = int(os.environ.get("VALDRY_SOAK_RESTARTS", "3"))
KILLS = int(os.environ.get("VALDRY_SOAK_KILLS", "2"))
# Between two disturbances: long enough for the agent to come back (its reconnect delay starts
# at one second again once a connection lasted one keep-alive interval, 2 s here).
GAP = (2.5, 4.0)


@dataclass
class Run:
    """One delivery of a message to a process of the agent."""
    ran: bool = False       # its action started
    ended: bool = False     # its action ended ("action ok" or "action failed")
    skipped: bool = False   # "message already handled"
    finished: bool = False  # the handling returned (the journal was written)


@dataclass
class Tally:
    runs: dict = field(default_factory=dict)  # message index -> [Run, ...] in order

    def add(self, index):
        run = Run()
        self.runs.setdefault(index, []).append(run)
        return run


def read_runs(processes):
    """The runs of every message, from the logs of the agent's processes in the order they
    ran; `processes` holds (agent, stopped cleanly)."""
    tally = Tally()
    for agent, clean in processes:
        current = None
        for line in agent.output():
            parsed = parse_log(line)
            if not parsed:
                continue
            _, _, message, attrs = parsed
            if message == "received":
                if current:
                    current.finished = True
                payload = json.loads(attrs["payload"])["payload"]
                path = payload.get("destination_path")
                current = tally.add(int(os.path.basename(path))) if path else None
            elif message == "action start" and current:
                current.ran = True
            elif message in ("action ok", "action failed") and current:
                current.ended = True
            elif message == "message already handled" and current:
                current.skipped = True
        if current and clean:
            current.finished = True
    return tally


class Backend(mqtt_peers.Paho):
    """A publisher with a persistent session that keeps its QoS 2 messages through broker
    restarts: paho queues what is published while it is away and sends it again after."""

    def __init__(self, port):
        super().__init__(port, client_id="soak-" + uuid.uuid4().hex, user=BACKEND_USER,
                         password=BACKEND_PASSWORD, clean_session=False, keepalive=10)
        self.client.max_inflight_messages_set(100)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.sent = []          # message ids, in order
        self.completed = set()  # message ids the broker has taken (PUBCOMP)
        self.client.on_publish = self._on_publish

    def _on_publish(self, client, userdata, mid):
        with self._cv:
            self.completed.add(mid)
            self._cv.notify_all()

    def send(self, topic, payload):
        # Queued when the broker is away (the result then says "not connected"), sent after.
        info = self.client.publish(topic, payload, qos=2)
        with self._cv:
            self.sent.append(info.mid)

    def wait_all_sent(self, timeout):
        with self._cv:
            if not self._cv.wait_for(lambda: self.completed.issuperset(self.sent), timeout):
                missing = len(set(self.sent) - self.completed)
                raise TimeoutError(f"the backend could not publish {missing}")


def test_a_job_runs_once_through_broker_restarts_and_kills(tmp_path, cloud, agents):
    env = agent_env(tmp_path, cloud, VALDRY_TEST_KEEP_ALIVE_SECONDS="2")
    placed = tmp_path / "placed"
    placed.mkdir()
    processes = []  # (agent, stopped cleanly)
    agent = agents(env)
    agent.wait_for(msg("connected to broker"), timeout=60)
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    cloud.backend.close()  # the broker restarts would break it; ours reconnects
    cloud.backend = None

    rng = random.Random(os.environ.get("VALDRY_SOAK_SEED", str(time.time_ns())))
    disturbances = ["restart"] * RESTARTS + ["kill"] * KILLS
    rng.shuffle(disturbances)
    duration = sum(rng.uniform(*GAP) for _ in disturbances) or 1.0

    backend = Backend(cloud.broker.port)
    topic = f"device/{device_id}/incoming"

    def publish_all():
        started = time.monotonic()
        for i in range(MESSAGES):
            # Spread over the disturbances: every one of them meets messages in flight.
            delay = started + duration * i / MESSAGES - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            backend.send(topic, json.dumps({"action": "PlaceFile", "payload": {
                "destination_path": str(placed / str(i)), "content": f"message {i}\n"}}))

    publisher = threading.Thread(target=publish_all)
    publisher.start()
    try:
        for disturbance in disturbances:
            time.sleep(rng.uniform(*GAP))
            if disturbance == "restart":
                cloud.broker.restart()
            else:
                agent.kill()
                processes.append((agent, False))
                agent = agents(env)
        publisher.join()
        backend.wait_all_sent(timeout=120)

        # Every message handled: each placed its file (a file placed twice looks the same; the
        # logs tell the runs apart below).
        deadline = time.monotonic() + 120 + MESSAGES * 0.02
        while len(os.listdir(placed)) < MESSAGES:
            assert time.monotonic() < deadline, f"{len(os.listdir(placed))} of {MESSAGES} placed"
            time.sleep(0.2)
        # A last message: once it is received, the handling of every message before it has
        # finished (one delivery thread), journal writes included.
        marker = "soak-end-" + uuid.uuid4().hex
        backend.send(topic, json.dumps({"action": "Notify", "payload": {"end": marker}}))
        agent.wait_for(msg("received") + f".*{marker}", timeout=60)
    finally:
        backend.close()
    assert agent.stop() == 0
    processes.append((agent, True))

    # Each process's log beside the test's files, for a look at what the figures count.
    for n, (a, _) in enumerate(processes):
        (tmp_path / f"agent-{n}.log").write_text("\n".join(a.output()) + "\n")
    tally = read_runs(processes)
    # Lost: never run to its end (a run whose process was killed right after the action ended
    # may or may not have been acknowledged; it is not lost either way).
    lost = [i for i in range(MESSAGES)
            if not any(r.ended or r.skipped for r in tally.runs.get(i, []))]
    again_after_finish = []  # goal: none
    again_after_kill = 0     # runs of a message whose earlier handling a kill cut short
    for i, runs in tally.runs.items():
        done = cut = False
        for r in runs:
            if r.ran and done:
                again_after_finish.append(i)
            elif r.ran and cut:
                again_after_kill += 1
            if r.finished:
                done = done or r.ran or r.skipped
            else:
                cut = True
    runs_total = sum(r.ran for runs in tally.runs.values() for r in runs)
    skipped = sum(r.skipped for runs in tally.runs.values() for r in runs)
    for i in range(MESSAGES):
        assert (placed / str(i)).read_text() == f"message {i}\n"
    print(f"\nsoak: {MESSAGES} messages, {RESTARTS} broker restarts, {KILLS} agent kills, "
          f"{duration:.0f} s; {runs_total} runs of the action, {skipped} redeliveries recognised "
          f"as handled, {again_after_kill} runs again after a kill cut one short, "
          f"{len(again_after_finish)} runs again after a finished handling, {len(lost)} lost")
    assert lost == [], {i: tally.runs.get(i) for i in lost}
    assert again_after_finish == []

"""A job runs once across a kill or a quit: a message whose action finished is recorded in the
handled-message journal before its acknowledgement, so that mosquitto's redelivery of it (same
packet identifier, DUP set) after an end between the two is acknowledged without running the
action again. An end during the action still runs it again, identical messages sent one after
the other each run, and a damaged journal only costs a warning."""

import threading
import time

import pytest

import peers
from cloud import agent_env, log_lines, msg, settle

PAUSE = {"VALDRY_TEST_PAUSE_BEFORE_ACK": "1"}
ALREADY = "message already handled"
JOB = "job-to-run-once"
EMPTY_JOURNAL = b"valdry handled messages 1\nend 0\n"


def journal_file(tmp_path):
    return tmp_path / "data" / "orvi" / "valdry" / "handled_messages"


class Sink:
    """The HTTP server that PlaceFile posts the placed file back to: each post is one run of
    the action. With `hold_first`, the first post is answered only once released."""

    def __init__(self, hold_first=False):
        self.posts = []
        self.arrived = threading.Event()
        self.release = threading.Event()
        self.hold_first = hold_first
        self.server = peers.HttpServer({"/placed": self._post})

    def _post(self, handler):
        self.posts.append(handler.request_body)
        self.arrived.set()
        if self.hold_first and len(self.posts) == 1:
            self.release.wait(60)  # held until the agent has been killed
        return 200, {"Content-Type": "application/json"}, b'{"ok": true}'

    def __enter__(self):
        self.server.__enter__()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.server.__exit__(*exc)

    def job(self, tmp_path, content):
        placed = tmp_path / "placed.txt"
        return {"destination_path": str(placed), "content": content, "read_from": str(placed),
                "post_url": self.server.url("/placed")}


def connected(agents, env, cloud, subscriptions=1):
    agent = agents(env)
    agent.wait_for(msg("connected to broker"))
    cloud.wait_subscribed(cloud.issued[0]["id"], subscriptions)
    return agent


@pytest.mark.parametrize("qos", [1, 2])
@pytest.mark.parametrize("moment,runs,skipped", [
    # Ended between the journal write and the acknowledgement: the redelivery is recognised.
    ("before the acknowledgement", 1, 1),
    # Ended while the action ran: nothing was recorded, the redelivery runs it again.
    ("during the action", 2, 0),
])
# Killed, or quit by SIGTERM: a quit does not wait for the running action, whose message
# stays unacknowledged although the connection ends with DISCONNECT.
@pytest.mark.parametrize("end", ["kill", "SIGTERM"])
def test_end_then_redelivery(tmp_path, cloud, agents, qos, moment, runs, skipped, end):
    env = agent_env(tmp_path, cloud)
    agent = connected(agents, {**env, **PAUSE}, cloud)
    device_id = cloud.issued[0]["id"]
    with Sink(hold_first=moment == "during the action") as sink:
        cloud.send(device_id, "PlaceFile", sink.job(tmp_path, JOB), qos=qos)
        if moment == "before the acknowledgement":
            agent.wait_for(msg("paused before acknowledgement"), timeout=30)
            assert journal_file(tmp_path).exists()
        else:
            assert sink.arrived.wait(30), "the action never posted"
        if end == "kill":
            agent.kill()
        else:
            assert agent.stop() == 0
        sink.release.set()

        again = connected(agents, env, cloud, subscriptions=2)
        again.wait_for(msg("received") + ".*" + JOB, timeout=30)
        settle(again, cloud, device_id)
        assert len(sink.posts) == runs, sink.posts
        already = log_lines(again, ALREADY)
        assert len(already) == skipped, already
        assert all(a["action"] == "PlaceFile" and level == "INFO"
                   for _, level, _, a in already), already
        # The action's second run, when there is one, and the settling Notify.
        assert len(log_lines(again, "action ok")) == runs

        # Acknowledged this time: the broker has nothing left of it for the next start.
        assert again.stop() == 0
        third = connected(agents, env, cloud, subscriptions=3)
        settle(third, cloud, device_id)
        assert not [line for line in third.output() if JOB in line]
        assert len(sink.posts) == runs


def test_identical_messages_sent_one_after_the_other_both_run(tmp_path, cloud, agents):
    agent = connected(agents, agent_env(tmp_path, cloud), cloud)
    device_id = cloud.issued[0]["id"]
    with Sink() as sink:
        for qos in (2, 2, 1, 1):
            cloud.send(device_id, "PlaceFile", sink.job(tmp_path, "twice"), qos=qos)
        settle(agent, cloud, device_id)
        assert sink.posts == [b"twice"] * 4
    assert log_lines(agent, ALREADY) == []


@pytest.mark.parametrize("damage", ["truncated", "garbage"])
def test_damaged_journal_is_reported_once_and_the_agent_goes_on(tmp_path, cloud, agents, damage):
    env = agent_env(tmp_path, cloud)
    agent = connected(agents, env, cloud)
    device_id = cloud.issued[0]["id"]
    settle(agent, cloud, device_id)
    journal = journal_file(tmp_path)
    # Each handled message is recorded, and leaves again once the broker confirmed its
    # acknowledgement (a round trip after the action): nothing stays that could be taken for
    # a later message.
    text = b""
    deadline = time.monotonic() + 10
    while text != EMPTY_JOURNAL:
        assert time.monotonic() < deadline, text
        time.sleep(0.05)
        text = journal.read_bytes() if journal.exists() else b""
    assert agent.stop() == 0
    if damage == "truncated":
        # A journal with an entry, cut short in the middle of it.
        whole = text.replace(b"end 0\n", b"7 " + b"ab" * 32 + b" 1765000000\nend 1\n")
        journal.write_bytes(whole[:len(whole) // 2])
    else:
        journal.write_bytes(bytes(range(256)) * 4)

    again = connected(agents, env, cloud, subscriptions=2)
    settle(again, cloud, device_id)
    warned = log_lines(again, "handled-message journal damaged, starting empty")
    assert len(warned) == 1, warned
    assert warned[0][1] == "WARN" and warned[0][3]["path"] == str(journal)
    assert journal.read_bytes().startswith(b"valdry handled messages 1\n")

    # Replaced by a good journal: the next start has nothing to report.
    assert again.stop() == 0
    third = connected(agents, env, cloud, subscriptions=3)
    settle(third, cloud, device_id)
    assert log_lines(third, "handled-message journal damaged, starting empty") == []

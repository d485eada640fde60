"""The device link keeps its promises across failures: a broker restart while connected, an
agent killed in the middle of an action, and messages sent while the agent is not running."""

import json
import os
import signal
import threading
import uuid
from datetime import datetime, timezone

import mqtt_peers
import peers
from cloud import BACKEND_PASSWORD, BACKEND_USER, agent_env, log_lines, msg


def received(agent, marker):
    """The "received" lines whose payload holds `marker`."""
    return [r for r in log_lines(agent, "received") if marker in r[3]["payload"]]


def test_broker_restart_reconnects_resubscribes_and_delivers_what_was_queued(
        tmp_path, cloud, agents):
    agent = agents(agent_env(tmp_path, cloud))
    agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)

    start = len(agent.output())
    cloud.backend.close()
    cloud.broker.stop()
    agent.wait_for(msg("connection lost"), start=start)
    agent.wait_for(r"msg=status msg=disconnected$", start=start)
    cloud.broker.start()
    cloud.connect_backend()
    cloud.send(device_id, "Notify", {"sent": "while away"})

    agent.wait_for(msg("connected to broker"), start=start, timeout=60)
    agent.wait_for(r"msg=status msg=connected$", start=start)
    cloud.wait_subscribed(device_id, 2)
    agent.wait_for(msg("received") + r'.*while away', start=start, timeout=30)
    agent.wait_for(msg("action ok") + r"action=Notify", start=start)
    # The subscription is in place again for messages sent from now on.
    cloud.send(device_id, "Notify", {"sent": "after"})
    agent.wait_for(msg("received") + r".*after", start=start)


def test_status_tells_the_truth_while_the_broker_is_frozen(tmp_path, cloud, agents):
    agent = agents(agent_env(tmp_path, cloud))
    agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    # A backend whose keep-alive outlasts the freeze, so that it can publish during it.
    patient = mqtt_peers.Paho(cloud.broker.port, client_id="patient-" + uuid.uuid4().hex,
                              user=BACKEND_USER, password=BACKEND_PASSWORD, keepalive=300)

    start = len(agent.output())
    frozen_at = datetime.now(timezone.utc)
    os.kill(cloud.broker.proc.pid, signal.SIGSTOP)
    try:
        agent.wait_for(r"msg=status msg=disconnected$", start=start, timeout=30)
        during = patient.publish_nowait(f"device/{device_id}/incoming", json.dumps(
            {"action": "Notify", "payload": {"sent": "during the freeze"}}), 2)
        # Frozen for 45 s in all; whatever the agent reports meanwhile must not be "connected".
        remaining = 45 - (datetime.now(timezone.utc) - frozen_at).total_seconds()
        assert remaining > 0
        threading.Event().wait(remaining)
        statuses = [(t, a["msg"]) for t, _, _, a in log_lines(agent, "status")
                    if t >= frozen_at]
    finally:
        resumed_at = datetime.now(timezone.utc)
        os.kill(cloud.broker.proc.pid, signal.SIGCONT)

    assert statuses[0][1] == "disconnected"
    assert (statuses[0][0] - frozen_at).total_seconds() < 25
    assert all(status == "disconnected" for _, status in statuses), statuses
    agent.wait_for(r"msg=status msg=connected$", start=start, timeout=40)
    connected = [t for t, _, _, a in log_lines(agent, "status")
                 if a["msg"] == "connected" and t >= frozen_at]
    assert (connected[0] - resumed_at).total_seconds() < 35
    patient.wait_published(during, 30)

    agent.wait_for(msg("received") + r".*during the freeze", start=start, timeout=30)
    cloud.connect_backend()
    cloud.send(device_id, "Notify", {"sent": "after the freeze"})
    agent.wait_for(msg("received") + r".*after the freeze", start=start, timeout=30)
    assert len(received(agent, "during the freeze")) == 1
    patient.close()


def test_message_cut_short_by_a_kill_runs_again_after_the_next_start(tmp_path, cloud, agents):
    arrived, release = threading.Event(), threading.Event()
    posts = []

    def slow(handler):
        posts.append(handler.request_body)
        arrived.set()
        if len(posts) == 1:
            release.wait(60)  # held until the agent has been killed
        return 200, {"Content-Type": "application/json"}, b'{"ok": true}'

    env = agent_env(tmp_path, cloud)
    agent = agents(env)
    agent.wait_for(msg("connected to broker"))
    cloud.wait_subscribed(cloud.issued[0]["id"])
    placed = tmp_path / "placed.txt"
    with peers.HttpServer({"/slow": slow}) as sink:
        cloud.send(cloud.issued[0]["id"], "PlaceFile", {
            "destination_path": str(placed), "content": "hello", "read_from": str(placed),
            "post_url": sink.url("/slow")})
        assert arrived.wait(30), "the action never posted"
        agent.kill()
        release.set()

        again = agents(env)
        again.wait_for(msg("action ok") + r"action=PlaceFile", timeout=30)
    assert posts == [b"hello", b"hello"]
    assert len(received(again, "PlaceFile")) == 1


def test_message_sent_while_stopped_is_handled_once_after_the_next_start(
        tmp_path, cloud, agents):
    env = agent_env(tmp_path, cloud)
    agent = agents(env)
    agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    assert agent.stop() == 0

    cloud.send(device_id, "Notify", {"sent": "while stopped"})
    again = agents(env)
    again.wait_for(msg("received") + r".*while stopped", timeout=30)
    # Delivery is in order: once a later message is handled, no copy of the first is due.
    cloud.send(device_id, "Notify", {"sent": "later"})
    again.wait_for(msg("received") + r".*later", timeout=30)
    assert len(received(again, "while stopped")) == 1
    assert json.loads(received(again, "while stopped")[0][3]["payload"])["action"] == "Notify"

"""The agent against the brokers that fleets run besides mosquitto: aedes (in-memory
persistence) and RabbitMQ's MQTT plugin, which takes QoS 2 messages at QoS 1 (it answers a QoS
2 PUBLISH with PUBACK and grants a QoS 2 subscription QoS 1). Each broker has the same
per-device rights as the tests' mosquitto. One broker per kind serves the tests of the file."""

import json
import threading

import pytest

import other_brokers
import peers
from cloud import Cloud, agent_env, credential_file, log_lines, msg

DOWNGRADES = {"rabbitmq": True, "aedes": False}


@pytest.fixture(scope="module", params=["aedes", "rabbitmq"])
def broker(request, tmp_path_factory, pki):
    kind = request.param
    workdir = tmp_path_factory.mktemp(kind)
    if kind == "aedes":
        b = other_brokers.Aedes(workdir)
        b.start()
        yield kind, b
        b.stop()
    else:
        if not other_brokers.have_rabbitmq():
            pytest.fail("rabbitmq-server is not installed (scripts/install-deps)")
        b = other_brokers.RabbitMQ(workdir, tls=pki)
        try:
            b.start()
            yield kind, b
        finally:
            b.close()


@pytest.fixture
def cloud(tmp_path, pki, broker):
    with Cloud(tmp_path / "cloud", pki, broker=broker[1]) as c:
        yield c


def start_connected(tmp_path, cloud, agents):
    """An agent that registered, connected and subscribed; returns (agent, device id)."""
    agent = agents(agent_env(tmp_path, cloud))
    agent.wait_for(msg("connected to broker"), timeout=60)
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    return agent, device_id


def run_action(cloud, agent, device_id, action, payload, qos):
    start = len(agent.output())
    cloud.send(device_id, action, payload, qos=qos)
    agent.wait_for(msg("action ok") + f"action={action}", start=start, timeout=30)


def test_registers_publishes_its_refresh_and_runs_actions_at_qos_1_and_2(
        tmp_path, broker, cloud, agents):
    kind = broker[0]
    agent, device_id = start_connected(tmp_path, cloud, agents)
    assert json.loads(credential_file(tmp_path).read_text())["id"] == device_id
    topic, _, members = cloud.publications(1)[0]
    assert topic == f"backend/{device_id}/10/publish"
    assert dict(members)["action"] == "company_device.RefreshDevice"

    for qos in (1, 2):
        run_action(cloud, agent, device_id, "Notify", {"qos": qos}, qos)
        placed = tmp_path / f"placed-q{qos}.txt"
        run_action(cloud, agent, device_id, "PlaceFile",
                   {"destination_path": str(placed), "content": f"at qos {qos}"}, qos)
        assert placed.read_text() == f"at qos {qos}"
    assert len(log_lines(agent, "received")) == 4  # each message once

    # The broker's answers below the asked QoS are reported once per connection.
    downgraded = log_lines(agent, "mqtt broker downgraded qos 2 to 1")
    granted = log_lines(agent, "mqtt broker granted lower qos")
    if DOWNGRADES[kind]:
        assert [(l[1], l[3]) for l in downgraded] == [
            ("WARN", {"topic": f"backend/{device_id}/10/publish"})]
        assert [(l[1], l[3]) for l in granted] == [
            ("WARN", {"filter": f"device/{device_id}/incoming", "requested": "2",
                      "granted": "1"})]
    else:
        assert downgraded == [] and granted == []


def test_broker_restart_reconnects_and_runs_the_next_action(tmp_path, broker, cloud, agents):
    agent, device_id = start_connected(tmp_path, cloud, agents)
    start = len(agent.output())
    cloud.backend.close()
    cloud.backend = None
    broker[1].restart()
    cloud.connect_backend()
    agent.wait_for(msg("connection lost"), start=start, timeout=30)
    agent.wait_for(msg("connected to broker"), start=start, timeout=90)
    cloud.wait_subscribed(device_id)
    run_action(cloud, agent, device_id, "Notify", {"sent": "after restart"}, 2)


def test_message_cut_short_by_a_kill_runs_again_after_the_next_start(
        tmp_path, broker, cloud, agents):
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
    agent.wait_for(msg("connected to broker"), timeout=60)
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    placed = tmp_path / "placed.txt"
    with peers.HttpServer({"/slow": slow}) as sink:
        cloud.send(device_id, "PlaceFile", {
            "destination_path": str(placed), "content": "hello", "read_from": str(placed),
            "post_url": sink.url("/slow")})
        assert arrived.wait(30), "the action never posted"
        agent.kill()
        release.set()

        again = agents(env)
        again.wait_for(msg("action ok") + r"action=PlaceFile", timeout=60)
    assert posts == [b"hello", b"hello"]
    assert len([r for r in log_lines(again, "received") if "PlaceFile" in r[3]["payload"]]) == 1


@pytest.mark.parametrize("broker", ["rabbitmq"], indirect=True)
def test_over_a_websocket_through_the_web_mqtt_plugin(tmp_path, broker, cloud, agents):
    url = f"wss://127.0.0.1:{broker[1].wss_port}/ws"
    agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=url))
    agent.wait_for(msg("connected to broker") + f"broker={url}", timeout=60)
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    run_action(cloud, agent, device_id, "Notify", {"over": "wss"}, 1)
    placed = tmp_path / "placed.txt"
    run_action(cloud, agent, device_id, "PlaceFile",
               {"destination_path": str(placed), "content": "over the web plugin"}, 2)
    assert placed.read_text() == "over the web plugin"


@pytest.mark.parametrize("position", ["first", "second"])
def test_kill_before_the_acknowledgement(tmp_path, broker, cloud, agents, position):
    """A job killed after its action and before its acknowledgement. aedes sends it again
    without DUP, so it runs again, as it did before the journal. RabbitMQ sends it with DUP but
    numbers it afresh on the new connection (identifiers start at 1 on each), so the journal
    recognises it only as the first message of both connections; as the second (after a
    message that is not valid, acknowledged at once and not journaled) its new identifier
    differs and it runs again. Either way it is never taken for handled wrongly."""
    posts = []

    def sink_post(handler):
        posts.append(handler.request_body)
        return 200, {"Content-Type": "application/json"}, b'{"ok": true}'

    env = agent_env(tmp_path, cloud)
    agent = agents({**env, "VALDRY_TEST_PAUSE_BEFORE_ACK": "1"})
    agent.wait_for(msg("connected to broker"), timeout=60)
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    placed = tmp_path / "placed.txt"
    with peers.HttpServer({"/placed": sink_post}) as sink:
        if position == "second":
            cloud.send(device_id, None, raw="not a job", qos=1)
        cloud.send(device_id, "PlaceFile", {
            "destination_path": str(placed), "content": "job", "read_from": str(placed),
            "post_url": sink.url("/placed")}, qos=2)
        agent.wait_for(msg("paused before acknowledgement"), timeout=30)
        agent.kill()

        again = agents(env)
        recognised = broker[0] == "rabbitmq" and position == "first"
        if recognised:
            again.wait_for(msg("message already handled") + r"action=PlaceFile", timeout=60)
        else:
            again.wait_for(msg("action ok") + r"action=PlaceFile", timeout=60)
    assert posts == ([b"job"] if recognised else [b"job", b"job"])
    assert len(log_lines(again, "message already handled")) == (1 if recognised else 0)

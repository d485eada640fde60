"""Agents on a three-node RabbitMQ cluster, given every node in their broker URL. The node that
holds an agent dies (SIGKILL: its clients' connections drop, it says goodbye to nobody); the
agent moves to another node on its next attempt, subscribes there, and what the backend sent it
meanwhile, kept in the persistent session's quorum queue, is handled once. Then the node comes
back, the cluster is whole again and the agents go on working. One cluster serves the file."""

import json
import uuid

import pytest

import other_brokers
from cloud import Cloud, action_runs, agent_env, credential_file, log_lines, msg, parse_log

AGENTS = 3


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    if not other_brokers.have_rabbitmq():
        pytest.fail("rabbitmq-server is not installed (scripts/install-deps)")
    c = other_brokers.RabbitCluster(tmp_path_factory.mktemp("cluster"))
    try:
        c.start()
        yield c
    finally:
        c.close()


@pytest.fixture
def cloud(tmp_path, pki, cluster):
    with Cloud(tmp_path / "cloud", pki, broker=cluster) as c:
        yield c


def node_of(cluster, attrs):
    """The index of the node that a log line's `node` attribute (host:port) names."""
    return cluster.index_of_port(attrs["node"].rsplit(":", 1)[1])


def lines_since(agent, start):
    """The parsed log lines of the agent from index `start` on."""
    return [p for p in map(parse_log, agent.output()[start:]) if p]


def messages_between(lines, first, last):
    """The messages of the lines after the first line with message `first` and before the next
    line with message `last`."""
    seen = [p[2] for p in lines]
    begin = seen.index(first)
    end = seen.index(last, begin)
    return lines[begin + 1:end]


def place(cloud, device_id, path, content):
    cloud.send(device_id, "PlaceFile", {"destination_path": str(path), "content": content},
               qos=1)


def start_fleet(tmp_path, cloud, cluster, agents):
    """AGENTS agents with the list URL, each connected and subscribed: [(agent, device id,
    node index)]."""
    fleet = []
    for n in range(AGENTS):
        home = tmp_path / f"agent-{n}"
        agent = agents(agent_env(home, cloud, VALDRY_BROKER_URL=cluster.url()))
        _, line = agent.wait_for(msg("connected to broker"), timeout=60)
        device_id = json.loads(credential_file(home).read_text())["id"]
        cloud.wait_subscribed(device_id)
        fleet.append((agent, device_id, node_of(cluster, parse_log(line)[3])))
    return fleet


def assert_where_logged(cluster, fleet):
    """The broker holds each agent's connection on the node that the agent's log names, and
    nowhere else."""
    connections = cluster.connections()
    assert {device_id: connections.get(device_id) for _, device_id, _ in fleet} == {
        device_id: [at] for _, device_id, at in fleet}


def test_agents_of_a_killed_node_move_on_and_get_what_was_sent_meanwhile_once(
        tmp_path, cluster, cloud, agents):
    fleet = start_fleet(tmp_path, cloud, cluster, agents)
    assert_where_logged(cluster, fleet)

    # The node with the most agents dies.
    holders = [at for _, _, at in fleet]
    victim = max(set(holders), key=holders.count)
    starts = [len(agent.output()) for agent, _, _ in fleet]
    cluster.kill(victim)
    cloud.connect_backend()  # on a running node: its own may have been the victim
    markers = {}
    for n, (_, device_id, _) in enumerate(fleet):
        markers[n] = "outage-" + uuid.uuid4().hex
        place(cloud, device_id, tmp_path / f"outage-{n}.txt", markers[n])

    for n, (agent, device_id, at) in enumerate(fleet):
        agent.wait_for(msg("action ok") + r"action=PlaceFile", start=starts[n], timeout=90)
        assert (tmp_path / f"outage-{n}.txt").read_text() == markers[n]
        lines = lines_since(agent, starts[n])
        connected = [p for p in lines if p[2] == "connected to broker"]
        if at != victim:
            # The cluster dropped only the dead node's clients.
            assert connected == [] and "connection lost" not in [p[2] for p in lines]
            continue
        # One attempt after the loss: the dead node passed over, another one taken.
        between = messages_between(lines, "connection lost", "connected to broker")
        assert "mqtt connect failed" not in [p[2] for p in between]
        assert {node_of(cluster, p[3]) for p in between
                if p[2] == "mqtt broker node failed"} <= {victim}
        assert node_of(cluster, connected[0][3]) != victim
        # Subscribed there (the broker's answer lowers the QoS, which the agent reports), and
        # the message came on that connection.
        after = [p[2] for p in lines[lines.index(connected[0]):]]
        assert "mqtt broker granted lower qos" in after and "received" in after
        fleet[n] = (agent, device_id, node_of(cluster, connected[0][3]))

    assert_where_logged(cluster, fleet)

    cluster.start_node(victim)  # back once every node runs and every queue has its members
    later = {}
    for n, (agent, device_id, _) in enumerate(fleet):
        start = len(agent.output())
        later[n] = "after-" + uuid.uuid4().hex
        place(cloud, device_id, tmp_path / f"after-{n}.txt", later[n])
        agent.wait_for(msg("action ok") + r"action=PlaceFile", start=start, timeout=30)
        assert (tmp_path / f"after-{n}.txt").read_text() == later[n]
    # Each message ran once: a redelivery of the first would have come before the second.
    for n, (agent, _, _) in enumerate(fleet):
        runs = action_runs(lines_since(agent, 0), "content")
        assert (runs.get(markers[n], 0), runs.get(later[n], 0)) == (1, 1)
        assert log_lines(agent, "message already handled") == []

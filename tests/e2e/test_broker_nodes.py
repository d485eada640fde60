"""A broker with several nodes: a URL that lists them, and a name with several addresses. The
agent passes over a node that refuses within one connect attempt, names the node it reached,
and tries a node that dropped it after the others."""

import peers
from cloud import agent_env, log_lines, msg


def connected_nodes(agent):
    return [line[3]["node"] for line in log_lines(agent, "connected to broker")]


def failed_nodes(agent):
    return [line[3]["node"] for line in log_lines(agent, "mqtt broker node failed")]


def assert_no_attempt_failed(agent):
    for message in ("mqtt loop failed", "mqtt connect failed", "connection lost"):
        assert not log_lines(agent, message), message


def test_a_listed_node_that_refuses_is_passed_over_within_one_attempt(tmp_path, cloud, agents):
    # Three dead nodes and a live one: in most orders the refresh publication, which makes a
    # single connect attempt, meets a refusal before it reaches the live node.
    live = f"127.0.0.1:{cloud.broker.port}"
    dead = [f"127.0.0.1:{peers.free_port()}" for _ in range(3)]  # nothing listens
    url = "mqtt://" + ",".join(dead[:2] + [live] + dead[2:])
    agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=url))
    agent.wait_for(msg("connected to broker"), timeout=30)
    cloud.wait_subscribed(cloud.issued[0]["id"])

    assert connected_nodes(agent) == [live]
    assert set(failed_nodes(agent)) <= set(dead)
    # Each refusal is remembered, so no dead node is dialled a second time.
    assert len(failed_nodes(agent)) == len(set(failed_nodes(agent)))
    assert_no_attempt_failed(agent)
    assert log_lines(agent, "connected to broker")[0][3]["broker"] == url


def test_a_name_with_a_refusing_address_connects_through_the_other(tmp_path, cloud, agents):
    # mosquitto listens on 127.0.0.1 only: 127.0.0.2, also loopback, refuses.
    port = cloud.broker.port
    agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=f"mqtt://cluster.test:{port}",
                             VALDRY_TEST_HOSTS="cluster.test=127.0.0.2,127.0.0.1"))
    agent.wait_for(msg("connected to broker"), timeout=30)
    cloud.wait_subscribed(cloud.issued[0]["id"])

    assert connected_nodes(agent) == [f"127.0.0.1:{port}"]
    assert set(failed_nodes(agent)) <= {f"127.0.0.2:{port}"}
    assert_no_attempt_failed(agent)


def test_a_node_that_drops_the_connection_is_tried_after_the_others(tmp_path, cloud, agents):
    with peers.DroppingServer() as dropping:
        live = f"127.0.0.1:{cloud.broker.port}"
        url = f"mqtt://127.0.0.1:{dropping.port},{live}"
        agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=url))
        agent.wait_for(msg("connected to broker"), timeout=60)
        cloud.wait_subscribed(cloud.issued[0]["id"])
        assert connected_nodes(agent) == [live]
        # Dialled at most once: after its drop it comes after the live node. Plain MQTT
        # learns of the drop only from the CONNECT's answer, after the stream has opened, so
        # the attempt fails and the next one goes to the live node.
        assert dropping.accepted <= 1
        assert len(log_lines(agent, "mqtt loop failed")) == dropping.accepted

"""The agent's goodbye to the broker: whichever way it quits, its long-lived connection ends with
DISCONNECT, which mosquitto logs as "Client <id> disconnected." (a connection that just ends is
"closed its connection."; docs/notes/mosquitto.md). A broker that does not read cannot hold the
exit: the goodbye has a bound of its own."""

import os
import signal

import pytest

from cloud import agent_env, msg

# Three times the bound the agent keeps (250 ms grace and the DISCONNECT's write), for a loaded
# machine; below the 2 s that a close waiting for the broker's end would take.
EXIT_WAIT = 1.5


def connected(agents, env, cloud):
    """An agent whose long-lived connection is up and subscribed (its refresh publication's
    short connection has ended before), and the device's identifier."""
    agent = agents(env)
    agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    return agent, device_id


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"),
                                      (signal.SIGINT, "interrupt")])
def test_a_quit_signal_ends_the_connection_with_disconnect(tmp_path, cloud, agents, sig, name):
    agent, device_id = connected(agents, agent_env(tmp_path, cloud), cloud)
    start = cloud.broker_log_mark()
    agent.signal(sig)
    assert agent.proc.wait(timeout=10) == 0
    agent.wait_for(rf'msg="Received signal: {name}\. Quitting\.\.\."', stream="stderr")
    assert cloud.connection_end(device_id, start) == f"Client {device_id} disconnected."


def test_a_broker_that_does_not_read_cannot_hold_the_exit(tmp_path, cloud, agents):
    agent, device_id = connected(agents, agent_env(tmp_path, cloud), cloud)
    start = cloud.broker_log_mark()
    os.kill(cloud.broker.proc.pid, signal.SIGSTOP)
    try:
        agent.signal(signal.SIGTERM)
        assert agent.proc.wait(timeout=EXIT_WAIT) == 0
    finally:
        os.kill(cloud.broker.proc.pid, signal.SIGCONT)
    # The DISCONNECT went out all the same, and the broker reads it once it runs again.
    assert cloud.connection_end(device_id, start) == f"Client {device_id} disconnected."

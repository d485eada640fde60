"""A broker that accepts every connection and drops it right after its CONNACK: the device
link's reconnects follow a growing delay instead of coming every second. (About 65 s: a file
of its own, so that CTest runs it beside the others.)"""

import json
import time

import peers
from cloud import agent_env, credential_file, msg
from mqtt_peers import FakeBroker

WINDOW = 60.0


def test_connections_dropped_after_connack_are_retried_with_a_growing_delay(tmp_path):
    stored = credential_file(tmp_path)
    stored.parent.mkdir(parents=True)
    stored.write_text(json.dumps({"id": "dev-1", "username": "u", "password": "p"}))
    stored.chmod(0o600)
    # The first connection, the refresh publication's, gets through; every later one (the
    # long-lived connection and its reconnects) is closed right after the CONNACK.
    with FakeBroker(0, serve=1) as fake:
        agent = peers.Agent(agent_env(tmp_path, VALDRY_BROKER_HOST="127.0.0.1",
                                      VALDRY_BROKER_PORT=str(fake.port),
                                      VALDRY_INIT_HOST="127.0.0.1:9"))
        try:
            agent.wait_for(msg("connected to broker"), timeout=30)
            first = fake.connect_times[1]
            time.sleep(max(0.0, first + WINDOW - time.monotonic()))  # the observed window
            attempts = [t for t in fake.connect_times[1:] if t < first + WINDOW]
        finally:
            agent.kill()
    # Delays of 1, 2, 4, 8, 16, 30 s, each waited for between half and all of it ("equal
    # jitter"), plus the moment that each connection lasted.
    gaps = [b - a for a, b in zip(attempts, attempts[1:])]
    assert 6 <= len(attempts) <= 10, gaps
    for gap, delay in zip(gaps, (1, 2, 4, 8, 16)):
        assert delay / 2 <= gap <= delay + 1.5, gaps

"""With the broker unreachable the device link retries after 5, 10, 20 ... seconds and never
reports a status. (About 40 s: a file of its own, so that CTest runs it beside the others.)"""

import json

import peers
from cloud import agent_env, credential_file, log_lines, msg, wait_nth


def test_unreachable_broker_is_retried_after_growing_waits(tmp_path):
    stored = credential_file(tmp_path)
    stored.parent.mkdir(parents=True)
    stored.write_text(json.dumps({"id": "dev-1", "username": "u", "password": "p"}))
    stored.chmod(0o600)
    closed_port = peers.free_port()
    agent = peers.Agent(agent_env(tmp_path, VALDRY_BROKER_HOST="127.0.0.1",
                                  VALDRY_BROKER_PORT=str(closed_port),
                                  VALDRY_INIT_HOST="127.0.0.1:9"))
    try:
        wait_nth(agent, msg("mqtt loop failed"), 4, timeout=40)
        failures = log_lines(agent, "mqtt loop failed")[:4]
        gaps = [(b[0] - a[0]).total_seconds() for a, b in zip(failures, failures[1:])]
        for gap, wait in zip(gaps, (5, 10, 20)):
            assert wait - 0.5 <= gap <= wait + 5, gaps
        assert all(f[3]["err"].startswith("publish refresh: ") for f in failures)
        assert len(log_lines(agent, "loaded credentials")) == 4
        assert not log_lines(agent, "status")
        assert not log_lines(agent, "connected to broker")
    finally:
        agent.kill()

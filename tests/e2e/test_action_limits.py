"""Actions under hostile input, against the real program and real peers: a PlaceFile that
names an endless file to read back, and a Print whose URL never stops sending. Each fails
with its own error, the agent stays alive and bounded, and the message is not delivered again
after a restart."""

import itertools

import peers
from cloud import agent_env, log_lines, msg, settle

# The Print download limit of the test build, lowered so that the test need not send 512 MiB.
PDF_LIMIT = 4 << 20


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def start_connected(agents, env, cloud, subscriptions=1):
    agent = agents(env)
    agent.wait_for(msg("connected to broker"))
    cloud.wait_subscribed(cloud.issued[0]["id"], subscriptions)
    return agent


def failure_of(agent, action, start):
    """Waits for the action's "action failed" line after `start`; returns its "err"."""
    index, _ = agent.wait_for(msg("action failed") + r"action=" + action, start=start,
                              timeout=60)
    return log_lines(agent, "action failed")[-1][3]["err"]


def assert_not_delivered_again(agents, env, cloud, marker):
    """Restarts the agent; a later message is handled and the one with `marker` is not."""
    again = start_connected(agents, env, cloud, subscriptions=2)
    cloud.send(cloud.issued[0]["id"], "Notify", {"sent": "after the restart"})
    again.wait_for(msg("received") + r".*after the restart", timeout=30)
    again.wait_for(msg("action ok") + r"action=Notify", timeout=30)
    assert not [r for r in log_lines(again, "received") if marker in r[3]["payload"]]


def test_place_file_does_not_read_back_an_endless_file(tmp_path, cloud, agents):
    env = agent_env(tmp_path, cloud)
    agent = start_connected(agents, env, cloud)
    placed = tmp_path / "placed.txt"
    with peers.HttpServer({"/up": lambda h: (200, {}, b'{"ok": true}')}) as sink:
        before = rss_bytes(agent.proc.pid)
        start = len(agent.output())
        cloud.send(cloud.issued[0]["id"], "PlaceFile", {
            "destination_path": str(placed), "content": "placed", "read_from": "/dev/zero",
            "post_url": sink.url("/up")})
        err = failure_of(agent, "PlaceFile", start)
        assert err == "read back: /dev/zero is not a regular file"
        assert agent.proc.poll() is None
        assert rss_bytes(agent.proc.pid) - before < 256 << 20
        assert sink.requests == []
    assert placed.read_text() == "placed"
    settle(agent, cloud, cloud.issued[0]["id"])
    assert agent.stop() == 0
    assert_not_delivered_again(agents, env, cloud, "/dev/zero")


def test_print_of_an_endless_download_fails_at_the_limit(tmp_path, cloud, agents):
    temp = tmp_path / "temp"
    temp.mkdir()
    env = agent_env(tmp_path, cloud, TMPDIR=str(temp), VALDRY_TEST_MAX_PDF_BYTES=str(PDF_LIMIT))
    agent = start_connected(agents, env, cloud)

    def endless(handler):
        return 200, {"Content-Type": "application/pdf"}, itertools.chain(
            [b"%PDF-1.4\n"], itertools.repeat(b"0" * 65536))

    with peers.HttpServer({"/endless.pdf": endless}) as docs:
        start = len(agent.output())
        cloud.send(cloud.issued[0]["id"], "Print", {"url": docs.url("/endless.pdf")})
        err = failure_of(agent, "Print", start)
    assert err == f"download pdf: response body larger than {PDF_LIMIT} bytes"
    assert agent.proc.poll() is None
    assert list(temp.glob("orvi-print-*.pdf")) == []
    settle(agent, cloud, cloud.issued[0]["id"])
    assert agent.stop() == 0
    assert_not_delivered_again(agents, env, cloud, "endless.pdf")

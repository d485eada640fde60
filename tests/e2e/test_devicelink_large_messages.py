"""Large inbound messages: the agent logs every message as it arrives, and must keep a bounded
amount of it however much the backend sends. (A file of its own: it moves over 100 MiB
through the broker, and CTest runs it beside the others.)"""

import json

from cloud import agent_env, log_lines, msg, settle, wait_nth

WARM_UP = 10
MESSAGES = 40
BLOB_BYTES = 3 * 1024 * 1024
KEPT_BYTES = 4096  # what one log value keeps before the "… (N more bytes)" marker
MIB = 1024 * 1024


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def large_message(n):
    return json.dumps({"action": "Notify",
                       "payload": {"n": n, "blob": chr(ord("a") + n % 26) * BLOB_BYTES}})


def test_many_large_messages_keep_memory_bounded_and_are_handled_once(tmp_path, cloud, agents):
    env = agent_env(tmp_path, cloud)
    agent = agents(env)
    agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id)
    # A first burst brings the allocator to the working set that handling a burst of large
    # messages needs (the client's delivery queue, the decoded document); only what stays on
    # top of that for the next burst counts as growth.
    for n in range(WARM_UP):
        cloud.send(device_id, None, raw=large_message(n))
    wait_nth(agent, msg("action ok") + r"action=Notify", WARM_UP, timeout=60)
    before = resident_bytes(agent.proc.pid)

    bodies = [large_message(n) for n in range(MESSAGES)]
    for body in bodies:
        cloud.send(device_id, None, raw=body)
    wait_nth(agent, msg("action ok") + r"action=Notify", WARM_UP + MESSAGES, timeout=60)
    assert agent.proc.poll() is None
    growth = resident_bytes(agent.proc.pid) - before
    assert growth < 48 * MIB, f"resident memory grew by {growth / MIB:.1f} MiB"

    # Each "received" line shows the start of its message and how much was left out.
    received = [r[3]["payload"] for r in log_lines(agent, "received")[-MESSAGES:]]
    assert received == [body[:KEPT_BYTES] + f"\u2026 ({len(body) - KEPT_BYTES} more bytes)"
                        for body in bodies]

    # All were acknowledged: none comes again after a restart.
    settle(agent, cloud, device_id)
    assert agent.stop() == 0
    again = agents(env)
    again.wait_for(msg("connected to broker"))
    cloud.send(device_id, "Notify", {"after": "restart"})
    again.wait_for(msg("received") + r".*after.*restart")
    again.wait_for(msg("action ok") + r"action=Notify")
    assert [r for r in log_lines(again, "received") if "blob" in r[3]["payload"]] == []

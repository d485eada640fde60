"""`valdry status` and `valdry logs` against the headless agent, as a person on a machine
without a display uses them over SSH: what they print before registration, once connected,
with a claim code, after a claim and while the broker is down; their exit statuses; the log
ring and a follower of it; and the local request channel under hostile, slow and foreign
clients (another user must not learn the claim code)."""

import json
import os
import re
import signal
import socket
import subprocess
import uuid

import pytest

import peers
from cloud import Cloud, agent_env, log_lines, msg, wait_nth
from terminal import (Follower, LineCollector, as_other_user, ask, call, connect,
                      follow_command, valdry, wait_state)
from test_devicelink_messages import block_banner

RFC3339_MS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)"
NOT_RUNNING = "valdry is not running for this user\n"


def start_agent(env):
    agent = peers.Agent(env)
    agent.wait_for(msg("loaded action"))  # the shell, and with it the channel, exists by then
    return agent


@pytest.mark.parametrize("args,status,stdout,stderr", [
    (["--version"], 0, r"^valdry 2\.0\.9\n$", r"^$"),
    (["--help"], 0, r"^Usage: valdry .*status.*logs.*VALDRY_BROKER_URL.*XDG_DATA_HOME", r"^$"),
    (["bogus"], 2, r"^$", r'^valdry: unknown command "bogus"\n\nUsage: valdry '),
    (["status", "--follow"], 2, r"^$", r'^valdry: unknown option "--follow" for status\n\nUsage:'),
    (["status"], 1, r"^$", "^" + NOT_RUNNING + "$"),
    (["status", "--json"], 1, r"^$", "^" + NOT_RUNNING + "$"),
    (["logs", "-f"], 1, r"^$", "^" + NOT_RUNNING + "$"),
], ids=["version", "help", "unknown-command", "unknown-option", "status", "status-json",
        "logs-follow"])
def test_without_an_agent(tmp_path, args, status, stdout, stderr):
    done = valdry(agent_env(tmp_path), *args)
    assert done.returncode == status, done
    assert re.search(stdout, done.stdout, re.S), done.stdout
    assert re.search(stderr, done.stderr, re.S), done.stderr
    # No command starts an agent or writes anything of one.
    assert not (tmp_path / "data").exists()


def test_before_registration_it_says_so_and_exits_3(tmp_path):
    env = agent_env(tmp_path, VALDRY_INIT_HOST=f"127.0.0.1:{peers.free_port()}",
                    VALDRY_BROKER_HOST="127.0.0.1", VALDRY_BROKER_PORT="9")
    agent = start_agent(env)
    try:
        agent.wait_for(msg("ensure credentials failed"))
        done = valdry(env, "status")
        assert done.returncode == 3, done
        assert done.stdout.startswith("Status:      starting\n"), done.stdout
        assert "Device:      not registered yet\n" in done.stdout
        assert "Broker node: none\n" in done.stdout
        assert re.search(r"^System:      \S+ \u00b7 Linux\n", done.stdout, re.M), done.stdout
        state = json.loads(valdry(env, "status", "--json").stdout)
        assert (state["status"], state["connected"], state["device_id"], state["node"],
                state["version"]) == ("starting", False, "", "", "2.0.9")
    finally:
        agent.kill()


@pytest.fixture(scope="module")
def connected(tmp_path_factory, pki):
    """(cloud, agent, env, device id, state follower): one registered, connected agent."""
    tmp = tmp_path_factory.mktemp("terminal")
    with Cloud(tmp / "cloud", pki) as cloud:
        env = agent_env(tmp, cloud)
        agent = start_agent(env)
        states = Follower(env["VALDRY_INSTANCE_ID"], "state")
        try:
            agent.wait_for(msg("connected to broker"))
            device_id = cloud.issued[0]["id"]
            cloud.wait_subscribed(device_id)
            yield cloud, agent, env, device_id, states
        finally:
            states.close()
            agent.kill()


def test_connected_status_and_its_json(connected):
    cloud, agent, env, device_id, _ = connected
    node = f"127.0.0.1:{cloud.broker.port}"
    done = valdry(env, "status")
    assert done.returncode == 0, done
    lines = done.stdout.splitlines()
    assert lines[:6] == ["Status:      connected", f"Device:      {device_id}",
                         "Version:     2.0.9", "Update:      not checked yet",
                         f"Broker node: {node}", lines[5]]
    assert lines[5].startswith("System:      ")

    done = valdry(env, "status", "--json")
    assert done.returncode == 0
    state = json.loads(done.stdout)
    assert list(state) == ["status", "connected", "short_code", "claimed_by", "username",
                           "device_id", "identity", "last_update_ms", "update", "node",
                           "version"]
    assert state["status"] == "connected" and state["connected"] is True
    assert (state["device_id"], state["node"], state["version"]) == (device_id, node, "2.0.9")
    assert state["username"] == cloud.issued[0]["username"]
    assert state["identity"]["device_system"]["computer_name"] == socket.gethostname()
    # The device's password appears nowhere.
    password = cloud.issued[0]["password"]
    for args in (["status"], ["status", "--json"], ["logs"], ["logs", "--json"]):
        assert password not in valdry(env, *args).stdout


def test_claim_code_then_claim(connected):
    cloud, agent, env, device_id, states = connected
    cloud.send(device_id, "main.short_code", {"short_code": "AB12CD"})
    wait_state(states, lambda s: s["short_code"] == "AB12CD", "the claim code")
    done = valdry(env, "status")
    assert done.returncode == 0
    assert "Claim code:  AB12CD\n" in done.stdout
    assert "Claimed by" not in done.stdout

    done = valdry(env, "status", "--banner")
    banner = "\n".join(["Claim device using following code...", *block_banner("AB12CD")]) + "\n"
    assert banner in done.stdout, done.stdout
    assert json.loads(valdry(env, "status", "--json").stdout)["short_code"] == "AB12CD"

    cloud.send(device_id, "main.claimed", {"user": {"first_name": "Ada", "last_name": "Lovelace"}})
    wait_state(states, lambda s: s["claimed_by"] == "Ada Lovelace", "the claim")
    done = valdry(env, "status")
    assert "Claimed by:  Ada Lovelace\n" in done.stdout
    assert "Claim code" not in done.stdout
    state = json.loads(valdry(env, "status", "--json").stdout)
    assert (state["short_code"], state["claimed_by"]) == ("", "Ada Lovelace")


def test_logs_gives_the_ring_as_the_agents_own_lines(connected):
    _, agent, env, _, _ = connected
    done = valdry(env, "logs")
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    assert re.fullmatch(rf"time={RFC3339_MS} level=INFO msg=starting version=2\.0\.9", lines[0])
    # Every line is one the agent wrote on its standard output, in the same order.
    written = agent.output()
    positions = [written.index(line) for line in lines if line in written]
    assert len(positions) == len(lines), set(lines) - set(written)
    assert positions == sorted(positions)

    records = [json.loads(line) for line in valdry(env, "logs", "--json").stdout.splitlines()]
    assert all(list(r) == ["time", "level", "message", "attrs", "seq"] for r in records)
    assert records[0]["seq"] == 1 and records[0]["message"] == "starting"
    assert len(records) >= len(lines)


def test_logs_follow_shows_what_is_logged_after_it_started(connected):
    cloud, agent, env, device_id, _ = connected
    follower = follow_command(env, "logs", "-f")
    try:
        out = LineCollector(follower)
        out.wait_for(r"msg=starting version=2\.0\.9")
        ring_end = valdry(env, "logs").stdout.splitlines()[-1]
        out.wait_for(re.escape(ring_end))
        marker = "follow-" + uuid.uuid4().hex
        cloud.send(device_id, "Notify", {"marker": marker})
        _, line = out.wait_for(msg("received") + f".*{marker}")
        assert line in agent.output()
        assert out.output().count(line) == 1
        follower.send_signal(signal.SIGINT)
        follower.wait(timeout=10)
    finally:
        if follower.poll() is None:
            follower.kill()
            follower.wait()
    assert valdry(env, "status").returncode == 0  # the agent did not mind


def test_another_user_learns_nothing(connected):
    if os.geteuid() != 0:
        pytest.skip("needs root to run a command as another user")
    _, agent, env, _, _ = connected
    # Another user's command looks for that user's agent, and finds none.
    done = valdry(env, "status", prefix=as_other_user())
    assert (done.returncode, done.stdout, done.stderr) == (1, "", NOT_RUNNING)
    # Connecting to this agent's socket by its name is refused, whatever is asked.
    start = len(agent.output())
    # Refused as soon as it connects, before it could ask: it reads the refusal to the end,
    # then asks all the same, and gets nothing more.
    client = "\n".join([
        "import socket, sys",
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)",
        "s.connect(b'\\0' + sys.argv[1].encode())",
        "data = b''",
        "while chunk := s.recv(65536):",
        "    data += chunk",
        "try:",
        "    s.sendall(b'{\"call\":\"GetState\"}\\n')",
        "    data += s.recv(65536)",
        "except OSError:",
        "    pass",
        "sys.stdout.write(data.decode())",
    ])
    name = f"{env['VALDRY_INSTANCE_ID']}.{os.getuid()}"  # the abstract name, without its NUL
    done = subprocess.run([*as_other_user(), "/usr/bin/python3", "-c", client, name],
                          capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"error": "refused: this agent answers only its own user"}]
    _, line = agent.wait_for(r'level=WARN msg="local request refused"', start=start)
    assert "reason=\"another user\" uid=65534 " in line


def test_hostile_clients_leave_it_answering_and_connected(connected):
    cloud, agent, env, device_id, _ = connected
    instance = env["VALDRY_INSTANCE_ID"]
    rss_before = peers.smaps_rollup_kib(agent.proc.pid)["Rss"]
    bad = ('{"error":"request must be one of {\\"call\\":<method>}, {\\"follow\\":<event>}, '
           '{\\"launch\\":true}"}')
    for raw, answer in [
        (b"\x00\xffgarbage\n", [{"error": "request is not JSON"}]),
        (b'{"call":"GetState","x":1}\n', [json.loads(bad)]),
        (b'{"call":"Quit"}\n', [{"error": "unknown method Quit"}]),
        (b"x" * 4096, [{"error": "request longer than 1024 bytes"}]),
    ]:
        assert ask(instance, raw) == answer, raw[:40]
    # A megabyte sent at once: refused after its first kilobyte, the rest unread.
    with connect(instance) as sock:
        try:
            sock.sendall(b"y" * (1 << 20))
        except (BrokenPipeError, ConnectionResetError):
            pass
    # A client that connects and says nothing is answered once its time is up; meanwhile
    # others are answered.
    silent = connect(instance)
    assert call(instance, "GetState")["status"] == "connected"
    silent.settimeout(60)
    assert json.loads(silent.recv(4096)) == {"error": "no request in time"}
    silent.close()

    # 1000 status calls in a row.
    for _ in range(1000):
        assert call(instance, "GetState")["status"] == "connected"
    # 20 followers at once, all getting a record logged after they started.
    followers = [Follower(instance, "log") for _ in range(20)]
    marker = "followers-" + uuid.uuid4().hex
    cloud.send(device_id, "Notify", {"marker": marker})
    for follower in followers:
        follower.wait(lambda entries, _: any(marker in e["attrs"] for e in entries),
                      what="the marked record")
        follower.close()

    # It kept its link and answers the next honest request; its memory stayed bounded.
    done = valdry(env, "status")
    assert done.returncode == 0 and done.stdout.startswith("Status:      connected\n"), done
    rss_after = peers.smaps_rollup_kib(agent.proc.pid)["Rss"]
    assert rss_after - rss_before < 16 * 1024, (rss_before, rss_after)
    assert not log_lines(agent, "connection lost")


def test_a_follower_that_does_not_read_holds_up_nobody(connected):
    cloud, agent, env, device_id, _ = connected
    instance = env["VALDRY_INSTANCE_ID"]
    stalled = Follower(instance, "log", read=False, receive_buffer=4096)
    try:
        # Far more records than its queue holds, while it reads nothing.
        count = 150
        done_before = len(log_lines(agent, "action ok"))
        for i in range(count):
            cloud.send(device_id, "Notify", {"n": i}, qos=0)
        wait_nth(agent, msg("action ok") + "action=Notify", done_before + count, timeout=120)
        assert valdry(env, "status").returncode == 0
        # Once it reads it is told how many it missed: the count comes with the first record
        # that finds room in its queue again, which may take a few records while it catches up
        # with its backlog (each of these is in the agent's log before the next is sent).
        stalled.start_reading()
        for flush in range(50):
            if stalled.dropped:
                break
            done_before = len(log_lines(agent, "action ok"))
            cloud.send(device_id, "Notify", {"flush": flush})
            wait_nth(agent, msg("action ok") + "action=Notify", done_before + 1, timeout=60)
        stalled.wait(lambda _entries, dropped: dropped > 0, what="the drop count")
        # And from then on it gets what comes.
        marker = "after-" + uuid.uuid4().hex
        cloud.send(device_id, "Notify", {"marker": marker})
        stalled.wait(lambda entries, _dropped: any(marker in e["attrs"] for e in entries),
                     what="the marker")
    finally:
        stalled.close()


def test_broker_down_says_disconnected_and_exits_3(connected):
    cloud, agent, env, _, states = connected
    cloud.broker.stop()
    try:
        wait_state(states, lambda s: s["status"] == "disconnected", "the disconnection")
        done = valdry(env, "status")
        assert done.returncode == 3, done
        assert done.stdout.startswith("Status:      disconnected\n")
        assert "Broker node: none\n" in done.stdout
        state = json.loads(valdry(env, "status", "--json").stdout)
        assert (state["status"], state["connected"], state["node"]) == ("disconnected", False, "")
    finally:
        cloud.broker.start()

"""`valdry.exe status` and `valdry.exe logs` under wine64 against the headless Windows agent:
the program of the GUI subsystem prints to the console (here: the pipes) it was started from
and sets its exit status; the running copy answers over its named pipe. Before registration,
connected, with a claim code and after a claim, while the broker is down, and with no agent."""

import json
import os
import re
import subprocess
import uuid

import pytest

from cloud import Cloud, msg
from windows_peers import (EXE, START_TIMEOUT, WINE_RUN, WindowsAgent, make_prefix,
                           peerless_env, windows_env)

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="no Windows build (make windows)")

NOT_RUNNING = "valdry is not running for this user"


@pytest.fixture(scope="module")
def wineprefix(tmp_path_factory):
    return make_prefix(tmp_path_factory.mktemp("wineprefix"))


def start(env, wineprefix):
    return WindowsAgent({**env, "WINEPREFIX": str(wineprefix)}, binary=WINE_RUN, args=[str(EXE)])


def test_without_an_agent_and_its_usage(tmp_path, wineprefix):
    env = peerless_env(tmp_path)
    for args, status, stdout, stderr in [
        (["status"], 1, r"^$", f"^{NOT_RUNNING}$"),
        (["status", "--json"], 1, r"^$", f"^{NOT_RUNNING}$"),
        (["--version"], 0, r"^valdry 2\.0\.9$", r"^$"),
        (["bogus"], 2, r"^$", r'^valdry: unknown command "bogus"\n\nUsage: valdry '),
    ]:
        got = run_command(env, wineprefix, *args)
        assert got[0] == status, (args, got)
        assert re.search(stdout, got[1], re.S), (args, got)
        assert re.search(stderr, got[2], re.S), (args, got)


def run_command(env, wineprefix, *args):
    done = subprocess.run([str(WINE_RUN), str(EXE), *args],
                          env={**peers_env(), **env, "WINEPREFIX": str(wineprefix)},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=START_TIMEOUT)
    text = lambda b: b.decode("utf-8", "replace").replace("\r\n", "\n").rstrip("\n")
    return done.returncode, text(done.stdout), text(done.stderr)


def peers_env():
    return {k: v for k, v in os.environ.items()
            if not k.startswith("VALDRY_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}


def test_before_registration_it_says_so_and_exits_3(tmp_path, wineprefix):
    env = peerless_env(tmp_path)
    agent = start(env, wineprefix)
    try:
        agent.wait_for(msg("ensure credentials failed"), timeout=START_TIMEOUT)
        status, out, _ = run_command(env, wineprefix, "status")
        assert status == 3, out
        assert out.startswith("Status:      starting\n"), out
        assert "Device:      not registered yet\n" in out
        assert re.search(r"^System:      \S+ \u00b7 Windows$", out, re.M), out
        status, out, _ = run_command(env, wineprefix, "status", "--json")
        state = json.loads(out)
        assert (status, state["status"], state["device_id"], state["version"]) == (
            3, "starting", "", "2.0.9")
    finally:
        agent.kill()


def test_connected_claimed_logs_and_broker_down(tmp_path, pki, wineprefix):
    with Cloud(tmp_path / "cloud", pki) as cloud:
        env = windows_env(cloud, tmp_path / "data")
        agent = start(env, wineprefix)
        try:
            agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            device_id = cloud.issued[0]["id"]
            cloud.wait_subscribed(device_id)
            node = f"127.0.0.1:{cloud.broker.port}"

            status, out, _ = run_command(env, wineprefix, "status")
            assert status == 0, out
            assert out.splitlines()[:5] == [
                "Status:      connected", f"Device:      {device_id}", "Version:     2.0.9",
                "Update:      not checked yet", f"Broker node: {node}"]
            status, out, _ = run_command(env, wineprefix, "status", "--json")
            state = json.loads(out)
            assert (status, state["connected"], state["node"], state["version"]) == (
                0, True, node, "2.0.9")
            assert cloud.issued[0]["password"] not in out

            # A claim code, then the claim: each shows once the agent has handled it (the
            # agent logs the claim lines before it records them: asked until they show).
            cloud.send(device_id, "main.short_code", {"short_code": "WX34YZ"})
            agent.wait_for(r"^Claim device using following code\.\.\.$")
            settle_marker(cloud, agent, device_id)
            status, out, _ = run_command(env, wineprefix, "status")
            assert "Claim code:  WX34YZ\n" in out, out
            cloud.send(device_id, "main.claimed",
                       {"user": {"first_name": "Ada", "last_name": "Lovelace"}})
            agent.wait_for(r"^Claimed by Ada Lovelace$")
            settle_marker(cloud, agent, device_id)
            status, out, _ = run_command(env, wineprefix, "status")
            assert "Claimed by:  Ada Lovelace\n" in out and "Claim code" not in out, out

            # The ring, then a follower that sees a record logged after it started.
            status, out, _ = run_command(env, wineprefix, "logs")
            assert status == 0
            lines = out.splitlines()
            assert re.fullmatch(r"time=\S+ level=INFO msg=starting version=2\.0\.9", lines[0])
            follower = WindowsAgent({**env, "WINEPREFIX": str(wineprefix)}, binary=WINE_RUN,
                                    args=[str(EXE), "logs", "-f"])
            try:
                follower.wait_for(r"msg=starting version=2\.0\.9", timeout=START_TIMEOUT)
                follower.wait_for(re.escape(lines[-1]), timeout=30)
                marker = "follow-" + uuid.uuid4().hex
                cloud.send(device_id, "Notify", {"marker": marker})
                follower.wait_for(msg("received") + f".*{marker}", timeout=30)
            finally:
                follower.kill()

            # The broker goes: disconnected, exit status 3.
            start_line = len(agent.output())
            cloud.broker.stop()
            agent.wait_for(msg("connection lost"), start=start_line, timeout=60)
            # The status is recorded right after that line: asked again until it shows.
            for _ in range(10):
                status, out, _ = run_command(env, wineprefix, "status")
                if "Status:      disconnected" in out:
                    break
            assert status == 3 and "Broker node: none\n" in out, out
            cloud.broker.start()
        finally:
            agent.kill()


def settle_marker(cloud, agent, device_id):
    """Waits until a Notify sent now has been handled: the messages before it have been."""
    marker = "settle-" + uuid.uuid4().hex
    cloud.send(device_id, "Notify", {"settle": marker})
    index, _ = agent.wait_for(msg("received") + f".*{marker}", timeout=30)
    agent.wait_for(msg("action ok") + r"action=Notify", start=index, timeout=30)

"""Start-up as a user sees it: the first line, the signal line, exit codes, single instance;
and a start on a machine where libcurl cannot be loaded (the program opens it at its first
HTTPS request)."""

import json
import re
import shutil
import signal
import uuid
from pathlib import Path

import pytest

import cloud as cloudlib
from cloud import log_lines, msg
from peers import VALDRY_BIN, Agent, HttpServer

RFC3339_MS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)"


def agent_env(tmp_path, instance):
    # No broker and no cloud are needed to start: point everything at closed ports.
    return {
        "VALDRY_INSTANCE_ID": instance,
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "VALDRY_BROKER_HOST": "127.0.0.1",
        "VALDRY_BROKER_PORT": "9",
        "VALDRY_INIT_HOST": "127.0.0.1:9",
        "VALDRY_UPDATE_HOST": "127.0.0.1:9",
    }


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"),
                                      (signal.SIGINT, "interrupt")])
def test_starts_logs_and_quits_on_signal(tmp_path, sig, name):
    agent = Agent(agent_env(tmp_path, f"test.{uuid.uuid4()}"))
    try:
        _, first = agent.wait_for(r"msg=starting", timeout=10)
        assert agent.output()[0] == first
        assert re.fullmatch(rf"time={RFC3339_MS} level=INFO msg=starting version=2\.0\.9", first)
        agent.signal(sig)
        assert agent.proc.wait(timeout=10) == 0
        _, line = agent.wait_for(r"Received signal", stream="stderr", timeout=5)
        assert re.fullmatch(
            rf'time={RFC3339_MS} level=INFO msg="Received signal: {name}\. Quitting\.\.\."', line)
    finally:
        agent.kill()


def test_second_copy_hands_over_and_ends_with_status_0(tmp_path):
    env = agent_env(tmp_path, f"test.{uuid.uuid4()}")
    first = Agent(env)
    try:
        first.wait_for(r"msg=starting")
        second = Agent(env)
        assert second.proc.wait(timeout=10) == 0
        second.wait_for(r"msg=starting version=2\.0\.9", timeout=5)
        first.wait_for(r'msg="second instance launched, focusing existing"', timeout=10)
        assert first.proc.poll() is None
    finally:
        first.kill()


def alone(tmp_path):
    """The program copied to a folder of its own: no desktop shell module beside it."""
    program = tmp_path / "bin" / "valdry"
    program.parent.mkdir()
    shutil.copy2(VALDRY_BIN, program)
    return program


@pytest.mark.parametrize("display,program,cause", [
    (":4711", lambda _: VALDRY_BIN, "desktop platform did not start"),
    (":4711", alone, "no libvaldry-shell-qt.so in "),
])
def test_without_a_usable_desktop_shell_the_agent_runs_headless(tmp_path, display, program,
                                                                cause):
    env = dict(agent_env(tmp_path, f"test.{uuid.uuid4()}"), DISPLAY=display)
    agent = Agent(env, binary=program(tmp_path))
    try:
        _, line = agent.wait_for(
            r'level=WARN msg="desktop shell unavailable, running headless" err=', timeout=30)
        assert cause in line, line
        agent.wait_for(r'msg="requesting MQTT credentials"', timeout=30)
        agent.signal(signal.SIGTERM)
        assert agent.proc.wait(timeout=10) == 0
        assert sum("desktop shell unavailable" in line for line in agent.output()) == 1
    finally:
        agent.kill()


@pytest.mark.parametrize("url,error", [
    ("tcp://broker.example", 'the scheme "tcp" is not one of mqtt, mqtts, wss'),
    ("mqtts://device:secret@broker.example",
     "a broker URL takes no user name or password (device initialisation gives them)"),
])
def test_a_broker_url_that_cannot_be_read_stops_the_start_naming_the_setting(tmp_path, url,
                                                                              error):
    agent = Agent(dict(agent_env(tmp_path, f"test.{uuid.uuid4()}"), VALDRY_BROKER_URL=url))
    try:
        assert agent.proc.wait(timeout=10) == 1
        agent.wait_for("VALDRY_BROKER_URL", timeout=5)
        assert log_lines(agent, f"settings: environment VALDRY_BROKER_URL: {error}")
        assert "secret" not in "\n".join(agent.output("stdout") + agent.output("stderr"))
    finally:
        agent.kill()


# A library name the loader finds nowhere: the build's test hook opens it instead of libcurl's
# soname, as on a machine without libcurl.
NO_CURL = "libvaldry-test-absent-curl.so.4"
NO_CURL_ERROR = (f"HTTPS client unavailable: {NO_CURL}: cannot open shared object file: "
                 "No such file or directory")


def test_without_libcurl_each_https_request_fails_clearly_while_mqtt_works(tmp_path, cloud,
                                                                           agents, pki):
    with HttpServer({}, tls=pki) as updates:
        # The update check comes 200 ms after start (test hook).
        no_curl = {"VALDRY_TEST_CURL_LIBRARY": NO_CURL, "VALDRY_UPDATE_HOST": updates.host,
                   "VALDRY_TEST_UPDATE_DELAYS": "200,600000"}
        env = cloudlib.agent_env(tmp_path, cloud)

        # Registration is the first request of a first start: it fails, and is retried.
        first = agents(dict(env, **no_curl))
        first.wait_for(msg("ensure credentials failed"))
        failed = log_lines(first, "ensure credentials failed")
        assert failed[0][3]["err"] == "device init: " + NO_CURL_ERROR
        assert first.stop() == 0
        assert not cloud.init_requests()

        # Registered with libcurl at hand, then started without it: the long-lived connection,
        # the refresh and the subscription need no HTTPS; the update check fails clearly.
        registering = agents(env)
        registering.wait_for(msg("connected to broker"))
        device_id = cloud.issued[0]["id"]
        # Stopped only once subscribed: the count below takes both copies' subscriptions.
        cloud.wait_subscribed(device_id)
        assert registering.stop() == 0

        agent = agents(dict(env, **no_curl))
        agent.wait_for(msg("connected to broker"))
        cloud.wait_subscribed(device_id, count=2)
        assert [topic for topic, _, _ in cloud.publications(2)] == [
            f"backend/{device_id}/10/publish"] * 2
        agent.wait_for(msg("update check failed"))
        [check] = log_lines(agent, "update check failed")
        assert check[3]["err"] == "fetch manifest: " + NO_CURL_ERROR
        assert agent.proc.poll() is None
        assert agent.stop() == 0
        assert not updates.requests


def test_the_update_check_leaves_libcurl_to_a_helper_process(tmp_path, cloud, agents, pki):
    """The check's two requests are made by a short-lived copy of the program, so the idle
    agent never maps libcurl; what the copy fetched still reaches the agent: here a manifest
    whose signature is not the build's key's, refused after both came back."""
    manifest = json.dumps({"version": "99.0.0", "linux_amd64": {"filename": "x", "checksum": ""}})
    routes = {
        "/desktop/valdry/version.json": lambda _h: (200, {}, manifest.encode()),
        "/desktop/valdry/version.json.sig": lambda _h: (200, {}, b"\x30\x03\x02\x01"),
    }
    with HttpServer(routes, tls=pki) as updates:
        env = cloudlib.agent_env(tmp_path, cloud)
        # Registration is a request of the agent's own: a first start loads libcurl.
        registering = agents(env)
        registering.wait_for(msg("connected to broker"))
        assert registering.stop() == 0

        agent = agents(dict(env, VALDRY_UPDATE_HOST=updates.host,
                            VALDRY_TEST_UPDATE_DELAYS="200,600000"))
        agent.wait_for(msg("update check failed"))
        [check] = log_lines(agent, "update check failed")
        assert check[3]["err"].startswith("manifest signature not valid: ")
        assert [path for _, path, _ in updates.requests] == [
            "/desktop/valdry/version.json", "/desktop/valdry/version.json.sig"]
        maps = Path(f"/proc/{agent.proc.pid}/maps").read_text()
        assert "libcurl" not in maps
        assert agent.stop() == 0

"""Start-up as a user sees it: the first line, the signal line, exit codes, single instance."""

import re
import shutil
import signal
import uuid

import pytest

from cloud import log_lines
from peers import VALDRY_BIN, Agent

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

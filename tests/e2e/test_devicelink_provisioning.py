"""The device link's provisioning as the cloud sees it: the first start registers over HTTPS,
announces the device and connects; later starts load the stored credentials; a failing
device-initialisation endpoint writes nothing and is retried; credentials that the broker
refuses are replaced once, then only retried."""

import itertools
import json
import stat
import urllib.parse

import pytest

import peers
from cloud import agent_env, credential_file, log_lines, msg, new_credentials, wait_nth

SYSTEM_KEYS = ["computer_name", "linux_system", "os", "os_architecture", "os_release",
               "os_version", "processor", "username"]


def test_first_start_registers_announces_and_connects_then_later_starts_load(
        tmp_path, cloud, agents):
    env = agent_env(tmp_path, cloud)
    agent = agents(env)
    agent.wait_for(msg("connected to broker"))
    agent.wait_for(r"msg=status msg=connected$")

    # The request: exactly the six identity parameters, sorted, form-encoded.
    [path] = cloud.init_requests()
    query = path.split("?", 1)[1]
    params = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True)
    assert [name for name, _ in params] == ["app_name", "device_make", "device_model",
                                            "device_platform", "device_system", "device_type"]
    assert query == urllib.parse.urlencode(params, quote_via=urllib.parse.quote_plus)
    values = dict(params)
    assert values["app_name"] == "valdry"
    assert values["device_type"] == "10"
    system = json.loads(values["device_system"], object_pairs_hook=list)
    assert [key for key, _ in system] == SYSTEM_KEYS
    assert values["device_system"] == json.dumps(dict(system), separators=(",", ":"),
                                                 ensure_ascii=False)

    # The credential file, readable by its owner only.
    creds = cloud.issued[0]
    stored = credential_file(tmp_path)
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
    assert json.loads(stored.read_text()) == creds

    # The refresh publication: payload members sorted, printers as an array.
    [(topic, _, message)] = cloud.publications(1)
    assert topic == f"backend/{creds['id']}/10/publish"
    assert [key for key, _ in message] == ["action", "payload"]
    assert dict(message)["action"] == "company_device.RefreshDevice"
    payload = dict(message)["payload"]
    assert [key for key, _ in payload] == ["app_name", "device_make", "device_model",
                                           "device_platform", "device_system", "device_type",
                                           "printers"]
    payload = dict(payload)
    assert payload["device_type"] == 10
    assert isinstance(payload["printers"], list)
    assert payload["device_system"] == system
    for key in ("app_name", "device_make", "device_model", "device_platform"):
        assert payload[key] == values[key]

    order = [line for line in agent.output() if any(
        m in line for m in ("MQTT credentials", "stored credentials", "publishing refresh",
                            "connected to broker", "msg=status"))]
    assert [line.split(" msg=", 1)[1].split(" ")[0] for line in order] == [
        '"requesting', '"stored', '"publishing', '"connected', "status"]
    assert 'user=' + creds["username"] in order[1]

    # A later start loads the file and asks nobody.
    assert agent.stop() == 0
    again = agents(env)
    again.wait_for(msg("connected to broker"))
    [loaded] = log_lines(again, "loaded credentials")
    assert loaded[3] == {"user": creds["username"]}
    assert not log_lines(again, "requesting MQTT credentials")
    assert len(cloud.init_requests()) == 1
    assert cloud.publications(2)[1][0] == topic


def cut_short(handler):
    """A 200 answer that promises 100 bytes, sends 12 and closes."""
    handler.send_response(200)
    handler.send_header("Content-Length", "100")
    handler.end_headers()
    handler.wfile.write(b'{"id": "dev1')
    handler.close_connection = True
    return None, None, None


@pytest.mark.parametrize("answer,error", [
    ((404, {}, b"no such page"), "device init: status 404"),
    # The status is judged before the body: an endless error page is never read.
    ((404, {}, itertools.repeat(b"<p>no such page</p>" * 1000)), "device init: status 404"),
    ((200, {"Content-Type": "text/html"}, b"<html>welcome</html>"), "decode init response: "),
    ((200, {"Content-Type": "application/json"}, b'["id", "username"]'),
     "decode init response: "),
    (cut_short, "decode init response: transfer closed with 88 bytes remaining to read"),
], ids=["404", "endless-404", "not-json", "not-an-object", "cut-short"])
def test_failed_device_init_writes_nothing_and_is_retried(tmp_path, cloud, agents, answer,
                                                          error):
    cloud.init_route = answer if callable(answer) else lambda handler: answer
    agent = agents(agent_env(tmp_path, cloud))
    wait_nth(agent, msg("ensure credentials failed"), 2, timeout=15)  # the loop goes on
    failures = log_lines(agent, "ensure credentials failed")
    assert all(f[1] == "ERROR" for f in failures)
    text = failures[0][3]["err"]
    assert text.startswith(error) if error.endswith(" ") else text == error
    assert len(cloud.init_requests()) == 2
    assert not credential_file(tmp_path).exists()
    assert not cloud.backend.received


def test_stalling_device_init_fails_and_writes_nothing(tmp_path, cloud, agents):
    # The endpoint accepts the connection and never answers, not even the TLS handshake:
    # the HTTP client gives up after its 30 s connection limit.
    with peers.SilentServer() as silent:
        agent = agents(agent_env(tmp_path, cloud, VALDRY_INIT_HOST=f"127.0.0.1:{silent.port}"))
        agent.wait_for(msg("requesting MQTT credentials"))
        agent.wait_for(msg("ensure credentials failed"), timeout=90)
    [failure] = log_lines(agent, "ensure credentials failed")
    assert failure[3]["err"].startswith("device init: ")
    assert not credential_file(tmp_path).exists()


def test_refused_credentials_register_once_then_only_back_off(tmp_path, cloud, agents):
    answers = []

    def unknown_to_the_broker(handler):
        creds = new_credentials()
        answers.append(creds)
        return 200, {"Content-Type": "application/json"}, json.dumps(creds).encode()

    cloud.init_route = unknown_to_the_broker
    agent = agents(agent_env(tmp_path, cloud))
    wait_nth(agent, msg("mqtt loop failed"), 3)

    failures = log_lines(agent, "mqtt loop failed")
    for failure in failures:
        err = failure[3]["err"]
        assert err.startswith("publish refresh: ")
        assert "not Authorized" in err or "bad user name or password" in err
    assert len(log_lines(agent, "credentials rejected, re-registering once")) == 1
    # Registered twice, the first refusal at once, then the stored record with a delay.
    assert len(answers) == 2 and len(cloud.init_requests()) == 2
    assert json.loads(credential_file(tmp_path).read_text())["id"] == answers[1]["id"]
    [loaded] = log_lines(agent, "loaded credentials")
    assert loaded[3] == {"user": answers[1]["username"]}
    first, second, third = (f[0] for f in failures[:3])
    assert (second - first).total_seconds() < 4
    assert (third - second).total_seconds() >= 4.5
    assert not [line for line in agent.output() if "msg=status" in line]

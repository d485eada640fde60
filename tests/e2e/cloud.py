"""A private stand-in for the cloud around one agent, for the device-link tests: mosquitto
with a backend user and per-device ACLs, the HTTPS device-initialisation endpoint that
registers devices on the broker, and a paho backend that records what devices publish."""

import json
import re
import secrets
import threading
import time
import uuid
from datetime import datetime
from pathlib import Path

import paho.mqtt.client as paho

import mqtt_peers
import peers

BACKEND_USER, BACKEND_PASSWORD = "backend", "backend-secret"
INIT_PATH = "/api/device/init/"
LOG_LINE = re.compile(r"^time=(\S+) level=(\w+) msg=(\"(?:[^\"\\]|\\.)*\"|\S+)(.*)$")


def new_credentials():
    return {"id": "dev-" + secrets.token_hex(5), "username": "u-" + secrets.token_hex(5),
            "password": secrets.token_hex(10), "short_code": secrets.token_hex(3).upper()}


def device_acl(devices):
    lines = [f"user {BACKEND_USER}", "topic readwrite #", ""]
    for device_id, creds in devices.items():
        lines += [f"user {creds['username']}", f"topic read device/{device_id}/incoming",
                  f"topic write backend/{device_id}/#", ""]
    return "\n".join(lines)


def device_rights(devices):
    """The same rights as device_acl, for the brokers of other_brokers.py."""
    users = {BACKEND_USER: {"password": BACKEND_PASSWORD, "read": ["#"], "write": ["#"]}}
    for device_id, creds in devices.items():
        users[creds["username"]] = {"password": creds["password"],
                                    "read": [f"device/{device_id}/incoming"],
                                    "write": [f"backend/{device_id}/#"]}
    return users


class Cloud:
    """Broker + device-initialisation endpoint + backend. `init_route`, when set, answers the
    device-initialisation requests instead of the registration (a function(handler) ->
    (status, headers, body) as HttpServer routes are).

    The broker is a private mosquitto (with its TLS and WebSocket listeners when `broker_tls`
    gives their (ca, cert, key)), or `broker`: a running broker of other_brokers.py,
    which the caller starts and stops."""

    def __init__(self, workdir, pki, broker=None, broker_tls=None):
        self.dir = Path(workdir)
        self.pki = pki
        self.devices = {}  # id -> credentials, as registered on the broker
        self.issued = []  # every answer of the endpoint's registration, in order
        self.init_route = None
        self.other_broker = broker is not None
        self.broker = broker or peers.Mosquitto(self.dir / "broker",
                                                users={BACKEND_USER: BACKEND_PASSWORD},
                                                acl=device_acl({}), tls=broker_tls)
        self.server = peers.HttpServer({INIT_PATH: self._init}, tls=pki)
        self.backend = None
        self._lock = threading.Lock()

    def __enter__(self):
        if self.other_broker:
            self.broker.grant(device_rights({}))
        else:
            self.broker.start()
        self.server.__enter__()
        self.connect_backend()
        return self

    def __exit__(self, *exc):
        if self.backend:
            self.backend.close()
        self.server.__exit__(*exc)
        if not self.other_broker:
            self.broker.stop()

    def connect_backend(self):
        """(Re)connects the backend and subscribes to every device publication."""
        if self.backend:
            self.backend.close()
        self.backend = mqtt_peers.Paho(self.broker.port, client_id="backend-" + uuid.uuid4().hex,
                                       user=BACKEND_USER, password=BACKEND_PASSWORD)
        self.backend.subscribe("backend/#", 2)

    # ---- device initialisation

    def init_requests(self):
        return [path for method, path, _ in self.server.requests
                if path.split("?", 1)[0] == INIT_PATH]

    def _init(self, handler):
        if self.init_route is not None:
            return self.init_route(handler)
        creds = new_credentials()
        self.add_device(creds)
        with self._lock:
            self.issued.append(creds)
        return 200, {"Content-Type": "application/json"}, json.dumps(creds).encode()

    def add_device(self, creds):
        """Lets a device with these credentials onto the broker, and waits until the broker
        accepts them (mosquitto reloads its files on SIGHUP, after the signal returns)."""
        with self._lock:
            self.devices[creds["id"]] = creds
            if self.other_broker:
                self.broker.grant(device_rights(self.devices))
            else:
                self.broker.add_user(creds["username"], creds["password"])
                self.broker.acl = device_acl(self.devices)
                self.broker.reload()
        wait_accepted(self.broker.port, creds["username"], creds["password"])

    def wait_subscribed(self, device_id, count=1, timeout=30.0):
        """Waits until the broker has granted the device's subscription of its inbound topic
        `count` times (the agent logs nothing after subscribing), as its log shows. With
        another broker: until the subscription is in place since the broker's last start
        (`count` does not apply)."""
        if self.other_broker:
            deadline = time.monotonic() + timeout
            while not self.broker.subscribed(device_id):
                if time.monotonic() > deadline:
                    raise TimeoutError(f"{device_id} has not subscribed")
                time.sleep(0.2)
            return
        line = f" {device_id} 2 device/{device_id}/incoming\n"
        deadline = time.monotonic() + timeout
        while True:
            text = self.broker.log.read_text(errors="replace") if self.broker.log.exists() else ""
            if text.count(line) >= count:
                return
            if time.monotonic() > deadline:
                raise TimeoutError(f"{device_id} has not subscribed {count} times")
            time.sleep(0.05)

    def broker_log_mark(self):
        """Where the private mosquitto's log ends now, for connection_end."""
        return len(self.broker.log.read_text(errors="replace")) if self.broker.log.exists() else 0

    def connection_end(self, device_id, start, timeout=10.0):
        """The private mosquitto's line about the end of a connection of the device, the first
        after `start` (broker_log_mark), without its time stamp; waits for it. A DISCONNECT is
        "Client <id> disconnected.", a connection that just ends "Client <id> closed its
        connection." (docs/notes/mosquitto.md)."""
        ident = re.escape(device_id)
        end = re.compile(rf"^\d+: ((Client {ident} (disconnected|closed its connection|has exceeded "
                         rf"timeout)|Socket error on client {ident}).*)$", re.MULTILINE)

        def found():
            match = end.search(self.broker.log.read_text(errors="replace"), start)
            return match and match.group(1)
        return peers.wait_until(found, timeout, f"mosquitto never saw {device_id}'s connection end")

    # ---- the backend side

    def send(self, device_id, action, payload=None, raw=None, qos=2):
        """Publishes a message to the device's inbound topic (QoS 2 unless told)."""
        body = raw if raw is not None else json.dumps({"action": action, "payload": payload})
        self.backend.publish(f"device/{device_id}/incoming", body, qos)

    def publications(self, count=1, timeout=30.0):
        """The first `count` device publications: (topic, text, ordered member pairs)."""
        got = self.backend.wait_received(count, timeout)
        return [(m.topic, m.payload.decode(), json.loads(m.payload, object_pairs_hook=list))
                for m in got]


def wait_accepted(port, username, password, timeout=10.0):
    """Waits until the broker accepts a connection with these credentials."""
    deadline = time.monotonic() + timeout
    while True:
        codes = []
        client = paho.Client(client_id="probe-" + uuid.uuid4().hex, protocol=paho.MQTTv311)
        client.username_pw_set(username, password)
        client.on_connect = lambda c, u, f, rc: codes.append(rc)
        client.connect("127.0.0.1", port, keepalive=10)
        while not codes and time.monotonic() < deadline:
            client.loop(0.05)
        client.disconnect()
        if codes and codes[0] == 0:
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"the broker does not accept {username}")
        time.sleep(0.05)


def agent_env(tmp_path, cloud=None, **extra):
    """The agent's environment: its own data home and instance, pointed at `cloud`."""
    env = {
        "VALDRY_INSTANCE_ID": f"test.{uuid.uuid4()}",
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "VALDRY_UPDATE_HOST": "127.0.0.1:9",
        "VALDRY_HEADLESS": "1",
    }
    if cloud is not None:
        env.update({
            "VALDRY_BROKER_HOST": "127.0.0.1",
            "VALDRY_BROKER_PORT": str(cloud.broker.port),
            "VALDRY_INIT_HOST": cloud.server.host,
            "VALDRY_CA_FILE": str(cloud.pki[0]),
        })
    env.update(extra)
    return env


def credential_file(tmp_path):
    return tmp_path / "data" / "orvi" / "valdry" / "orvi_mqtt.json"


ATTR = re.compile(r' (\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def unquote(value):
    return json.loads(value) if value.startswith('"') else value


def parse_log(line):
    """(time, level, message, attributes dict) of a key=value log line, or None."""
    m = LOG_LINE.match(line)
    if not m:
        return None
    attrs = {k: unquote(v) for k, v in ATTR.findall(m.group(4))}
    when = datetime.fromisoformat(m.group(1).replace("Z", "+00:00"))
    return when, m.group(2), unquote(m.group(3)), attrs


def log_lines(agent, message):
    """Every log line of the agent with this message: (time, level, message, attributes)."""
    out = []
    for line in agent.output():
        parsed = parse_log(line)
        if parsed and parsed[2] == message:
            out.append(parsed)
    return out


def action_runs(records, field):
    """How often the agent started the action of each message, from its parsed log records
    (parse_log's tuples, in order): {the message's payload[field]: runs}. A message whose
    payload lacks the field is not counted."""
    runs, current = {}, None
    for _, _, message, attrs in records:
        if message == "received":
            current = json.loads(attrs["payload"])["payload"].get(field)
        elif message == "action start" and current is not None:
            runs[current] = runs.get(current, 0) + 1
    return runs


def wait_nth(agent, pattern, n, timeout=30.0):
    """Waits for the n-th line matching `pattern` (each within `timeout`); returns its index."""
    index = -1
    for _ in range(n):
        index, _ = agent.wait_for(pattern, start=index + 1, timeout=timeout)
    return index


def msg(message):
    """The regular expression of a log line with this message."""
    text = f'"{message}"' if " " in message else message
    return r"level=\w+ msg=" + re.escape(text) + r"( |$)"


def settle(agent, cloud, device_id):
    """Lets the acknowledgements of the messages handled so far reach the broker before the
    agent is stopped: stopping ends the process at once, and an acknowledgement still on its way
    makes the broker send that message again, rightly. A last small message, handled after
    them, is that proof (its own acknowledgement may still be lost)."""
    marker = "settle-" + uuid.uuid4().hex
    cloud.send(device_id, "Notify", {"settle": marker})
    index, _ = agent.wait_for(msg("received") + f".*{marker}", timeout=30)
    agent.wait_for(msg("action ok") + r"action=Notify", start=index, timeout=30)


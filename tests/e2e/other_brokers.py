"""Brokers other than mosquitto, each private to the test on 127.0.0.1 with free ports: aedes
(npm, in-memory persistence, run by brokers/aedes_broker.js) and RabbitMQ with its MQTT plugin
(a private node: own data and log directories, cookie, node name, epmd and ports).

Both offer what cloud.Cloud needs of a broker: start(), stop(), restart(), `port`,
grant(users) with users a dict {name: {"password", "read": [filters], "write": [filters]}}
(the rights of the tests' mosquitto ACLs), and subscribed(device_id): whether the device's
subscription of its inbound topic is in place (since the broker last started)."""

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import threading
import time
import uuid
from pathlib import Path

import peers

BROKERS_DIR = Path(__file__).resolve().parent / "brokers"


def ensure_node_modules():
    """Installs the npm packages of brokers/ from the lock file when they are missing or
    older than it (npm ci: exactly the locked versions, nothing resolved at test time)."""
    modules = BROKERS_DIR / "node_modules"
    lock = BROKERS_DIR / "package-lock.json"
    stamp = modules / ".package-lock.json"
    if stamp.exists() and stamp.stat().st_mtime >= lock.stat().st_mtime:
        return
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                   cwd=BROKERS_DIR, check=True, stdout=subprocess.DEVNULL)


class Aedes:
    """aedes on node, in-memory persistence: a restart forgets sessions and queued messages."""

    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = peers.free_port()
        self.rights = self.dir / "rights.json"
        self.rights.write_text("{}")
        self.proc = None
        self.lines = []
        self._cv = threading.Condition()

    def start(self):
        ensure_node_modules()
        with self._cv:
            self.lines = []
        self.proc = subprocess.Popen(
            ["node", str(BROKERS_DIR / "aedes_broker.js"), str(self.port), str(self.rights)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._pump, args=(self.proc.stdout,), daemon=True).start()
        peers.wait_port(self.port)
        return self

    def _pump(self, pipe):
        for raw in pipe:
            with self._cv:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cv.notify_all()

    def stop(self):
        if self.proc:
            peers.terminate(self.proc)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def grant(self, users):
        tmp = self.rights.with_suffix(".tmp")
        tmp.write_text(json.dumps(users))
        tmp.replace(self.rights)

    def subscribed(self, device_id):
        line = f"subscribe {device_id} "
        with self._cv:
            return any(l.startswith(line) and l.endswith(f" device/{device_id}/incoming")
                       for l in self.lines)


_RABBIT_BIN = Path("/usr/lib/rabbitmq/bin")


def _erl_binary(text):
    """An Erlang binary literal holding `text`."""
    return "<<\"" + text.replace("\\", "\\\\").replace("\"", "\\\"") + "\">>"


def _routing_key_regex(mqtt_filter):
    """The regular expression over AMQP routing keys (levels joined by dots) that the MQTT
    filter's topics map to."""
    out = []
    for level in mqtt_filter.split("/"):
        if level == "#":
            out.append(".*")
            return "^" + r"\.".join(out)
        out.append("[^.]*" if level == "+" else re.escape(level))
    return "^" + r"\.".join(out) + "$"


def grant_calls(users, known):
    """The Erlang expressions, for `rabbitmqctl eval`, that add the users not in `known` (which
    they join) with full rights on resources (the MQTT plugin's queues) and topic rights on
    amq.topic from their filters; "" when there is none."""
    calls = []
    for name, user in users.items():
        if name in known:
            continue
        write = "|".join(_routing_key_regex(f) for f in user["write"])
        read = "|".join(_routing_key_regex(f) for f in user["read"])
        u, acting = _erl_binary(name), _erl_binary("valdry-test")
        calls += [
            f"rabbit_auth_backend_internal:add_user({u}, {_erl_binary(user['password'])}, "
            f"{acting})",
            f"rabbit_auth_backend_internal:set_permissions({u}, <<\"/\">>, <<\".*\">>, "
            f"<<\".*\">>, <<\".*\">>, {acting})",
            f"rabbit_auth_backend_internal:set_topic_permissions({u}, <<\"/\">>, "
            f"<<\"amq.topic\">>, {_erl_binary(write)}, {_erl_binary(read)}, {acting})",
        ]
        known.add(name)
    return ",\n".join(calls) + "." if calls else ""


class RabbitMQ:
    """A private RabbitMQ node with the MQTT plugin. Alone, its Erlang distribution has its own
    epmd on a free port, so that it never meets another node of the machine; stop() ends both.
    As a member of a RabbitCluster it is given its name, the cluster's epmd, the cluster's
    Erlang cookie and the lines of configuration that the members share."""

    def __init__(self, workdir, tls=None, node=None, epmd_port=None, cookie=None, config=()):
        """`tls`, a (ca, cert, key) of peers.make_pki, adds the Web MQTT plugin's WebSocket
        listener over TLS on wss_port (path /ws). `node` (a name on localhost), `epmd_port` (an
        epmd that the caller runs), `cookie` and `config` (lines added to rabbitmq.conf) make
        it a cluster's member."""
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = peers.free_port()
        self.wss_port = peers.free_port() if tls else None
        self.amqp_port = peers.free_port()
        self.dist_port = peers.free_port()
        self.own_epmd = epmd_port is None
        self.epmd_port = epmd_port or peers.free_port()
        self.node = node or f"valdry-{uuid.uuid4().hex[:8]}@localhost"
        self.proc = None
        self._granted = set()  # the users added so far
        if cookie is not None:
            # The Erlang distribution reads it from $HOME and wants it private to the user.
            path = self.dir / ".erlang.cookie"
            path.write_text(cookie)
            path.chmod(0o400)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(self.dir),  # the Erlang cookie goes here
            "RABBITMQ_NODENAME": self.node,
            "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "RABBITMQ_NODE_PORT": str(self.amqp_port),
            "RABBITMQ_DIST_PORT": str(self.dist_port),
            "ERL_EPMD_PORT": str(self.epmd_port),
            "ERL_EPMD_ADDRESS": "127.0.0.1",
            "RABBITMQ_MNESIA_BASE": str(self.dir / "mnesia"),
            "RABBITMQ_LOG_BASE": str(self.dir / "log"),
            "RABBITMQ_PID_FILE": str(self.dir / "rabbitmq.pid"),
            "RABBITMQ_CONFIG_FILE": str(self.dir / "rabbitmq.conf"),
            "RABBITMQ_ADVANCED_CONFIG_FILE": str(self.dir / "advanced.config"),
            "RABBITMQ_CONF_ENV_FILE": str(self.dir / "rabbitmq-env.conf"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": str(self.dir / "enabled_plugins"),
        })
        config = [
            f"listeners.tcp.default = 127.0.0.1:{self.amqp_port}",
            f"mqtt.listeners.tcp.default = 127.0.0.1:{self.port}",
            "mqtt.allow_anonymous = false",
            "loopback_users = none",
            *config,
        ]
        plugins = "rabbitmq_mqtt"
        if tls:
            ca, cert, key = tls
            config += [
                # The plugin's plain listener too, on a free port of loopback.
                "web_mqtt.tcp.ip = 127.0.0.1", f"web_mqtt.tcp.port = {peers.free_port()}",
                "web_mqtt.ssl.ip = 127.0.0.1", f"web_mqtt.ssl.port = {self.wss_port}",
                f"web_mqtt.ssl.cacertfile = {ca}", f"web_mqtt.ssl.certfile = {cert}",
                f"web_mqtt.ssl.keyfile = {key}",
            ]
            plugins += ",rabbitmq_web_mqtt"
        (self.dir / "rabbitmq.conf").write_text("\n".join(config) + "\n")
        (self.dir / "enabled_plugins").write_text(f"[{plugins}].\n")

    def start(self):
        self.launch()
        return self.wait_booted()

    def launch(self):
        """Starts the node's processes without waiting for its boot."""
        # A process group of its own: the start script runs the Erlang VM as its child, and
        # close() ends the whole group.
        self.proc = subprocess.Popen([str(_RABBIT_BIN / "rabbitmq-server")], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def wait_booted(self):
        peers.wait_port(self.port, timeout=120)  # the MQTT listener opens once booted
        if self.wss_port:
            peers.wait_port(self.wss_port, timeout=60)
        return self

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def ctl(self, *args):
        return subprocess.run([str(_RABBIT_BIN / "rabbitmqctl"), "-q", *args], env=self.env,
                              check=True, capture_output=True, text=True).stdout

    def stop(self, graceful=True):
        """Ends the node: a clean shutdown (SIGTERM, which the start script passes on), or at
        once."""
        if self.proc is None:
            return
        group = self.proc.pid  # the group's id is its leader's
        if graceful and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(group, signal.SIGKILL)  # whatever of the node is left
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None

    def close(self):
        """Stops the node at once and its own epmd; the node's files go with the test's."""
        self.stop(graceful=False)
        if not self.own_epmd:
            return
        # epmd refuses to stop until it has noticed that the node is gone.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done = subprocess.run(["epmd", "-port", str(self.epmd_port), "-kill"], env=self.env,
                                  capture_output=True, text=True)
            if "not allowed" not in done.stdout + done.stderr:
                return
            time.sleep(0.1)

    def restart(self):
        self.stop()
        self.start()

    def grant(self, users):
        """Adds the users that the node does not know yet (see grant_calls); one call."""
        calls = grant_calls(users, self._granted)
        if calls:
            self.ctl("eval", calls)

    def subscribed(self, device_id):
        """Whether the device's queue has a consumer: the plugin consumes a client's queue
        from the moment it granted the subscription until the connection ends."""
        out = self.ctl("list_consumers", "queue_name")
        return any(line.startswith(f"mqtt-subscription-{device_id}qos")
                   for line in out.splitlines())


class RabbitCluster:
    """`nodes` private RabbitMQ nodes (RabbitMQ above) joined in one cluster: one epmd for all,
    run here on a free port; one Erlang cookie; each node with its own name on localhost, ports
    (MQTT, AMQP, distribution), data and log directories. The members find each other from the
    list of their names (classic_config peer discovery): the first boots alone, the others then
    join it.

    The MQTT plugin keeps persistent sessions' messages in quorum queues, with a member on every
    node, so that a session outlives the node its client was connected to. A quorum queue, like
    the plugin's registry of client ids, works while a majority of the nodes runs.

    What cloud.Cloud needs of a broker is here too, with `port` the MQTT port of a running
    node."""

    def __init__(self, workdir, nodes=3):
        self.dir = Path(workdir)
        self.epmd_port = peers.free_port()
        self.epmd = None
        tag = uuid.uuid4().hex[:8]
        names = [f"valdry-{tag}-{i}@localhost" for i in range(nodes)]
        config = ["cluster_formation.peer_discovery_backend = classic_config",
                  *(f"cluster_formation.classic_config.nodes.{i} = {name}"
                    for i, name in enumerate(names, 1)),
                  "mqtt.durable_queue_type = quorum"]
        cookie = secrets.token_hex(16)
        self.nodes = [RabbitMQ(self.dir / f"node-{i}", node=name, epmd_port=self.epmd_port,
                               cookie=cookie, config=config)
                      for i, name in enumerate(names)]
        self._granted = set()  # the users added so far, known to every node

    @property
    def ports(self):
        """The MQTT port of each node, in the nodes' order."""
        return [node.port for node in self.nodes]

    @property
    def port(self):
        return self._live().port

    def url(self):
        """The agent's broker URL naming every node."""
        return "mqtt://" + ",".join(f"127.0.0.1:{port}" for port in self.ports)

    def index_of_port(self, port):
        return self.ports.index(int(port))

    def start(self):
        self.epmd = subprocess.Popen(["epmd", "-port", str(self.epmd_port),
                                      "-address", "127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peers.wait_port(self.epmd_port)
        first, *others = self.nodes
        first.start()
        # The others find the first running and join its cluster, side by side.
        for node in others:
            node.launch()
        for node in others:
            node.wait_booted()
        self.wait_running(range(len(self.nodes)))
        return self

    def kill(self, i):
        """SIGKILL of every process of node i: no goodbye to its peers or its clients."""
        self.nodes[i].stop(graceful=False)

    def start_node(self, i):
        """Starts node i again; it rejoins the cluster from its data directory. Returns once
        the cluster is whole again: the running nodes counted as running, and every quorum
        queue with a member online on each of them."""
        self.nodes[i].start()
        self.wait_running(j for j, node in enumerate(self.nodes) if node.running)
        peers.wait_until(self._members_online, 120, "quorum queue members stay offline")

    def close(self):
        for node in self.nodes:
            node.close()
        if self.epmd:
            peers.terminate(self.epmd)
            self.epmd = None

    def ctl(self, *args):
        """rabbitmqctl against a running node."""
        return self._live().ctl(*args)

    def _live(self):
        for node in self.nodes:
            if node.running:
                return node
        raise RuntimeError("no node of the cluster runs")

    def running_nodes(self):
        """The names of the nodes that the cluster counts as running."""
        status = json.loads(self.ctl("cluster_status", "--formatter", "json"))
        return set(status["running_nodes"])

    def wait_running(self, indexes, timeout=120):
        """Waits until the cluster counts exactly the nodes `indexes` as running."""
        want = {self.nodes[i].node for i in indexes}
        peers.wait_until(lambda: self.running_nodes() == want, timeout,
                         f"the cluster did not come to {sorted(want)}")

    def _members_online(self):
        want = sorted(self.running_nodes())
        queues = json.loads(self.ctl("list_queues", "name", "type", "online",
                                     "--formatter", "json"))
        return all(sorted(q["online"]) == want for q in queues if q["type"] == "quorum")

    def grant(self, users):
        calls = grant_calls(users, self._granted)
        if calls:
            self.ctl("eval", calls)

    def subscribed(self, device_id):
        return self._live().subscribed(device_id)

    def connections(self):
        """{client id: [index of a node where a connection with that client id is open, ...]}
        over the running nodes; more than one index while a take-over is under way."""
        names = [node.node for node in self.nodes]
        out = {}
        for line in self.ctl("list_mqtt_connections", "client_id", "connection").splitlines():
            client_id, _, pid = line.partition("\t")
            node = re.match(r"<([^.]+@[^.]+)\.", pid)  # <name@host.creation.id.serial>
            if node:
                out.setdefault(client_id, []).append(names.index(node.group(1)))
        return {client_id: sorted(at) for client_id, at in out.items()}


def have_rabbitmq():
    return (_RABBIT_BIN / "rabbitmq-server").exists() and shutil.which("epmd") is not None

"""Peers for the black-box tests of our MQTT session (src/net/mqtt): the driver program
around one Session, a paho-mqtt client as the independent other side, and a scripted fake
broker for the CONNACK return codes that mosquitto does not produce."""

import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as paho

import peers

DRIVER_BIN = peers.BUILD_DIR / "tests" / "e2e" / "mqtt_driver"
USERS = {"device": "secret", "backend": "backend-secret"}


def broker(workdir, **kwargs):
    """A private mosquitto with the users of USERS (not started)."""
    return peers.Mosquitto(workdir, users=USERS, **kwargs)


class Driver(peers.Agent):
    """tests/e2e/mqtt_driver: commands on its standard input, answers and events as lines."""

    def __init__(self, port, client_id, user="device", password="secret", clean=True,
                 subscribe=(), extra=()):
        args = [str(DRIVER_BIN), "--port", str(port), "--id", client_id, "--user", user,
                "--password", password, "--clean", "1" if clean else "0"]
        for item in subscribe:
            args += ["--subscribe", item]
        args += [str(a) for a in extra]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self._cv = threading.Condition()
        for stream, pipe in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr)):
            threading.Thread(target=self._pump, args=(stream, pipe), daemon=True).start()

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def ask(self, command, timeout=20.0):
        """Sends `command` and returns its answer line (the first line that starts with the
        command's first word, or "is-connected" for "connected?")."""
        start = len(self.output())
        word = "is-connected" if command == "connected?" else command.split()[0]
        self.send(command)
        return self.wait_for("^" + word + " ", timeout=timeout, start=start)[1]

    def messages(self):
        """(topic, qos, dup, payload) of every "message" line so far."""
        out = []
        for line in self.output():
            if line.startswith("message "):
                _, topic, qos, dup, payload = (line.split(" ", 4) + [""])[:5]
                out.append((topic, int(qos), dup == "1", payload))
        return out

    def quit(self, timeout=15):
        self.send("quit")
        self.proc.wait(timeout=timeout)
        return self.proc.returncode

    def sigkill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


class Paho:
    """A paho-mqtt 3.1.1 client on its own network thread, collecting what it receives."""

    def __init__(self, port, client_id="backend", user="backend", password="backend-secret",
                 clean_session=True, keepalive=30):
        self.received = []
        self._cv = threading.Condition()
        self._subacks = set()
        self.client = paho.Client(client_id=client_id, clean_session=clean_session,
                                  protocol=paho.MQTTv311)
        self.client.username_pw_set(user, password)
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        connected = threading.Event()
        self.client.on_connect = lambda *args: connected.set()
        self.client.connect("127.0.0.1", port, keepalive=keepalive)
        self.client.loop_start()
        if not connected.wait(10):
            raise TimeoutError("paho did not connect")

    def _on_message(self, client, userdata, message):
        with self._cv:
            self.received.append(message)
            self._cv.notify_all()

    def _on_subscribe(self, client, userdata, mid, granted):
        with self._cv:
            self._subacks.add(mid)
            self._cv.notify_all()

    def subscribe(self, topic, qos):
        _, mid = self.client.subscribe(topic, qos)
        with self._cv:
            if not self._cv.wait_for(lambda: mid in self._subacks, 10):
                raise TimeoutError("no SUBACK")

    def publish(self, topic, payload, qos, timeout=10.0):
        self.wait_published(self.publish_nowait(topic, payload, qos), timeout)

    def publish_nowait(self, topic, payload, qos):
        """Hands the message to paho and returns what wait_published waits on."""
        return self.client.publish(topic, payload, qos=qos)

    @staticmethod
    def wait_published(info, timeout=10.0):
        info.wait_for_publish(timeout)
        if not info.is_published():
            raise TimeoutError("paho could not publish")

    def wait_received(self, count, timeout=15.0):
        with self._cv:
            if not self._cv.wait_for(lambda: len(self.received) >= count, timeout):
                raise TimeoutError(f"paho got {len(self.received)} of {count} messages")
            return list(self.received)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class FakeBroker:
    """Answers every CONNECT with a CONNACK of `return_code`, then closes the connection.
    The CONNECT packets received are kept in `connects`, the times they came (monotonic
    clock) in `connect_times`. With `serve` > 0 the first `serve` accepted connections are
    served instead until the client disconnects: their QoS 1/2 publishes are completed (a
    publication that must get through before the connections that are dropped)."""

    def __init__(self, return_code, serve=0):
        self.return_code = return_code
        self.serve = serve
        self.connects = []
        self.connect_times = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self._stop = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    self.connects.append(self._read_packet(conn))
                    self.connect_times.append(time.monotonic())
                    conn.sendall(bytes([0x20, 0x02, 0x00, self.return_code]))
                    if self.return_code == 0 and self.serve > 0:
                        self.serve -= 1
                        self._serve_publishes(conn)
                    else:
                        time.sleep(0.1)  # let the client read the CONNACK before the close
                except OSError:
                    pass

    def _serve_publishes(self, conn):
        """Completes the client's QoS 1/2 publishes until it sends DISCONNECT."""
        while True:
            packet = self._read_packet(conn)
            kind, qos = packet[0] >> 4, (packet[0] >> 1) & 3
            if kind == 3 and qos > 0:  # PUBLISH: the identifier follows the topic
                at = 1 + 2 + int.from_bytes(packet[1:3], "big")  # after header byte, topic
                conn.sendall(bytes([0x40 if qos == 1 else 0x50, 0x02]) + packet[at:at + 2])
            elif kind == 6:  # PUBREL
                conn.sendall(bytes([0x70, 0x02]) + packet[-2:])
            elif kind == 14:  # DISCONNECT
                return

    @staticmethod
    def _read_packet(conn):
        def read(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise OSError("closed")
                data += chunk
            return data

        header = read(1)
        length, shift = 0, 0
        while True:
            digit = read(1)[0]
            length |= (digit & 0x7F) << shift
            shift += 7
            if not digit & 0x80:
                break
        return header + read(length)

    def close(self):
        self._stop = True
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

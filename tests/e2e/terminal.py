"""The terminal commands (`valdry status`, `valdry logs`) and the local request channel they
use, for the black-box tests: running a command as this user or another one, and a raw client
of the channel (an abstract socket named by the instance identifier and the user id) that
says what a hostile or a slow client would."""

import json
import os
import pwd
import socket
import subprocess
import threading
import time

import peers
from peers import LAUNCHER, PROXY_VARIABLES, VALDRY_BIN

OTHER_USER = "nobody"


def command_env(env):
    """The environment of a command: this process's, without its VALDRY_ settings and its
    display, with `env` added (as peers.Agent does)."""
    full = {k: v for k, v in os.environ.items()
            if not k.startswith("VALDRY_") and k.lower() not in PROXY_VARIABLES}
    full.pop("DISPLAY", None)
    full.pop("WAYLAND_DISPLAY", None)
    full.update(env)
    return full


def as_other_user():
    """The command prefix that runs a program as OTHER_USER (the tests run as root)."""
    entry = pwd.getpwnam(OTHER_USER)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups"]


def valdry(env, *args, prefix=(), binary=VALDRY_BIN, timeout=60):
    """Runs `valdry ARGS` to its end; the completed process, its output as text."""
    launcher = [LAUNCHER] if LAUNCHER else []
    return subprocess.run([*prefix, *launcher, str(binary), *args], env=command_env(env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def follow_command(env, *args, binary=VALDRY_BIN):
    """Starts `valdry ARGS` (logs -f) and returns the process, its output unread."""
    return subprocess.Popen([str(binary), *args], env=command_env(env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class LineCollector(peers.Agent):
    """The output of a command started with follow_command, collected line by line."""

    def __init__(self, proc):  # pylint: disable=super-init-not-called
        self.proc = proc
        self.lines = []
        self._cv = threading.Condition()
        for stream, pipe in (("stdout", proc.stdout), ("stderr", proc.stderr)):
            threading.Thread(target=self._pump, args=(stream, pipe), daemon=True).start()


def address(instance, uid=None):
    """The running agent's abstract socket for the user `uid` (this one by default)."""
    return "\0" + f"{instance}.{os.getuid() if uid is None else uid}"


def connect(instance):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(address(instance))
    return sock


def read_lines(sock, timeout=30.0):
    """Every line the agent writes until it closes the connection."""
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return [json.loads(line) for line in data.decode().splitlines()]


def ask(instance, raw):
    """Sends the bytes `raw` on a new connection; the answer lines as JSON values."""
    with connect(instance) as sock:
        sock.sendall(raw)
        return read_lines(sock)


def call(instance, method):
    answer = ask(instance, json.dumps({"call": method}).encode() + b"\n")
    assert len(answer) == 1 and "result" in answer[0], answer
    return answer[0]["result"]


class Follower:
    """Follows one event of the agent on a connection of its own; the payloads arrive in
    `payloads`, the drop notices add up in `dropped`."""

    def __init__(self, instance, event, read=True, receive_buffer=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect(address(instance))
        self.sock.sendall(json.dumps({"follow": event}).encode() + b"\n")
        self.payloads = []
        self.dropped = 0
        self.ended = False
        self._cv = threading.Condition()
        self._buffer = b""
        first = self._next_line()
        assert first == {"following": event}, first
        self._reading = threading.Event()
        if read:
            self._reading.set()
        threading.Thread(target=self._pump, daemon=True).start()

    def _next_line(self):
        while b"\n" not in self._buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def _pump(self):
        self._reading.wait()
        while True:
            try:
                line = self._next_line()
            except OSError:
                line = None
            with self._cv:
                if line is None:
                    self.ended = True
                elif "dropped" in line:
                    self.dropped += line["dropped"]
                else:
                    self.payloads.append(line["payload"])
                self._cv.notify_all()
            if line is None:
                return

    def start_reading(self):
        self._reading.set()

    def wait(self, predicate, timeout=60.0, what="an event"):
        """Waits until `predicate(payloads, dropped)` holds; returns the payloads."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while not predicate(self.payloads, self.dropped):
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise TimeoutError(f"waited for {what}; got {self.payloads[-5:]}, "
                                       f"{self.dropped} dropped, ended={self.ended}")
                self._cv.wait(left)
            return list(self.payloads)

    def close(self):
        self.sock.close()


def wait_state(follower, predicate, what):
    """Waits for a "state" event whose payload satisfies `predicate`."""
    return follower.wait(lambda states, _: any(predicate(s) for s in states), what=what)

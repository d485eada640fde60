"""A minimal Chrome DevTools Protocol client over the web engine's remote debugging port
(QTWEBENGINE_REMOTE_DEBUGGING): lists the pages and evaluates JavaScript in one of them.
Just enough WebSocket (RFC 6455, text frames, client masking) for that; nothing to install."""

import base64
import json
import os
import socket
import time
import urllib.parse
import urllib.request


def pages(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=5) as answer:
        return [p for p in json.load(answer) if p.get("type") == "page"]


def wait_page(port, predicate, timeout=30.0):
    """The first page whose listing satisfies `predicate`, once the engine lists it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            for page in pages(port):
                if predicate(page):
                    return page
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("no such page")
        time.sleep(0.1)


class Page:
    def __init__(self, ws_url):
        url = urllib.parse.urlparse(ws_url)
        self.sock = socket.create_connection((url.hostname, url.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("handshake")
            head += chunk
        status, _, self.buf = head.partition(b"\r\n\r\n")
        assert b" 101 " in status.split(b"\r\n")[0], status
        self.next_id = 0

    def close(self):
        self.sock.close()

    def _send(self, message):
        data = json.dumps(message).encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = bytes([0x81, 0x80 | n])
        elif n < 1 << 16:
            header = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
        else:
            header = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _receive(self):
        message = b""
        while True:
            first, second = self._read(2)
            n = second & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            payload = self._read(n)
            if (first & 0x0F) in (0, 1, 2):
                message += payload
                if first & 0x80:
                    return json.loads(message)

    def evaluate(self, expression):
        """The JSON value of `expression` (promises awaited); raises on a JavaScript error."""
        self.next_id += 1
        self._send({"id": self.next_id, "method": "Runtime.evaluate",
                    "params": {"expression": expression, "awaitPromise": True,
                               "returnByValue": True}})
        while True:
            answer = self._receive()
            if answer.get("id") == self.next_id:
                break
        result = answer["result"]
        if "exceptionDetails" in result:
            raise RuntimeError(json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_true(self, expression, timeout=30.0):
        """Waits until `expression` is true; errors (a document still loading) count as false."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.evaluate(expression):
                    return
            except RuntimeError:
                pass
            if time.monotonic() > deadline:
                raise TimeoutError(f"never true: {expression}")
            time.sleep(0.1)

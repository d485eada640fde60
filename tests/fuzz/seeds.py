#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets.

Usage: seeds.py COMMITTED_DIR OUT_DIR

For each target, the small hand-written seeds of COMMITTED_DIR/<corpus name>/ are copied and
the generated ones are written to OUT_DIR/<target>/, the directory the target's runs use as
their (writable) corpus. Generated seeds are the large inputs that a fuzzer would take hours
to grow by itself (packets with three- and four-byte MQTT lengths, WebSocket frames with 16- and
64-bit lengths, files and messages of megabytes) and the binary ones that are unreadable as
files. Each file is named "seed-..." and rewritten on every run, so a rerun leaves no stale
copies and the inputs the fuzzer found stay beside them.
"""

import hashlib
import base64
import json
import pathlib
import shutil
import sys

KB = 1024
MB = 1024 * 1024


def pattern(size, salt=b""):
    """`size` bytes of varied but reproducible content."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(salt + counter.to_bytes(8, "big")).digest()
        counter += 1
    return bytes(out[:size])


def text_pattern(size, salt=b""):
    """`size` printable ASCII characters."""
    return base64.b64encode(pattern(size, salt))[:size].decode()


# ---- MQTT ---------------------------------------------------------------------------------


def remaining_length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | 0x80 if n else byte)
        if not n:
            return bytes(out)


def packet(header, body):
    return bytes([header]) + remaining_length(len(body)) + body


def mqtt_string(text):
    data = text.encode() if isinstance(text, str) else text
    return len(data).to_bytes(2, "big") + data


def publish_header(qos, dup=False, retain=False):
    return 0x30 | (0x08 if dup else 0) | (qos << 1) | (1 if retain else 0)


def publish_body(topic, payload, qos, packet_id=1):
    body = mqtt_string(topic)
    if qos:
        body += packet_id.to_bytes(2, "big")
    return body + payload


def publish(topic, payload, qos=0, packet_id=1, dup=False, retain=False):
    return packet(publish_header(qos, dup, retain), publish_body(topic, payload, qos, packet_id))


def ack(kind, packet_id):
    headers = {"puback": 0x40, "pubrec": 0x50, "pubrel": 0x62, "pubcomp": 0x70, "unsuback": 0xB0}
    return packet(headers[kind], packet_id.to_bytes(2, "big"))


def suback(packet_id, codes):
    return packet(0x90, packet_id.to_bytes(2, "big") + bytes(codes))


PINGRESP = bytes([0xD0, 0x00])


class Script:
    """An input of mqtt_protocol_fuzz: the setup byte, then one command byte per step (see the
    Driver in mqtt_protocol_fuzz.cpp: the low three bits name the step, the high five its
    argument)."""

    LARGE_LIMIT = 0x80  # setup bit: the program's own payload limit instead of 4096 bytes
    KEEP_ALIVE = 0x02
    AUTO_RECONNECT = 0x08
    SESSION_PRESENT = 0x40

    def __init__(self, setup):
        self.out = bytearray([setup])

    def receive(self, data):
        """Inbound bytes, in steps of at most 125 bytes (a step takes 4 * argument + 1)."""
        data = bytes(data)
        while data:
            if len(data) >= 125:
                take = 125
            elif len(data) % 4 == 1:
                take = len(data)
            else:
                take = 1
            arg = (take - 1) // 4
            self.out.append(arg << 3)
            self.out += data[:take]
            data = data[take:]
        return self

    def wait(self, arg):
        """Time passes: arg * arg * 97 ms."""
        self.out.append((arg << 3) | 4)
        return self

    def handle(self, ok=True):
        """The next delivered message enters its handler and returns."""
        self.out.append(5)
        self.out.append(5 if ok else (1 << 3) | 5)
        return self

    def command(self, arg):
        self.out.append((arg << 3) | 6)
        return self

    def subscribe(self, qos):
        return self.command(3 + qos)  # "in/#" when the argument is odd, else "in/+/x"

    def publish(self, qos):
        return self.command(15 + qos)  # 15 + qos: a payload of that many bytes

    def unsubscribe(self):
        return self.command(6)

    def reset(self):
        self.out.append(7)  # the connection breaks
        return self

    def data(self):
        return bytes(self.out)


def mqtt_protocol_seeds():
    seeds = {}
    limit = Script.LARGE_LIMIT | Script.AUTO_RECONNECT
    # Remaining lengths of one to four bytes: 200 B (2), 20 KB (3), 3 MB (4).
    sizes = {"200b": 200, "20kb": 20 * KB, "3mb": 3 * MB}
    for name, size in sizes.items():
        payload = pattern(size, name.encode())
        # Delivered: subscribed, the message comes in, it is handled and acknowledged.
        for qos in (0, 1, 2):
            script = Script(limit).subscribe(2).receive(suback(1, [2]))
            script.receive(publish("in/job", payload, qos, packet_id=7))
            script.handle()
            if qos == 2:
                script.receive(ack("pubrel", 7))
            seeds[f"seed-publish-{name}-qos{qos}"] = script.data()
        # Read past: the same packet above the 4096-byte limit of a plain setup.
        if size <= 4096:
            continue
        script = Script(Script.AUTO_RECONNECT).receive(publish("in/job", payload, 1, 9))
        seeds[f"seed-publish-{name}-over-limit"] = script.handle().data()
    # The decoders see the input as a fixed header byte and a body.
    for name, size in sizes.items():
        body = publish_body("in/" + "t" * 40, pattern(size, b"body" + name.encode()), 1, 300)
        seeds[f"seed-decode-publish-{name}"] = bytes([publish_header(1)]) + body
    seeds["seed-decode-publish-qos2-dup-retain"] = bytes(
        [publish_header(2, dup=True, retain=True)]
    ) + publish_body("a/b", b"x" * 300, 2, 65535)
    seeds["seed-decode-connack"] = bytes([0x20, 0x01, 0x00])
    seeds["seed-decode-pubrel"] = bytes([0x62, 0x12, 0x34])
    seeds["seed-decode-suback-large"] = bytes([0x90]) + b"\x00\x05" + bytes(
        [0, 1, 2, 0x80] * (16 * KB)
    )
    connect = (
        mqtt_string("MQTT")
        + bytes([4, 0xEE])  # user name, password, will retained at QoS 1, clean session off
        + (60).to_bytes(2, "big")
        + mqtt_string("c" * 23)
        + mqtt_string("will/" + "w" * 1000)
        + mqtt_string(pattern(20 * KB, b"will"))
        + mqtt_string("u" * 300)
        + mqtt_string(pattern(65535, b"password"))
    )
    seeds["seed-decode-connect-large"] = bytes([0x10]) + connect
    filters = b"".join(mqtt_string(f"in/{i}/+/#") + bytes([i % 3]) for i in range(3000))
    seeds["seed-decode-subscribe-large"] = bytes([0x82]) + b"\x00\x01" + filters
    unfilters = b"".join(mqtt_string(f"in/{i}/#") for i in range(3000))
    seeds["seed-decode-unsubscribe-large"] = bytes([0xA2]) + b"\x00\x02" + unfilters

    # Several packets in one read: a QoS 1 and a QoS 2 message and a retained QoS 0 one, then
    # the release, all before any handler ran.
    burst = (
        publish("in/a", b"one", 1, 1)
        + publish("in/b", b"two", 2, 2)
        + publish("in/c", b"three", 0, retain=True)
    )
    script = Script(Script.LARGE_LIMIT).subscribe(1).receive(suback(1, [1]) + burst)
    script.handle().handle().handle().receive(ack("pubrel", 2))
    seeds["seed-burst"] = script.data()
    # SUBACK granting less, and refusing; UNSUBACK.
    script = Script(Script.LARGE_LIMIT).subscribe(2).subscribe(1).receive(suback(1, [1]))
    script.receive(suback(2, [0x80])).unsubscribe().receive(ack("unsuback", 3))
    seeds["seed-suback-sequence"] = script.data()
    # Our own QoS 1 and QoS 2 publishes and the broker's answers.
    script = Script(Script.LARGE_LIMIT).publish(1).publish(2)
    script.receive(ack("puback", 1) + ack("pubrec", 2)).receive(ack("pubcomp", 2))
    seeds["seed-own-publishes"] = script.data()
    # A message in its handler when the connection breaks; the broker resumes the session and
    # sends it again with DUP, while keep-alive pings go on.
    setup = Script.LARGE_LIMIT | Script.KEEP_ALIVE | Script.AUTO_RECONNECT | Script.SESSION_PRESENT
    script = Script(setup).subscribe(2).receive(suback(1, [2]))
    script.receive(publish("in/job", pattern(300, b"dup"), 2, 11)).out.append(5)
    script.reset().wait(4).wait(4).receive(publish("in/job", pattern(300, b"dup"), 2, 11, dup=True))
    script.out.append(5)
    script.handle().receive(ack("pubrel", 11)).wait(14).receive(PINGRESP).wait(14)
    seeds["seed-redelivery-keepalive"] = script.data()
    # A SUBACK just within and just over the largest control packet body.
    for name, codes in (("at-limit", 65_536), ("over-limit", 65_537)):
        script = Script(Script.LARGE_LIMIT).subscribe(0)
        seeds[f"seed-suback-{name}"] = script.receive(suback(1, [0] * codes)).data()
    # A remaining length of five bytes, which breaks the stream.
    script = Script(Script.LARGE_LIMIT).receive(bytes([0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01]))
    seeds["seed-length-five-bytes"] = script.data()
    return seeds


# ---- transport (WebSocket frames, HTTP heads, broker and proxy URLs) ---------------------

WS_KEY_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="  # of the key transport_decode_fuzz uses


def ws_frame(opcode, payload, fin=True, length_form=None):
    """A frame from the broker (unmasked); `length_form` forces 16 or 64 bits."""
    first = bytes([(0x80 if fin else 0) | opcode])
    size = len(payload)
    if length_form == 64 or (length_form is None and size > 0xFFFF):
        return first + bytes([127]) + size.to_bytes(8, "big") + payload
    if length_form == 16 or (length_form is None and size >= 126):
        return first + bytes([126]) + size.to_bytes(2, "big") + payload
    return first + bytes([size]) + payload


def transport(mode, cut, data):
    return bytes([mode, cut]) + data


FRAMES_SMALL_LIMIT = 0  # 64 KiB frame limit
FRAMES_PROGRAM_LIMIT = 4  # the program's own limit


def transport_seeds():
    seeds = {}
    mqtt_bytes = publish("in/job", pattern(300, b"ws"), 1, 3)
    frames = {
        "7bit": ws_frame(2, b"\x20\x02\x00\x00"),
        "16bit-300b": ws_frame(2, mqtt_bytes),
        "16bit-60kb": ws_frame(2, pattern(60 * KB, b"w16")),
        "16bit-form-of-small": ws_frame(2, b"abc", length_form=16),
        "64bit-100kb": ws_frame(2, pattern(100 * KB, b"w64")),
        "64bit-3mb": ws_frame(2, pattern(3 * MB, b"w64big")),
        "64bit-form-of-small": ws_frame(2, b"abc", length_form=64),
        "fragmented": ws_frame(2, b"first", fin=False)
        + ws_frame(9, b"ping")
        + ws_frame(0, pattern(70 * KB, b"cont"), fin=False)
        + ws_frame(0, b"last"),
        "control": ws_frame(9, b"p" * 125) + ws_frame(10, b"") + ws_frame(8, b"\x03\xe8bye"),
        "huge-declared": bytes([0x82, 127]) + (2**63 + 5).to_bytes(8, "big") + b"x",
    }
    for name, data in frames.items():
        for limit_name, mode in (("small-limit", FRAMES_SMALL_LIMIT), ("limit", FRAMES_PROGRAM_LIMIT)):
            seeds[f"seed-frames-{name}-{limit_name}"] = transport(mode, 3, data)
    upgrade = (
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        f"Sec-WebSocket-Accept: {WS_KEY_ACCEPT}\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n"
    ).encode()
    seeds["seed-head-upgrade"] = transport(1, 40, upgrade + ws_frame(2, mqtt_bytes))
    seeds["seed-head-connect-ok"] = transport(
        1, 17, b"HTTP/1.0 200 Connection established\r\nVia: 1.1 proxy\r\n\r\n"
    )
    seeds["seed-head-407"] = transport(
        1,
        200,
        b"HTTP/1.1 407 Proxy Authentication Required\r\n"
        b'Proxy-Authenticate: Basic realm="office"\r\nProxy-Authenticate: Negotiate\r\n'
        b"Content-Length: 0\r\n\r\n",
    )

    def head_of(total):
        """A 101 answer whose head, blank line included, is `total` bytes."""
        start = upgrade[:-2]
        filler_room = total - len(start) - len("X-Filler: \r\n") - 2
        return start + b"X-Filler: " + b"f" * filler_room + b"\r\n\r\n"

    seeds["seed-head-at-16k"] = transport(1, 255, head_of(16 * KB))
    seeds["seed-head-over-16k"] = transport(1, 255, head_of(16 * KB + 1))
    many = b"".join(b"X-F%d: v\r\n" % i for i in range(1500))
    seeds["seed-head-many-fields"] = transport(1, 9, upgrade[:-2] + many + b"\r\n")
    broker_urls = {
        "plain": "mqtt://broker.example",
        "tls": "mqtts://[2001:db8::1]:8883",
        "wss": "wss://Broker.Example:443/mqtt?",
        "port-max": "mqtt://b:65535",
        "port-over": "mqtt://b:65536",
        "long-host": "mqtts://" + ".".join(["a" * 63] * 3 + ["b" * 61]) + ":8883",
        "long-path": "wss://broker.example/" + text_pattern(60 * KB, b"path"),
    }
    for name, url in broker_urls.items():
        seeds[f"seed-broker-url-{name}"] = transport(2, 0, url.encode())
    proxies = {
        "plain": "http://proxy.example:3128",
        "credentials": "http://us%40er:p%3Ass@[::1]:8080/",
        "long": "http://" + "u" * 4000 + ":" + "p" * 4000 + "@proxy.example:3128",
    }
    for name, url in proxies.items():
        seeds[f"seed-proxy-url-{name}"] = transport(3, 0, url.encode())
    seeds["seed-no-proxy-list"] = transport(
        3, 0, ",".join(f".host{i}.example" for i in range(2000)).encode() + b",broker.example"
    )
    return seeds


# ---- URLs -------------------------------------------------------------------------------

# libcurl refuses a URL longer than this; the seeds sit on either side of it.
CURL_MAX_URL = 8_000_000


def url_seeds():
    seeds = {}
    base = "https://files.example/doc.pdf?token="
    for name, size in (("at-limit", CURL_MAX_URL), ("over-limit", CURL_MAX_URL + 1)):
        seeds[f"seed-long-{name}"] = (base + text_pattern(size - len(base), b"url")).encode()
    seeds["seed-long-64k"] = (base + text_pattern(64 * KB, b"url64")).encode()
    seeds["seed-long-host"] = ("https://" + ".".join(["h" * 63] * 4) + "/x").encode()
    seeds["seed-scheme-40"] = ("s" * 40 + "://host/").encode()
    seeds["seed-scheme-41"] = ("s" * 41 + "://host/").encode()
    seeds["seed-ipv6-port"] = b"http://[fe80::1%25eth0]:65535/a/../b?c=d#e"
    seeds["seed-port-over"] = b"http://host:65536/"
    seeds["seed-userinfo"] = b"https://user:pa%20ss@host/path%2F"
    seeds["seed-file"] = b"file:///tmp/a.pdf"
    return seeds


# ---- JSON documents ---------------------------------------------------------------------


def envelope_seeds():
    seeds = {}
    document = base64.b64encode(pattern(2 * MB, b"pdf")).decode()
    seeds["seed-print-2mb"] = json.dumps(
        {"action": "print", "payload": {"printer": "Office", "copies": 2, "document": document}}
    ).encode()
    nested = {f"k{i}": {"n": i, "s": "é" * (i % 7), "l": [i, None, True]} for i in range(5000)}
    seeds["seed-nested-members"] = json.dumps({"Action": "placeFile", "payload": nested}).encode()
    # Exactly the largest accepted message, and one byte more.
    limit = 8 * MB
    head = '{"action":"placeFile","payload":{"content":"'
    tail = '"}}'
    filler = text_pattern(limit - len(head) - len(tail), b"env")
    at_limit = (head + filler + tail).encode()
    seeds["seed-at-limit"] = at_limit
    seeds["seed-over-limit"] = at_limit[:-1] + b' }'
    seeds["seed-deep-arrays"] = b'{"action":"a","payload":{"x":' + b"[" * 5000 + b"]" * 5000 + b"}}"
    return seeds


def manifest_seeds():
    seeds = {}
    entry = lambda i: {"filename": f"valdry-{i}", "checksum": hashlib.sha256(bytes([i])).hexdigest()}
    large = {"version": "2.1.0"}
    for key, i in (("darwin", 1), ("windows", 2), ("linux_amd64", 3), ("linux_arm64", 4)):
        large[key] = entry(i)
    for i in range(6000):
        large[f"extra_{i}"] = {"filename": "x" * 100, "checksum": None, "n": i}
    seeds["seed-large"] = json.dumps(large).encode()
    seeds["seed-long-values"] = json.dumps(
        {"version": "2." + "9" * 5000 + ".0", "linux_amd64": {"filename": "f" * 200_000, "checksum": "A" * 64}}
    ).encode()
    return seeds


def config_seeds():
    seeds = {}
    seeds["seed-long-values"] = json.dumps(
        {
            "id": "device-" + text_pattern(100 * KB, b"id"),
            "username": "u" * 1000,
            "password": text_pattern(2 * MB, b"pw"),
            "short_code": "\u00e9\u4e2d\U0001f600" * 1000,
        },
        indent=2,
        ensure_ascii=False,  # raw UTF-8, as the program writes it
    ).encode()
    seeds["seed-escapes"] = json.dumps(
        {"id": "a\\b\"c\u0000\u001f\ud7ff", "username": None, "password": "", "extra": [1] * 10000}
    ).encode()
    return seeds


def printer_list_seeds():
    seeds = {}
    names = []
    for i in range(20_000):
        name = f"Printer {i % 7000:05d}"
        if i % 3 == 0:
            name = "  " + name + "\t"
        if i % 11 == 0:
            name += "\r"
        names.append(name)
    names += ["", "   ", "\t"] * 100
    seeds["seed-many"] = "\n".join(names).encode()
    seeds["seed-long-names"] = "\n".join(text_pattern(20 * KB, bytes([i])) for i in range(20)).encode()
    seeds["seed-bytes"] = b"\n".join([b"\xff\xfe", b"caf\xc3\xa9", b"\x00inside", b" \x0b\x0c "])
    return seeds


# ---- the handled-message journal --------------------------------------------------------


def journal_text(entries):
    lines = ["valdry handled messages 1"]
    lines += [f"{pid} {hashlib.sha256(str(pid).encode()).hexdigest()} {when}" for pid, when in entries]
    lines.append(f"end {len(entries)}")
    return ("\n".join(lines) + "\n").encode()


def journal_seeds():
    seeds = {}
    full = [(1 + i * 65 % 65535, 1_700_000_000 + i) for i in range(1000)]
    seeds["seed-full-1000"] = journal_text(full)
    seeds["seed-over-1mb"] = journal_text([(1 + i % 65535, i) for i in range(13_000)])
    return seeds


TARGETS = {
    "mqtt_protocol_fuzz": ("mqtt_protocol", mqtt_protocol_seeds),
    "transport_decode_fuzz": ("transport_decode", transport_seeds),
    "url_fuzz": ("url", url_seeds),
    "envelope_decode_fuzz": ("envelope_decode", envelope_seeds),
    "update_manifest_fuzz": ("update_manifest", manifest_seeds),
    "config_load_fuzz": ("config_load", config_seeds),
    "printer_list_fuzz": ("printer_list", printer_list_seeds),
    "journal_decode_fuzz": ("journal_decode", journal_seeds),
}


def main():
    committed, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    for target, (corpus_name, generate) in TARGETS.items():
        directory = out / target
        directory.mkdir(parents=True, exist_ok=True)
        source = committed / corpus_name
        if source.is_dir():
            for seed in source.iterdir():
                shutil.copyfile(seed, directory / ("seed-" + seed.name))
        for name, data in generate().items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()

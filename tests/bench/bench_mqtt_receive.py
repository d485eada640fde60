#!/usr/bin/python3
"""Speed of our MQTT session receiving and acknowledging 20 000 QoS 2 messages, against
mosquitto_sub -q 2 receiving the same stream in the same run.

Both clients hold a persistent session subscribed to the same topic at QoS 2. While both are
away, mosquitto_pub publishes the stream at QoS 2, so the broker queues it for each of them.
(mosquitto's window of 20 messages in flight is configured, but mosquitto 2.0 does not keep to
it for a resumed session's queue: it soon has the whole stream in flight, and looks each
acknowledgement up in that list, so how far a client's acknowledgements run ahead of the
broker's releases sets much of the broker's work.)
Then each client in turn connects, takes the whole stream (every message through the full
PUBLISH / PUBREC / PUBREL / PUBCOMP exchange) and exits; its wall time from start to exit is
measured. Runs ROUNDS rounds, alternating which client goes first, and prints the medians and
the ratio of our speed to mosquitto_sub's (above 1: faster). Usage: bench_mqtt_receive.py
[messages] [tcp,tls]. Over TLS both clients use mosquitto's TLS listener (a certificate of a CA
made for the run); the publisher stays on plain TCP."""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402

ROUNDS = 5
TOPIC = "bench/stream"
USER, PASSWORD = "bench", "bench-secret"


class BenchMosquitto(peers.Mosquitto):
    """The test broker without its per-packet log, and with mosquitto's default window of 20
    messages in flight per client instead of no limit."""

    def _write_config(self):
        super()._write_config()
        conf = self.dir / "mosquitto.conf"
        conf.write_text(conf.read_text().replace("log_type all", "log_type error")
                        .replace("max_inflight_messages 0", "max_inflight_messages 20"))


def run_rounds(program, mosq, transport, count, env):
    """The rounds over one transport ("tcp" or "tls"); returns the two lists of times."""
    port = str(mosq.port if transport == "tcp" else mosq.tls_port)
    ca = str(mosq.tls[0])
    sub_auth = ["-p", port, "-u", USER, "-P", PASSWORD]
    if transport == "tls":
        sub_auth += ["--cafile", ca]
    broker = port if transport == "tcp" else f"mqtts://127.0.0.1:{port}"
    ours_id, ref_id = f"bench-ours-{transport}", f"bench-ref-{transport}"
    ours_cmd = [program, "receive", broker, ours_id, USER, PASSWORD, TOPIC, str(count)]
    ref_cmd = ["mosquitto_sub", *sub_auth, "-c", "-i", ref_id, "-q", "2", "-t", TOPIC,
               "-C", str(count)]
    pub_auth = ["-p", str(mosq.port), "-u", USER, "-P", PASSWORD]

    # The two persistent sessions, subscribed, then away.
    subprocess.run([program, "subscribe", broker, ours_id, USER, PASSWORD, TOPIC],
                   check=True, capture_output=True, timeout=30, env=env)
    subprocess.run(["mosquitto_sub", *sub_auth, "-c", "-i", ref_id, "-q", "2", "-t", TOPIC,
                    "-E"], check=True, capture_output=True, timeout=30)

    ours, ref = [], []
    for round_no in range(ROUNDS):
        # Each round its own texts: a message left over from an earlier round would show.
        payload = "".join(f"round {round_no} message {i:06d} of the benchmark stream\n"
                          for i in range(count))
        subprocess.run(["mosquitto_pub", *pub_auth, "-i", "bench-pub", "-q", "2", "-t", TOPIC,
                        "-l"], input=payload.encode(), check=True, timeout=300)
        order = [("ours", ours_cmd, ours), ("mosquitto_sub", ref_cmd, ref)]
        if round_no % 2:
            order.reverse()
        for name, cmd, times in order:
            start = time.monotonic()
            result = subprocess.run(cmd, capture_output=True, timeout=300, env=env)
            took = time.monotonic() - start
            if result.returncode != 0:
                sys.exit(f"{name} failed: {result.stderr.decode()}")
            if name == "mosquitto_sub":
                lines = result.stdout.splitlines()
                assert len(lines) == len(set(lines)) == count, \
                    f"mosquitto_sub received {len(set(lines))} different of {len(lines)}"
            else:
                assert f"received={count} unique={count} ".encode() in result.stdout, \
                    result.stdout
            times.append(took)
            print(f"{transport} round {round_no + 1}: {name:13s} {took:.3f} s "
                  f"({count / took:,.0f} messages/s)")
    return ours, ref


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    transports = sys.argv[2].split(",") if len(sys.argv) > 2 else ["tcp", "tls"]
    program = str(peers.BUILD_DIR / "tests" / "bench" / "mqtt_receive_bench")
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        pki = peers.make_pki(Path(tmp) / "pki")
        env = dict(os.environ, VALDRY_CA_FILE=str(pki[0]))
        for transport in transports:
            # A broker of its own per transport, so that each pair of sessions sees only its
            # rounds' messages.
            with BenchMosquitto(Path(tmp) / f"broker-{transport}", users={USER: PASSWORD},
                                tls=pki) as mosq:
                results[transport] = run_rounds(program, mosq, transport, count, env)

    for transport, (ours, ref) in results.items():
        ours_s, ref_s = statistics.median(ours), statistics.median(ref)
        print(f"\nmqtt receive over {transport}, {count} QoS 2 messages queued at mosquitto "
              f"(median of {ROUNDS}):")
        print(f"  our session:   {ours_s:.3f} s  {count / ours_s:,.0f} messages/s")
        print(f"  mosquitto_sub: {ref_s:.3f} s  {count / ref_s:,.0f} messages/s")
        print(f"  ratio (our speed / mosquitto_sub's): {ref_s / ours_s:.2f}")


if __name__ == "__main__":
    main()

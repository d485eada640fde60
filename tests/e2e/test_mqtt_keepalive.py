"""Our MQTT session keeps its connection while a handler blocks for longer than two
keep-alive intervals: the network thread goes on pinging. Takes about 45 s, so it is a file
of its own that CTest runs beside the others."""

import re

import mqtt_peers
from mqtt_peers import Driver, Paho


def test_blocking_handler_does_not_lose_the_connection(tmp_path):
    with mqtt_peers.broker(tmp_path / "broker") as mosq:
        driver = Driver(mosq.port, "slow-printer", clean=False, subscribe=["jobs:1"],
                        extra=["--keepalive", "15", "--ping-timeout", "5000",
                               "--handler-delay-ms", "40000"])
        backend = Paho(mosq.port)
        try:
            assert driver.ask("connect 10000") == "connect ok"
            driver.wait_for("^event subscribed jobs ok$")
            backend.publish("jobs", "long job", 1)
            backend.publish("jobs", "next job", 1)
            driver.wait_for("^message jobs 1 0 long job$")
            assert driver.ask("handler-delay 0") == "handler-delay ok"  # only the first is slow
            driver.wait_for("^handled long job$", timeout=60)
            driver.wait_for("^handled next job$", timeout=60)
            assert not [l for l in driver.output() if l.startswith("event lost")]
            assert driver.output().count("event connected") == 1
            log = mosq.log.read_text()
            assert len(re.findall(r"Received PINGREQ from slow-printer", log)) >= 2
            assert "slow-printer" not in "".join(
                l for l in log.splitlines() if "disconnect" in l.lower())
            # Each message once: acknowledged after its handler, never sent again.
            assert [m[3] for m in driver.messages()] == ["long job", "next job"]
        finally:
            backend.close()
            driver.kill()

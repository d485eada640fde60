"""Black-box tests of our MQTT session (src/net/mqtt) against mosquitto, with paho-mqtt as
the independent peer and a scripted fake broker for refusals mosquitto does not give."""

import time

import pytest

import mqtt_peers
from mqtt_peers import Driver, FakeBroker, Paho


@pytest.fixture
def mosq(tmp_path):
    with mqtt_peers.broker(tmp_path / "broker") as b:
        yield b


@pytest.fixture
def closing():
    """Collects drivers and paho clients and stops them when the test ends."""
    items = []
    yield items.append
    for item in items:
        if isinstance(item, Driver):
            item.kill()
        else:
            item.close()


def start_driver(closing, port, client_id, **kwargs):
    driver = Driver(port, client_id, **kwargs)
    closing(driver)
    return driver


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_messages_flow_both_ways_at_each_qos(mosq, closing, qos):
    backend = Paho(mosq.port)
    closing(backend)
    backend.subscribe("dev/out", qos)
    driver = start_driver(closing, mosq.port, f"both-{qos}", subscribe=[f"dev/in:{qos}"])
    assert driver.ask("connect 10000") == "connect ok"
    driver.wait_for("^event subscribed dev/in ok$")

    backend.publish("dev/in", f"to device q{qos}", qos)
    driver.wait_for(f"^handled to device q{qos}$")
    assert driver.messages() == [("dev/in", qos, False, f"to device q{qos}")]

    assert driver.ask(f"publish dev/out {qos} 0 to backend q{qos}") == "publish ok"
    got = backend.wait_received(1)
    assert (got[0].topic, got[0].payload, got[0].qos) == ("dev/out", f"to backend q{qos}".encode(),
                                                          qos)
    assert driver.ask("disconnect 250") == "disconnect ok"
    assert driver.quit() == 0


def test_persistent_session_keeps_subscription_and_queued_messages(mosq, closing):
    first = start_driver(closing, mosq.port, "keeper", clean=False, subscribe=["dev/in:2"])
    assert first.ask("connect 10000") == "connect ok"
    first.wait_for("^event subscribed dev/in ok$")
    assert first.ask("disconnect 250") == "disconnect ok"
    first.quit()

    backend = Paho(mosq.port)
    closing(backend)
    for qos, text in ((1, "queued one"), (2, "queued two"), (0, "lost while away")):
        backend.publish("dev/in", text, qos)

    second = start_driver(closing, mosq.port, "keeper", clean=False, subscribe=["dev/in:2"])
    assert second.ask("connect 10000") == "connect ok"
    second.wait_for("^handled queued two$")
    assert [m[3] for m in second.messages()] == ["queued one", "queued two"]


@pytest.mark.parametrize("code,text", [
    (1, "unacceptable protocol version"),
    (2, "identifier rejected"),
    (3, "server Unavailable"),
    (4, "bad user name or password"),
    (5, "not Authorized"),
])
def test_each_refusal_code_gives_its_text(closing, code, text):
    with FakeBroker(code) as fake:
        driver = start_driver(closing, fake.port, "refused")
        assert driver.ask("connect 10000") == f"connect error {text}"
        assert driver.ask("connected?") == "is-connected false"
        assert len(fake.connects) == 1  # one attempt only


@pytest.mark.parametrize("client_id,password,text", [
    ("wrong-password", "not-the-secret", "not Authorized"),
    ("", "secret", "identifier rejected"),  # an empty identifier needs a clean session
])
def test_mosquitto_refusals(mosq, closing, client_id, password, text):
    driver = start_driver(closing, mosq.port, client_id, password=password, clean=False)
    assert driver.ask("connect 10000") == f"connect error {text}"


def test_refused_first_connect_is_retried_until_the_broker_accepts(mosq, closing):
    mosq.add_user("late", "pw")  # not in the password file yet: the broker refuses
    driver = start_driver(closing, mosq.port, "late", user="late", password="pw",
                          extra=["--retry", "1"])
    driver.send("connect-async")
    driver.wait_for("connect failed.*not Authorized", stream="stderr")
    assert driver.ask("connected?") == "is-connected true"  # still trying by itself
    mosq.restart()  # now with the user
    driver.wait_for("^connect ok$", timeout=20)


def test_broker_restart_mid_stream_loses_and_duplicates_nothing(mosq, closing):
    # Message 3 must still be in its handler when the broker goes: an acknowledgement that
    # left before the broker stopped reading but never reached it cannot be told from a lost
    # one (QoS 1), and the broker rightly sends that message again. The handler time leaves
    # room for a slow broker shutdown on a loaded machine.
    driver = start_driver(closing, mosq.port, "restart", clean=False, subscribe=["jobs:1"],
                          extra=["--handler-delay-ms", "600"])
    assert driver.ask("connect 10000") == "connect ok"
    driver.wait_for("^event subscribed jobs ok$")
    backend = Paho(mosq.port)
    backend.publish("jobs", "1", 1)
    for n in range(2, 11):
        backend.publish("jobs", str(n), 1)
    backend.close()
    driver.wait_for("^handled 2$")  # still working through the rest when the broker goes
    # The acknowledgements of 1 and 2 have reached the broker (its log says so): only then is
    # a repeat of them after the restart a fault rather than QoS 1 doing its job.
    deadline = time.monotonic() + 10
    while mosq.log.read_text(errors="replace").count("Received PUBACK from") < 2:
        assert time.monotonic() < deadline, "the broker never logged the two acknowledgements"
        time.sleep(0.02)
    mosq.restart()
    driver.wait_for("^event lost ")
    backend = Paho(mosq.port)  # publishes while the driver is still reconnecting
    closing(backend)
    for n in range(11, 16):
        backend.publish("jobs", str(n), 1)
    driver.wait_for("^event connected$", timeout=20)
    driver.wait_for("^handled 15$", timeout=30)
    handled = [line.split(" ", 1)[1] for line in driver.output() if line.startswith("handled ")]
    assert handled == [str(n) for n in range(1, 16)]


def test_oversize_message_is_acknowledged_reported_and_not_redelivered(mosq, closing):
    args = dict(clean=False, subscribe=["big:1"], extra=["--max-message", "1024"])
    driver = start_driver(closing, mosq.port, "oversize", **args)
    assert driver.ask("connect 10000") == "connect ok"
    driver.wait_for("^event subscribed big ok$")
    backend = Paho(mosq.port)
    closing(backend)
    backend.publish("big", b"x" * 4096, 1)
    backend.publish("big", "small", 1)
    driver.wait_for("^handled small$")
    driver.wait_for(r"msg=\"mqtt message too large\".*topic=big size=4096 max=1024",
                    stream="stderr")
    assert driver.messages() == [("big", 1, False, "small")]
    assert driver.ask("disconnect 250") == "disconnect ok"
    driver.quit()

    again = start_driver(closing, mosq.port, "oversize", **args)
    assert again.ask("connect 10000") == "connect ok"
    again.wait_for("^event subscribed big ok$")
    backend.publish("big", "marker", 1)
    again.wait_for("^handled marker$")
    assert again.messages() == [("big", 1, False, "marker")]
    assert "too large" not in "\n".join(again.output("stderr"))


def test_message_without_handler_stays_with_the_broker(mosq, closing):
    first = start_driver(closing, mosq.port, "device-7", clean=False, subscribe=["in/7:2"])
    assert first.ask("connect 10000") == "connect ok"
    first.wait_for("^event subscribed in/7 ok$")
    assert first.ask("disconnect 250") == "disconnect ok"
    first.quit()
    backend = Paho(mosq.port)
    closing(backend)
    backend.publish("in/7", "job while away", 2)

    # A short-lived publishing connection of the same client: no handler, no acknowledgement.
    publisher = start_driver(closing, mosq.port, "device-7", clean=False)
    assert publisher.ask("connect 10000") == "connect ok"
    assert publisher.ask("publish out/7 2 0 refresh") == "publish ok"
    publisher.wait_for(r"msg=\"mqtt message without handler\" topic=in/7", stream="stderr")
    assert publisher.ask("disconnect 200") == "disconnect ok"
    publisher.quit()
    assert publisher.messages() == []

    listener = start_driver(closing, mosq.port, "device-7", clean=False, subscribe=["in/7:2"])
    assert listener.ask("connect 10000") == "connect ok"
    listener.wait_for("^handled job while away$")


def test_sigkill_during_qos2_handler_gets_the_message_again(mosq, closing):
    doomed = start_driver(closing, mosq.port, "killed", clean=False, subscribe=["print:2"],
                          extra=["--handler-delay-ms", "-1"])
    assert doomed.ask("connect 10000") == "connect ok"
    doomed.wait_for("^event subscribed print ok$")
    backend = Paho(mosq.port)
    closing(backend)
    backend.publish("print", "job 42", 2)
    doomed.wait_for("^message print 2 0 job 42$")
    doomed.sigkill()

    after = start_driver(closing, mosq.port, "killed", clean=False, subscribe=["print:2"])
    assert after.ask("connect 10000") == "connect ok"
    after.wait_for("^handled job 42$")
    assert [m[3] for m in after.messages()] == ["job 42"]


def test_is_connected_follows_whether_the_session_still_tries(mosq, closing):
    driver = start_driver(closing, mosq.port, "watch")
    assert driver.ask("connected?") == "is-connected false"
    assert driver.ask("connect 10000") == "connect ok"
    assert driver.ask("connected?") == "is-connected true"
    mosq.stop()
    driver.wait_for("^event lost ")
    assert driver.ask("connected?") == "is-connected true"  # reconnecting by itself
    assert driver.ask("disconnect 0") == "disconnect ok"
    assert driver.ask("connected?") == "is-connected false"

    # One attempt against a port where nothing listens: an error, and stopped.
    one_shot = start_driver(closing, mosq.port, "one-shot")
    answer = one_shot.ask("connect 10000")
    assert answer.startswith("connect error dial tcp 127.0.0.1:") and "refused" in answer
    assert one_shot.ask("connected?") == "is-connected false"

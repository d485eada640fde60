"""The link to the broker over TLS (mqtts) and over WebSocket over TLS (wss), and every
connection behind an HTTP proxy: a private mosquitto with a TLS and a WebSocket listener, a
private tinyproxy whose own log shows what went through it, a private cupsd for the print
job, an HTTPS server for the document, the update manifest and the read-back post."""

import re

import pytest

import peers
from cloud import Cloud, agent_env, log_lines, msg

PRINTER = "Secure_PDF"
PROXY_AUTH = ("officeuser", "pr0xy-s3cret")


@pytest.fixture(scope="module")
def site(tmp_path_factory, pki):
    """(cloud, cupsd, document server): a cloud whose broker also speaks TLS and WebSocket."""
    tmp = tmp_path_factory.mktemp("secure")
    routes = {
        "/doc.pdf": lambda h: (200, {"Content-Type": "application/pdf"},
                               peers.make_pdf("valdry secure link")),
        "/readback": lambda h: (200, {}, b"stored"),
    }
    with Cloud(tmp / "cloud", pki, broker_tls=pki) as cloud, peers.Cupsd() as cups, \
            peers.HttpServer(routes, tls=pki) as docs:
        cups.add_pdf_printer(PRINTER, default=True)
        yield cloud, cups, docs


def broker_url(cloud, scheme, host="127.0.0.1"):
    if scheme == "mqtts":
        return f"mqtts://{host}:{cloud.broker.tls_port}"
    return f"wss://{host}:{cloud.broker.wss_port}/mqtt"


def run_jobs(site, agent, device_id, tmp_path):
    """Notify, PlaceFile with its read-back post, and Print, each waited for."""
    cloud, cups, docs = site
    placed = tmp_path / "placed.txt"
    before = len(cups.jobs())
    for action, payload in (
            ("Notify", {"via": "secure"}),
            ("PlaceFile", {"destination_path": str(placed), "content": "over tls",
                           "read_from": str(placed), "post_url": docs.url("/readback")}),
            ("Print", {"url": docs.url("/doc.pdf"), "printer": PRINTER, "copies": 1})):
        start = len(agent.output())
        cloud.send(device_id, action, payload)
        agent.wait_for(msg("action ok") + f"action={action}", start=start, timeout=60)
    assert placed.read_text() == "over tls"
    cups.wait_jobs(before + 1)


@pytest.mark.parametrize("scheme", ["mqtts", "wss"])
def test_runs_jobs_and_survives_a_broker_restart(site, agents, tmp_path, scheme):
    cloud, _, docs = site
    agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=broker_url(cloud, scheme),
                             **site[1].env))
    agent.wait_for(msg("connected to broker") + re.escape(f"broker={broker_url(cloud, scheme)}"))
    device_id = cloud.issued[-1]["id"]
    cloud.wait_subscribed(device_id)
    run_jobs(site, agent, device_id, tmp_path)

    start = len(agent.output())
    cloud.backend.close()
    cloud.backend = None
    cloud.broker.restart()
    cloud.connect_backend()
    agent.wait_for(msg("connection lost"), start=start, timeout=30)
    agent.wait_for(msg("connected to broker"), start=start, timeout=60)
    cloud.wait_subscribed(device_id, count=2)
    start = len(agent.output())
    cloud.send(device_id, "Notify", {"after": "restart"})
    agent.wait_for(msg("action ok") + "action=Notify", start=start, timeout=30)

    # Never a connection in clear: every connection of the device came in on its listener.
    listener = cloud.broker.tls_port if scheme == "mqtts" else "websockets"
    assert set(peers.listeners_of(cloud.broker, device_id)) == {listener}


@pytest.mark.parametrize("scheme", ["mqtts", "wss"])
def test_each_listed_node_has_its_own_handshake_and_one_that_drops_it_is_passed_over(
        site, agents, tmp_path, scheme):
    # Nodes that accept TCP and drop the TLS handshake, and the live one; in most orders the
    # refresh publication's single attempt meets a dropping node before the live one.
    cloud = site[0]
    live_port = cloud.broker.tls_port if scheme == "mqtts" else cloud.broker.wss_port
    with peers.DroppingServer() as a, peers.DroppingServer() as b, peers.DroppingServer() as c:
        ports = [a.port, live_port, b.port, c.port]
        url = f"{scheme}://" + ",".join(f"127.0.0.1:{p}" for p in ports)
        if scheme == "wss":
            url += "/mqtt"
        agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=url))
        agent.wait_for(msg("connected to broker"), timeout=60)
        cloud.wait_subscribed(cloud.issued[-1]["id"])

        assert [l[3]["node"] for l in log_lines(agent, "connected to broker")] == [
            f"127.0.0.1:{live_port}"]
        passed_over = [l[3] for l in log_lines(agent, "mqtt broker node failed")]
        assert len(passed_over) == a.accepted + b.accepted + c.accepted
        for failed in passed_over:
            assert failed["node"] in {f"127.0.0.1:{s.port}" for s in (a, b, c)}
            assert failed["err"].startswith("tls handshake with 127.0.0.1:"), failed["err"]
        for message in ("mqtt loop failed", "mqtt connect failed"):
            assert not log_lines(agent, message), message


@pytest.fixture(scope="module")
def stranger_pki(tmp_path_factory):
    """A certificate from another CA, for a name that is not the broker's."""
    return peers.make_pki(tmp_path_factory.mktemp("stranger"), names="DNS:elsewhere.test")


@pytest.mark.parametrize("scheme,host,trusts_its_ca,reason", [
    ("mqtts", "127.0.0.1", False, "self-signed certificate in certificate chain"),
    ("wss", "localhost", True, "hostname mismatch"),
    ("mqtts", "127.0.0.1", True, "IP address mismatch"),
], ids=["another-ca", "another-name", "another-address"])
def test_a_certificate_that_does_not_prove_the_broker_is_refused_and_retried(
        pki, stranger_pki, agents, tmp_path, scheme, host, trusts_its_ca, reason):
    ca_file = tmp_path / "anchors.pem"
    ca_file.write_text(pki[0].read_text() + (stranger_pki[0].read_text() if trusts_its_ca else ""))
    with Cloud(tmp_path / "cloud", pki, broker_tls=stranger_pki) as cloud:
        agent = agents(agent_env(tmp_path, cloud, VALDRY_CA_FILE=str(ca_file),
                                 VALDRY_BROKER_URL=broker_url(cloud, scheme, host)))
        port = cloud.broker.tls_port if scheme == "mqtts" else cloud.broker.wss_port
        # The first contact is the refresh on its short-lived connection.
        want = msg("mqtt loop failed") + ".*" + re.escape(
            f"publish refresh: tls handshake with {host}:{port}: "
            f"certificate verify failed: {reason}")
        first, _ = agent.wait_for(want, timeout=30)
        agent.wait_for(want, start=first + 1, timeout=30)  # tried again, after its delay
        assert not log_lines(agent, "connected to broker")


@pytest.fixture
def proxy(tmp_path):
    with peers.Tinyproxy(tmp_path / "proxy", auth=PROXY_AUTH) as p:
        yield p


@pytest.mark.parametrize("scheme", ["mqtts", "wss"])
def test_every_connection_goes_through_the_proxy_and_its_password_is_never_shown(
        site, agents, tmp_path, proxy, scheme):
    cloud, cups, docs = site
    agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=broker_url(cloud, scheme),
                             VALDRY_UPDATE_HOST=docs.host, https_proxy=proxy.url(), **cups.env))
    agent.wait_for(msg("connected to broker"))
    device_id = cloud.issued[-1]["id"]
    cloud.wait_subscribed(device_id)
    run_jobs(site, agent, device_id, tmp_path)
    agent.wait_for(msg("update check failed"), timeout=30)  # the stand-in has no manifest

    broker_port = cloud.broker.tls_port if scheme == "mqtts" else cloud.broker.wss_port
    tunnels = proxy.tunnels()
    for what, target in (("device init", cloud.server.host), ("broker", f"127.0.0.1:{broker_port}"),
                         ("document, update, read-back", docs.host)):
        assert target in tunnels, what
    # Device init, the refresh and the long-lived link, the update check, the document, the
    # read-back post: each its own tunnel.
    assert tunnels.count(docs.host) >= 3
    assert tunnels.count(f"127.0.0.1:{broker_port}") >= 2
    everything = "\n".join(agent.output("stdout") + agent.output("stderr"))
    assert PROXY_AUTH[1] not in everything


@pytest.mark.parametrize("url,no_proxy", [
    ("mqtts://localhost:{tls_port}", "example.test,localhost"),
    ("mqtt://127.0.0.1:{port}", ""),  # plain MQTT never takes a proxy
], ids=["no_proxy-host", "plain-mqtt"])
def test_the_broker_is_reached_directly_where_the_proxy_does_not_apply(site, agents, tmp_path,
                                                                       proxy, url, no_proxy):
    cloud = site[0]
    url = url.format(tls_port=cloud.broker.tls_port, port=cloud.broker.port)
    agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=url, https_proxy=proxy.url(),
                             no_proxy=no_proxy))
    agent.wait_for(msg("connected to broker") + f"broker={url}")
    cloud.wait_subscribed(cloud.issued[-1]["id"])
    assert proxy.tunnels() == [cloud.server.host]  # device init only


@pytest.mark.parametrize("auth,message,error", [
    # The proxy lets device init through and refuses the tunnel to the broker.
    (PROXY_AUTH, "mqtt loop failed",
     "publish refresh: proxy 127.0.0.1:{proxy}: CONNECT to 127.0.0.1:{broker} refused: 403 "),
    # A wrong password stops the first step (curl's text; tinyproxy answers 401).
    (("officeuser", "wrong"), "ensure credentials failed",
     "device init: CONNECT tunnel failed, response 401"),
], ids=["connect-refused", "wrong-password"])
def test_a_proxy_that_refuses_gives_its_status_and_is_tried_again(site, agents, tmp_path,
                                                                 auth, message, error):
    cloud = site[0]
    init_port = int(cloud.server.host.rsplit(":", 1)[1])
    with peers.Tinyproxy(tmp_path / "proxy", auth=PROXY_AUTH, connect_ports=(init_port,)) as p:
        proxy_url = p.url().replace(":".join(PROXY_AUTH), ":".join(auth))
        agent = agents(agent_env(tmp_path, cloud, VALDRY_BROKER_URL=broker_url(cloud, "mqtts"),
                                 https_proxy=proxy_url))
        want = msg(message) + ".*" + re.escape(
            error.format(proxy=p.port, broker=cloud.broker.tls_port))
        first, _ = agent.wait_for(want, timeout=30)
        agent.wait_for(want, start=first + 1, timeout=30)  # tried again, after its delay
        assert not log_lines(agent, "connected to broker")
        assert auth[1] not in "\n".join(agent.output("stdout") + agent.output("stderr"))


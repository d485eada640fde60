"""The Windows program (build-windows/valdry.exe) under wine64 against the same peers as the
Linux agent: it registers over HTTPS with the test CA as an extra trust anchor, stores its
credentials under the Windows data-home rule, announces itself as a Windows device with the
print spooler's printers, takes settings from policy, runs what the backend sends, starts again
from its stored credentials, refuses a certificate it cannot trust, hands a second launch over
to the running copy, and replaces itself with a newer version.

Under wine the HTTPS peers are reached as https://localhost:PORT: wine matches the server
certificate's DNS names only (real Windows matches its IP entries too)."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import urllib.parse

import pytest

import peers
from cloud import BACKEND_PASSWORD, BACKEND_USER, Cloud, device_acl, msg
from windows_peers import (EXE, START_TIMEOUT, WINDOWS_BUILD, WINE_RUN, WindowsAgent,
                           local_host, make_prefix, peerless_env, wine_run, windows_env,
                           windows_path)

NEW_EXE = WINDOWS_BUILD / "valdry_v2_0_10.exe"
MANIFEST = "/desktop/valdry/version.json"

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="no Windows build (make windows)")


# The printers of the module's private cupsd, which wine's print spooler lists as the
# machine's printers (a name outside ASCII included).
PRINTERS = ["B\u00fcro-PDF", "Second"]


@pytest.fixture(scope="module")
def cups():
    with peers.Cupsd() as server:
        for name in PRINTERS:
            server.add_pdf_printer(name)
        yield server


@pytest.fixture(scope="module")
def wineprefix(tmp_path_factory, cups):
    # Every wine process of the prefix, its first included, reads the printers from this cupsd.
    saved = os.environ.get("CUPS_SERVER")
    os.environ.update(cups.env)
    try:
        yield make_prefix(tmp_path_factory.mktemp("wineprefix"))
    finally:
        if saved is None:
            os.environ.pop("CUPS_SERVER", None)
        else:
            os.environ["CUPS_SERVER"] = saved


def runs_32_bit_programs():
    """Whether wine's 32-bit loader can start here: the print tool is a 32-bit program, and
    some kernels (virtual machines without 32-bit user mode) refuse to execute any
    (docs/notes/wine.md)."""
    try:
        subprocess.run(["/usr/lib/wine/wine", "--version"], capture_output=True, timeout=60)
        return True
    except OSError:  # not installed, or "Exec format error"
        return False


def start(env, wineprefix, exe=EXE):
    return WindowsAgent({**env, "WINEPREFIX": str(wineprefix)}, binary=WINE_RUN, args=[str(exe)])


def test_registers_runs_actions_and_restarts_from_stored_credentials(tmp_path, pki, wineprefix):
    received = []
    backend = peers.HttpServer({"/placed": lambda h: (received.append(1) or 200, {}, b"ok")},
                               tls=pki)
    with Cloud(tmp_path / "cloud", pki) as cloud, backend:
        # No XDG_DATA_HOME: the credential file goes to the user's local application data.
        env = windows_env(cloud)
        agent = start(env, wineprefix)
        try:
            agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            creds = cloud.issued[0]
            [path] = cloud.init_requests()
            values = dict(urllib.parse.parse_qsl(path.split("?", 1)[1]))
            assert values["device_platform"] == "Windows"
            [stored] = list(wineprefix.glob("drive_c/users/*/AppData/Local/orvi/valdry/orvi_mqtt.json"))
            assert json.loads(stored.read_text()) == creds

            [(topic, _, message)] = cloud.publications(1)
            assert topic == f"backend/{creds['id']}/10/publish"
            payload = dict(dict(message)["payload"])
            assert payload["printers"] == sorted(PRINTERS)  # the print spooler's list
            assert payload["device_platform"] == "Windows"
            cloud.wait_subscribed(creds["id"])

            start_at = len(agent.output())
            cloud.send(creds["id"], "Notify", {"msg": "hi"})
            agent.wait_for(msg("action ok") + r"action=Notify", start=start_at)

            dest = tmp_path / "placed.txt"
            start_at = len(agent.output())
            cloud.send(creds["id"], "PlaceFile", {
                "destination_path": windows_path(dest), "content": "héllo\n",
                "read_from": windows_path(dest),
                "post_url": f"https://{local_host(backend)}/placed"})
            agent.wait_for(msg("action ok") + r"action=PlaceFile", start=start_at)
            assert dest.read_text(encoding="utf-8") == "héllo\n"
            method, _, body = backend.requests[-1]
            assert (method, body) == ("POST", "héllo\n".encode())
            assert backend.request_headers[-1]["Content-Length"] == str(len(body))
        finally:
            agent.kill()

        again = start(env, wineprefix)
        try:
            again.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            assert any(msg("loaded credentials") and "loaded credentials" in line
                       for line in again.output())
            assert len(cloud.init_requests()) == 1
        finally:
            again.kill()


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_print_runs_the_pinned_print_tool_for_the_named_printer(tmp_path, pki, wineprefix, cups):
    document = peers.make_pdf("printed under wine")
    documents = peers.HttpServer(
        {"/doc.pdf": lambda h: (200, {"Content-Type": "application/pdf"}, document)}, tls=pki)
    before = len(cups.jobs())
    with Cloud(tmp_path / "cloud", pki) as cloud, documents:
        agent = start(windows_env(cloud), wineprefix)
        try:
            agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            device = cloud.issued[0]["id"]
            cloud.wait_subscribed(device)
            start_at = len(agent.output())
            cloud.send(device, "Print", {"url": f"https://{local_host(documents)}/doc.pdf",
                                         "printer": PRINTERS[0], "copies": 2})
            _, outcome = agent.wait_for(r'msg="action (ok|failed)".*action=Print',
                                        timeout=120, start=start_at)
        finally:
            agent.kill()

    # The tool that ran is the locked package's file, byte for byte (the build checked that
    # copy against the pinned hash), and the downloaded document is gone either way.
    [temp] = wineprefix.glob("drive_c/users/*/Temp")  # wine's %TEMP%
    tool = temp / "orvi-valdry" / "SumatraPDF.exe"
    assert sha256(tool) == sha256(WINDOWS_BUILD / "src" / "actions" / "SumatraPDF.exe")
    assert list(temp.glob("orvi-print-*")) == []

    if not runs_32_bit_programs():
        # The print fails at the tool's start, with an error that names it, and no job.
        assert 'msg="action failed"' in outcome and "SumatraPDF.exe" in outcome, outcome
        assert len(cups.jobs()) == before
        pytest.skip("this kernel cannot execute 32-bit programs, so the 32-bit print tool "
                    "cannot start under wine: the printed page is not checked here")

    assert 'msg="action ok"' in outcome, outcome
    job = cups.wait_jobs(before + 1)[-1]
    assert urllib.parse.unquote(job["job-printer-uri"]).endswith(f"/printers/{PRINTERS[0]}")
    [output] = cups.pdf_outputs(job)
    assert output.read_bytes().startswith(b"%PDF-")


def test_a_certificate_from_another_ca_is_refused(tmp_path, pki, wineprefix):
    other_ca, _, _ = peers.make_pki(tmp_path / "other")
    with Cloud(tmp_path / "cloud", pki) as cloud:
        data = tmp_path / "data"
        agent = start(windows_env(cloud, data, VALDRY_CA_FILE=windows_path(other_ca)), wineprefix)
        try:
            _, line = agent.wait_for(msg("ensure credentials failed"), timeout=START_TIMEOUT)
            assert "certificate" in line
            assert not (data / "orvi" / "valdry" / "orvi_mqtt.json").exists()
            # Refused before anything of the request (the identity in its query) left.
            assert not cloud.init_requests()
        finally:
            agent.kill()


def tls_cloud(tmp_path, pki, broker_tls=None):
    """A cloud whose mosquitto also listens for MQTT over TLS and over secure WebSockets with
    the certificate `broker_tls` (a make_pki triple; the cloud's own when not given)."""
    cloud = Cloud(tmp_path / "cloud", pki)
    cloud.broker = peers.Mosquitto(tmp_path / "cloud" / "broker",
                                   users={BACKEND_USER: BACKEND_PASSWORD}, acl=device_acl({}),
                                   tls=broker_tls or pki)
    return cloud


def broker_url(broker, scheme):
    # localhost: wine matches the certificate's DNS names only (see the module's note).
    if scheme == "mqtts":
        return f"mqtts://localhost:{broker.tls_port}"
    return f"wss://localhost:{broker.wss_port}/mqtt"


def tls_port(broker, scheme):
    return broker.tls_port if scheme == "mqtts" else broker.wss_port


def server_cert_for(pki, workdir, name):
    """A server certificate from the CA of `pki` that names `name` only; (ca, cert, key)."""
    ca, _, _ = pki
    d = workdir
    d.mkdir(parents=True, exist_ok=True)
    key, csr, cert, ext = d / "server.key", d / "server.csr", d / "server.pem", d / "server.ext"
    run = lambda *args: subprocess.run(args, check=True, capture_output=True)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
        "-keyout", str(key), "-out", str(csr))
    ext.write_text(f"subjectAltName=DNS:{name}\n")
    run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca),
        "-CAkey", str(ca.with_name("ca.key")), "-CAcreateserial", "-days", "30",
        "-extfile", str(ext), "-out", str(cert))
    return ca, cert, key


@pytest.mark.parametrize("scheme", ["mqtts", "wss"])
def test_the_broker_link_over_tls_and_over_secure_websockets(scheme, tmp_path, pki, wineprefix):
    backend = peers.HttpServer({"/placed": lambda h: (200, {}, b"ok")}, tls=pki)
    with tls_cloud(tmp_path, pki) as cloud, backend:
        env = windows_env(cloud, tmp_path / "data",
                          VALDRY_BROKER_URL=broker_url(cloud.broker, scheme))
        agent = start(env, wineprefix)
        try:
            agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            device = cloud.issued[0]["id"]
            cloud.wait_subscribed(device)
            start_at = len(agent.output())
            cloud.send(device, "Notify", {"msg": "hi"})
            agent.wait_for(msg("action ok") + r"action=Notify", start=start_at)

            dest = tmp_path / "placed.txt"
            start_at = len(agent.output())
            cloud.send(device, "PlaceFile", {
                "destination_path": windows_path(dest), "content": "over tls\n",
                "read_from": windows_path(dest),
                "post_url": f"https://{local_host(backend)}/placed"})
            agent.wait_for(msg("action ok") + r"action=PlaceFile", start=start_at)
            assert dest.read_text(encoding="utf-8") == "over tls\n"

            # The broker's restart ends the link in order; the agent comes back on the same
            # transport and runs the next action.
            start_at = len(agent.output())
            cloud.broker.restart()
            cloud.connect_backend()
            agent.wait_for(msg("connected to broker"), start=start_at, timeout=60)
            cloud.wait_subscribed(device, count=2)
            start_at = len(agent.output())
            cloud.send(device, "Notify", {"msg": "again"})
            agent.wait_for(msg("action ok") + r"action=Notify", start=start_at)
        finally:
            agent.kill()
        # Never a connection in clear: every connection of the device came in on its listener.
        listener = cloud.broker.tls_port if scheme == "mqtts" else "websockets"
        assert set(peers.listeners_of(cloud.broker, device)) == {listener}


@pytest.mark.parametrize("scheme, certificate, reason", [
    ("mqtts", "another CA", "server certificate not trusted"),
    ("wss", "another CA", "server certificate not trusted"),
    ("mqtts", "another name", "server certificate refused: the certificate is not for localhost"),
    # WinHTTP's own check of the name; wine reports it as a failed secure channel.
    ("wss", "another name", "TLS: the secure channel failed"),
])
def test_a_broker_certificate_it_cannot_trust_is_refused_and_retried(
        scheme, certificate, reason, tmp_path, pki, wineprefix):
    if certificate == "another CA":
        broker_tls = peers.make_pki(tmp_path / "other")
    else:
        broker_tls = server_cert_for(pki, tmp_path / "elsewhere", "elsewhere.test")
    with tls_cloud(tmp_path, pki, broker_tls) as cloud:
        env = windows_env(cloud, tmp_path / "data",
                          VALDRY_BROKER_URL=broker_url(cloud.broker, scheme))
        agent = start(env, wineprefix)
        try:
            # The first connection of a start fails the link's loop, which starts again after
            # its delay.
            failed = msg("mqtt loop failed")
            i, first = agent.wait_for(failed, timeout=START_TIMEOUT)
            agent.wait_for(failed, start=i + 1, timeout=60)
            assert f"tls handshake with localhost:{tls_port(cloud.broker, scheme)}: {reason}" \
                in first, first
            assert not any(re.search(msg("connected to broker"), line) for line in agent.output())
            # Nothing of MQTT reached the broker: no client but the cloud's own check of the
            # new credentials (its "probe-") connected with the device's user name.
            name = re.escape(cloud.issued[0]["username"])
            assert not re.search(rf"New client connected from \S+ as (?!probe-).*u'{name}'",
                                 cloud.broker.log.read_text())
        finally:
            agent.kill()


CONNECTIONS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


@contextlib.contextmanager
def user_proxy(prefix, server, bypass=""):
    """The user's proxy settings in the prefix, as the system's settings store them (and as
    wine reads them: the value DefaultConnectionSettings, a version, a counter, flags "direct
    or proxy", then the proxy and the bypass list, each after its length); removed after."""
    def text(value):
        data = value.encode("ascii")
        return struct.pack("<I", len(data)) + data

    blob = struct.pack("<III", 0x46, 1, 0x1 | 0x2) + text(server) + text(bypass) + text("")
    blob += bytes(32)

    def reg(*args):
        wine_run("reg", *args, prefix=prefix, check=True, timeout=60,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    reg("add", CONNECTIONS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
        "/d", blob.hex(), "/f")
    try:
        yield
    finally:
        reg("delete", CONNECTIONS, "/v", "DefaultConnectionSettings", "/f")


@pytest.mark.parametrize("scheme, bypass", [
    ("mqtts", ""),
    ("wss", ""),
    # The bypass list names the peers' host: everything goes direct.
    ("wss", "example.test;localhost"),
])
def test_every_connection_takes_the_proxy_of_the_users_settings(
        scheme, bypass, tmp_path, pki, wineprefix):
    backend = peers.HttpServer({"/placed": lambda h: (200, {}, b"ok")}, tls=pki)
    proxy = peers.Tinyproxy(tmp_path / "proxy")
    with tls_cloud(tmp_path, pki) as cloud, backend, proxy, \
            user_proxy(wineprefix, f"127.0.0.1:{proxy.port}", bypass):
        env = windows_env(cloud, tmp_path / "data",
                          VALDRY_BROKER_URL=broker_url(cloud.broker, scheme))
        agent = start(env, wineprefix)
        try:
            agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            device = cloud.issued[0]["id"]
            cloud.wait_subscribed(device)
            dest = tmp_path / "placed.txt"
            start_at = len(agent.output())
            cloud.send(device, "PlaceFile", {
                "destination_path": windows_path(dest), "content": "via proxy\n",
                "read_from": windows_path(dest),
                "post_url": f"https://{local_host(backend)}/placed"})
            agent.wait_for(msg("action ok") + r"action=PlaceFile", start=start_at)
            # To the server it names (a proxy's connection kept for another server would
            # take it elsewhere).
            assert [r[:2] for r in backend.requests] == [("POST", "/placed")]
            agent.wait_for(msg("update check failed"), timeout=30)  # its host is a closed port
        finally:
            agent.kill()
        tunnels = proxy.tunnels()
        if bypass:
            assert tunnels == []
            return
        broker = f"localhost:{tls_port(cloud.broker, scheme)}"
        for what, target in (("device init", local_host(cloud.server)), ("broker", broker),
                             ("read-back post", local_host(backend)),
                             ("update check", "localhost:9")):
            assert target in tunnels, (what, tunnels)
        # The certificate check before a request takes the request's way: device init's two.
        assert tunnels.count(local_host(cloud.server)) >= 2


@pytest.mark.parametrize("scheme, error", [
    ("mqtts", "proxy 127.0.0.1:{proxy}: CONNECT to localhost:{broker} refused: 403 "),
    # WinHTTP under wine reports the refusal as a failed secure channel: the proxy is named.
    ("wss", "tls handshake with localhost:{broker} through proxy 127.0.0.1:{proxy}: "),
])
def test_a_proxy_that_refuses_the_broker_gives_its_status_and_is_tried_again(
        scheme, error, tmp_path, pki, wineprefix):
    with tls_cloud(tmp_path, pki) as cloud:
        init_port = cloud.server.port
        # The proxy lets device init through and refuses a tunnel to the broker.
        with peers.Tinyproxy(tmp_path / "proxy", connect_ports=(init_port,)) as proxy, \
                user_proxy(wineprefix, f"127.0.0.1:{proxy.port}"):
            env = windows_env(cloud, tmp_path / "data",
                              VALDRY_BROKER_URL=broker_url(cloud.broker, scheme))
            agent = start(env, wineprefix)
            try:
                want = msg("mqtt loop failed") + ".*" + re.escape(
                    error.format(proxy=proxy.port, broker=tls_port(cloud.broker, scheme)))
                first, _ = agent.wait_for(want, timeout=START_TIMEOUT)
                agent.wait_for(want, start=first + 1, timeout=60)  # tried again, after its delay
                assert not any(re.search(msg("connected to broker"), line)
                               for line in agent.output())
            finally:
                agent.kill()


STORE_CREDENTIAL = os.environ.get("VALDRY_STORE_CREDENTIAL",
                                  str(WINDOWS_BUILD / "tests" / "store_credential.exe"))


@contextlib.contextmanager
def stored_credential(prefix, target, user, password):
    """A generic credential in the prefix's Credential Manager, as `cmdkey /generic:` stores
    it; deleted after."""
    wine_run(STORE_CREDENTIAL, target, user, password, prefix=prefix, check=True, timeout=60)
    try:
        yield
    finally:
        wine_run(STORE_CREDENTIAL, "--delete", target, prefix=prefix, timeout=60)


@pytest.mark.skipif(not os.path.exists(STORE_CREDENTIAL),
                    reason="no store_credential program (VALDRY_STORE_CREDENTIAL)")
@pytest.mark.parametrize("stored", [True, False], ids=["credential-stored", "none-stored"])
def test_a_proxy_that_asks_for_a_password_gets_the_one_stored_for_it(
        stored, tmp_path, pki, wineprefix):
    """mqtts through a proxy with Basic authentication: the tunnel carries the credential the
    user stored for the proxy, which appears in no log line; without one, the proxy's 407 is
    the error, with what to do about it, and the link tries again. (WinHTTP under wine turns a
    proxy's 407 into a failed secure channel, so the HTTPS requests' and wss' answer to it is
    not tried here: device init goes direct, by the bypass list.)"""
    user, password = "officeuser", "proxy-s3cret"
    with tls_cloud(tmp_path, pki) as cloud, \
            peers.Tinyproxy(tmp_path / "proxy", auth=(user, password)) as proxy, \
            user_proxy(wineprefix, f"127.0.0.1:{proxy.port}",
                       f"localhost:{cloud.server.port}"), \
            (stored_credential(wineprefix, f"127.0.0.1:{proxy.port}", user, password)
             if stored else contextlib.nullcontext()):
        env = windows_env(cloud, tmp_path / "data",
                          VALDRY_BROKER_URL=broker_url(cloud.broker, "mqtts"))
        agent = start(env, wineprefix)
        try:
            if stored:
                agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
                cloud.wait_subscribed(cloud.issued[0]["id"])
                assert f"localhost:{cloud.broker.tls_port}" in proxy.tunnels()
            else:
                want = msg("mqtt loop failed") + ".*" + re.escape(
                    f"proxy 127.0.0.1:{proxy.port}: CONNECT to localhost:{cloud.broker.tls_port}"
                    f" refused: 407 Proxy Authentication Required (store its user name and "
                    f"password with: cmdkey /generic:127.0.0.1:{proxy.port} /user:NAME /pass)")
                first, _ = agent.wait_for(want, timeout=START_TIMEOUT)
                agent.wait_for(want, start=first + 1, timeout=60)  # tried again
        finally:
            agent.kill()
        assert not any(password in line for line in agent.output())


def test_a_policy_sets_what_the_environment_leaves_unset_and_a_broken_one_is_the_error(
        tmp_path, pki, wineprefix):
    key = r"HKCU\Software\Policies\Orvi\Valdry"

    def reg(*args):
        wine_run("reg", *args, prefix=wineprefix, check=True, timeout=60,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    with Cloud(tmp_path / "cloud", pki) as cloud:
        env = windows_env(cloud, tmp_path / "data")
        port = env.pop("VALDRY_BROKER_PORT")  # the broker's port only in the user's policy
        try:
            reg("add", key, "/v", "VALDRY_BROKER_PORT", "/t", "REG_DWORD", "/d", port, "/f")
            agent = start(env, wineprefix)
            try:
                agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            finally:
                agent.kill()

            reg("add", key, "/v", "VALDRY_BROKER_PORT", "/t", "REG_SZ", "/d", "8o83", "/f")
            broken = start(env, wineprefix)
            try:
                assert broken.proc.wait(timeout=START_TIMEOUT) == 1
                # The key=value line writes each backslash of the key's name doubled.
                broken.wait_for(re.escape(r'settings: policy HKCU\\SOFTWARE\\Policies\\Orvi\\'
                                           r'Valdry VALDRY_BROKER_PORT: \"8o83\" is not a port '
                                           'number from 1 to 65535'), timeout=5)
            finally:
                broken.kill()
        finally:
            reg("delete", key, "/f")


def test_a_second_copy_hands_over_and_ends_with_status_0(tmp_path, wineprefix):
    env = peerless_env(tmp_path)
    first = start(env, wineprefix)
    second = None
    try:
        first.wait_for(msg("starting"), timeout=START_TIMEOUT)
        second = start(env, wineprefix)
        assert second.proc.wait(timeout=START_TIMEOUT) == 0
        first.wait_for(msg("second instance launched, focusing existing"), timeout=10)
        assert first.proc.poll() is None
    finally:
        first.kill()
        if second is not None:
            second.kill()


UPDATE_SIGNING_KEY = WINDOWS_BUILD / "update-signing" / "update-signing.key"


@pytest.mark.parametrize("signer", ["the build's key", "another key"])
def test_self_update_replaces_the_running_program_when_its_manifest_is_signed(
        signer, tmp_path, pki, wineprefix):
    """The manifest signed by the key the build trusts: 2.0.9 replaces itself with 2.0.10
    (CNG checks the signature). Signed by another key: refused before anything is fetched."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "valdry.exe"
    shutil.copy2(EXE, exe)
    new_bytes = NEW_EXE.read_bytes()
    entry = {"filename": "valdry-2.0.10.exe", "checksum": hashlib.sha256(new_bytes).hexdigest()}
    body = json.dumps({"version": "2.0.10", "windows": entry}).encode()
    key = UPDATE_SIGNING_KEY
    if signer == "another key":
        subprocess.run([str(peers.ROOT / "scripts" / "sign-update"), "keygen",
                        str(tmp_path / "other")], check=True, capture_output=True)
        key = tmp_path / "other" / "update-signing.key"
    signature = peers.sign_manifest(body, key)
    routes = {MANIFEST: lambda _h: (200, {}, body),
              MANIFEST + ".sig": lambda _h: (200, {}, signature),
              "/desktop/valdry/valdry-2.0.10.exe": lambda _h: (200, {}, new_bytes)}
    with peers.HttpServer(routes, tls=pki) as server:
        env = {
            **peerless_env(tmp_path),
            "VALDRY_UPDATE_HOST": local_host(server),
            "VALDRY_CA_FILE": windows_path(pki[0]),
            "VALDRY_TEST_UPDATE_DELAYS": "200,600000",
        }
        agent = start(env, wineprefix, exe=exe)
        try:
            agent.wait_for(r"msg=starting version=2\.0\.9$", timeout=START_TIMEOUT)
            if signer == "another key":
                agent.wait_for(msg("update check failed") +
                               r'err="manifest signature not valid: .*" current=2\.0\.9$')
                assert exe.read_bytes() == EXE.read_bytes()
                assert not [r for r in server.requests if r[1].endswith(".exe")]
                return
            agent.wait_for(r'msg="update available" current=2\.0\.9 latest=2\.0\.10$')
            agent.wait_for(r'level=INFO msg="update applied, quitting"$')
            assert exe.read_bytes() == new_bytes
            # The new program checks the update server again once it runs.
            peers.wait_until(lambda: [r for r in server.requests if r[1] == MANIFEST][1:], 60,
                             "the new copy never checked for updates")
        finally:
            agent.kill()
            # The replacement is not our child: end every wine process of this prefix.
            subprocess.run([str(WINE_RUN), "--stop"],
                           env={**os.environ, "WINEPREFIX": str(wineprefix)}, check=False)

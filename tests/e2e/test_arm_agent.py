"""The ARM programs (build-arm64, build-armhf) run through qemu-user against the same real peers
as this machine's program: registration, the claim code, the connection, Notify, PlaceFile with
its read-back post, a Print that cups-pdf turns into a PDF, a broker restart, a self-update from
the architecture's own manifest entry, and the Raspberry Pi's Bluetooth name.

VALDRY_BUILD_DIR names the ARM build, VALDRY_ARM_ARCH its architecture; VALDRY_LAUNCHER
(scripts/qemu-run) starts its programs."""

import hashlib
import json
import os
import shutil
import signal
import stat
import urllib.parse

import pytest

import peers
from cloud import agent_env, credential_file, msg

# The manifest's words for this build's architecture: its entry key and the names that the
# device's record and the update's errors use.
ARCHITECTURES = {
    "arm64": {"key": "linux_arm64", "arch": "arm64", "bits": "64bit"},
    "armhf": {"key": "linux_arm", "arch": "arm", "bits": "32bit"},
}
ARCH = ARCHITECTURES[os.environ.get("VALDRY_ARM_ARCH", "arm64")]
# Under emulation every step takes longer than natively: generous waits.
SLOW = 120.0
RPI_MODEL = "Raspberry Pi 4 Model B Rev 1.4\0"


def query_values(path):
    return dict(urllib.parse.parse_qsl(path.split("?", 1)[1], keep_blank_values=True))


@pytest.fixture
def connected(tmp_path, cloud, agents):
    """(agent, device id, environment): an ARM agent registered and connected."""
    env = agent_env(tmp_path, cloud)
    agent = agents(env)
    agent.wait_for(msg("connected to broker"), timeout=SLOW)
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id, timeout=SLOW)
    return agent, device_id, env


def send_and_wait(cloud, agent, device_id, action, payload, pattern):
    start = len(agent.output())
    cloud.send(device_id, action, payload)
    return agent.wait_for(pattern, start=start, timeout=SLOW)


def test_registers_describes_its_architecture_and_connects(tmp_path, cloud, connected):
    agent, device_id, _ = connected
    agent.wait_for(r"msg=status msg=connected$", timeout=SLOW)
    [path] = cloud.init_requests()
    values = query_values(path)
    system = json.loads(values["device_system"])
    assert values["device_model"] == ARCH["arch"]
    assert system["os"] == f"{values['device_platform']} {ARCH['arch']}"
    assert (system["processor"], system["os_architecture"]) == (ARCH["arch"], ARCH["bits"])
    stored = credential_file(tmp_path)
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
    assert json.loads(stored.read_text())["id"] == device_id
    # The refresh publication came first, with the same description.
    [(topic, _, message)] = cloud.publications(1)
    assert topic == f"backend/{device_id}/10/publish"
    assert dict(dict(message)["payload"])["device_model"] == ARCH["arch"]


def test_claim_code_banner_and_claim(tmp_path, cloud, connected):
    agent, device_id, _ = connected
    index, _ = send_and_wait(cloud, agent, device_id, "main.short_code", {"short_code": "PI4ARM"},
                             r"^Claim device using following code\.\.\.$")
    agent.wait_for(r"_\|", start=index + 1, timeout=SLOW)  # the banner's rows
    assert json.loads(credential_file(tmp_path).read_text())["short_code"] == "PI4ARM"
    send_and_wait(cloud, agent, device_id, "main.claimed",
                  {"user": {"first_name": "Ada", "last_name": "Lovelace"}},
                  r"^Claimed by Ada Lovelace$")


def test_notify_and_place_file_with_its_read_back_post(tmp_path, cloud, connected):
    agent, device_id, _ = connected
    send_and_wait(cloud, agent, device_id, "Notify", {"n": 1}, msg("action ok") + r"action=Notify")
    other = tmp_path / "read-back.bin"
    other.write_bytes(b"\x00\x01 read back \xff")
    dest = tmp_path / "placed.txt"
    with peers.HttpServer({"/post": lambda h: (200, {}, b'{"stored": true}')}) as backend:
        send_and_wait(cloud, agent, device_id, "PlaceFile",
                      {"destination_path": str(dest), "content": "héllo\n",
                       "read_from": str(other), "post_url": backend.url("/post")},
                      msg("action ok") + r"action=PlaceFile")
        assert dest.read_text(encoding="utf-8") == "héllo\n"
        method, _, body = backend.requests[-1]
        assert (method, body) == ("POST", b"\x00\x01 read back \xff")


def test_print_leaves_a_pdf_in_the_queues_output(tmp_path, cloud, pki, agents):
    with peers.Cupsd() as cups, peers.HttpServer(
            {"/doc.pdf": lambda h: (200, {"Content-Type": "application/pdf"},
                                    peers.make_pdf("printed on arm"))}, tls=pki) as docs:
        cups.add_pdf_printer("Pi_Printer", default=True)
        agent = agents(agent_env(tmp_path, cloud, **cups.env))
        agent.wait_for(msg("connected to broker"), timeout=SLOW)
        device_id = cloud.issued[0]["id"]
        cloud.wait_subscribed(device_id, timeout=SLOW)
        payload = dict(dict(cloud.publications(1)[0][2])["payload"])
        assert payload["printers"] == ["Pi_Printer"]
        send_and_wait(cloud, agent, device_id, "Print",
                      {"url": docs.url("/doc.pdf"), "printer": "Pi_Printer", "copies": 1},
                      msg("action ok") + r"action=Print")
        [job] = cups.wait_jobs(1, timeout=SLOW)
        outputs = peers.wait_until(lambda: cups.pdf_outputs(job), 30, "no PDF from cups-pdf")
        assert outputs[0].read_bytes().startswith(b"%PDF")


def test_broker_restart_is_survived(cloud, connected):
    agent, device_id, _ = connected
    start = len(agent.output())
    cloud.backend.close()
    cloud.broker.stop()
    agent.wait_for(r"msg=status msg=disconnected$", start=start, timeout=SLOW)
    cloud.broker.start()
    cloud.connect_backend()
    agent.wait_for(msg("connected to broker"), start=start, timeout=SLOW)
    cloud.wait_subscribed(device_id, 2, timeout=SLOW)
    send_and_wait(cloud, agent, device_id, "Notify", {"sent": "after"},
                  msg("action ok") + r"action=Notify")


# ---------------------------------------------------------------- the Raspberry Pi

def bluetooth_stand_ins(tmp_path):
    """bluetoothctl and hciconfig on a PATH of their own that append their arguments to a file;
    returns (PATH, the file)."""
    bindir = tmp_path / "bt-bin"
    bindir.mkdir()
    record = tmp_path / "bluetooth.log"
    for name in ("bluetoothctl", "hciconfig"):
        tool = bindir / name
        tool.write_text(f'#!/bin/sh\necho "{name} $*" >> "{record}"\n')
        tool.chmod(0o755)
    return f"{bindir}:{os.environ['PATH']}", record


@pytest.mark.parametrize("model,renamed", [(RPI_MODEL, True), ("Pine64 RockPro64 v2.1\0", False)])
def test_claim_code_becomes_the_bluetooth_name_on_a_raspberry_pi_only(
        tmp_path, cloud, agents, model, renamed):
    model_file = tmp_path / "model"
    model_file.write_bytes(model.encode())
    path, record = bluetooth_stand_ins(tmp_path)
    agent = agents(agent_env(tmp_path, cloud, PATH=path,
                             VALDRY_TEST_DEVICE_TREE_MODEL=str(model_file)))
    agent.wait_for(msg("connected to broker"), timeout=SLOW)
    device_id = cloud.issued[0]["id"]
    cloud.wait_subscribed(device_id, timeout=SLOW)
    system = json.loads(query_values(cloud.init_requests()[0])["device_system"])
    assert system["linux_system"] == model.rstrip("\0")

    send_and_wait(cloud, agent, device_id, "main.short_code", {"short_code": "BT42"},
                  r"^Claim device using following code\.\.\.$")
    # The rename runs on the thread that handles messages: the next message is handled after it.
    send_and_wait(cloud, agent, device_id, "Notify", {}, msg("action ok") + r"action=Notify")
    ran = record.read_text().splitlines() if record.exists() else []
    if renamed:
        assert ran == ["bluetoothctl power on", "bluetoothctl discoverable on",
                       "hciconfig hci0 name ORVI: BT42", "bluetoothctl power off",
                       "bluetoothctl power on", "bluetoothctl discoverable on"]
    else:
        assert ran == []


# ---------------------------------------------------------------- self-update

def update_env(tmp_path, server, ca):
    closed = peers.free_port()
    return agent_env(tmp_path, None, VALDRY_BROKER_HOST="127.0.0.1",
                     VALDRY_BROKER_PORT=str(closed), VALDRY_INIT_HOST=f"127.0.0.1:{closed}",
                     VALDRY_UPDATE_HOST=server.host, VALDRY_CA_FILE=str(ca),
                     VALDRY_TEST_UPDATE_DELAYS="200,600000",
                     VALDRY_TEST_PROGRAM_LAUNCHER=peers.LAUNCHER)


def signed_routes(manifest, files):
    text = json.dumps(manifest).encode()
    routes = {"/desktop/valdry/version.json": lambda _h: (200, {}, text),
              "/desktop/valdry/version.json.sig": lambda _h: (200, {}, peers.sign_manifest(text))}
    for name, data in files.items():
        routes["/desktop/valdry/" + name] = lambda _h, data=data: (200, {}, data)
    return routes


def test_self_update_installs_its_architectures_file(tmp_path, pki, agents):
    exe = tmp_path / "bin" / "valdry"
    exe.parent.mkdir()
    shutil.copy2(peers.VALDRY_BIN, exe)
    new_bytes = (peers.BUILD_DIR / "valdry_v2_0_10").read_bytes()
    name = f"valdry-2.0.10-{ARCH['key']}"
    manifest = {"version": "2.0.10",
                ARCH["key"]: {"filename": name, "checksum": hashlib.sha256(new_bytes).hexdigest()},
                "linux_amd64": {"filename": "valdry-2.0.10-amd64", "checksum": "00" * 32}}
    with peers.HttpServer(signed_routes(manifest, {name: new_bytes}), tls=pki) as server:
        agent = agents(update_env(tmp_path, server, pki[0]), binary=exe)
        agent.wait_for(r'level=INFO msg="update applied, quitting"$', timeout=SLOW)
        assert agent.proc.wait(timeout=SLOW) == 0
        # The new program, started through the same emulator, writes to the same output (its
        # first line may come before the old program's last).
        agent.wait_for(r"level=INFO msg=starting version=2\.0\.10$", timeout=SLOW)
        assert exe.read_bytes() == new_bytes
        assert [r[1] for r in server.requests if "valdry-2.0.10" in r[1]] == [
            "/desktop/valdry/" + name]
        peers.wait_until(lambda: [r for r in server.requests if r[1].endswith("version.json")][1:],
                         SLOW, "the new copy never checked for updates")
    for pid in running_copies(exe):
        os.kill(pid, signal.SIGKILL)


def running_copies(exe):
    """Processes running `exe` under the emulator (their command line names the file)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if str(exe).encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def test_a_manifest_without_its_architecture_is_refused_with_the_key(tmp_path, pki, agents):
    exe = tmp_path / "bin" / "valdry"
    exe.parent.mkdir()
    shutil.copy2(peers.VALDRY_BIN, exe)
    before = exe.read_bytes()
    amd64 = (peers.BUILD_DIR / "valdry_v2_0_10").read_bytes()
    manifest = {"version": "2.0.10", "linux_amd64": {
        "filename": "valdry-2.0.10", "checksum": hashlib.sha256(amd64).hexdigest()}}
    with peers.HttpServer(signed_routes(manifest, {"valdry-2.0.10": amd64}), tls=pki) as server:
        agent = agents(update_env(tmp_path, server, pki[0]), binary=exe)
        agent.wait_for(
            r'level=ERROR msg="apply update failed" err="no update available for linux/'
            + ARCH["arch"] + r" \(no " + ARCH["key"] + r' file in the manifest\)"', timeout=SLOW)
        assert agent.proc.poll() is None
        assert not [r for r in server.requests if r[1].endswith("/valdry-2.0.10")]
        assert exe.read_bytes() == before

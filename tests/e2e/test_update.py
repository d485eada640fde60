"""Self-update as the user and the update server see it: 2.0.9 finds 2.0.10 on a local HTTPS
update server, installs it over its own file, starts it and quits; the new process takes over.
Refused updates leave the executable byte-for-byte as it was."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import uuid

import pytest

from peers import (BUILD_DIR, ROOT, VALDRY_BIN, Agent, HttpServer, free_port, sign_manifest,
                   wait_until)

NEW_BIN = BUILD_DIR / "valdry_v2_0_10"
MANIFEST = "/desktop/valdry/version.json"
FILENAME = "valdry-2.0.10"
# The end of a refusal's line: the versions it concerns.
VERSIONS = r" current=2\.0\.9 latest=2\.0\.10$"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def install_copy(tmp_path):
    """A private copy of the 2.0.9 program, the file that the update replaces."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "valdry"
    shutil.copy2(VALDRY_BIN, exe)
    return exe


def agent_env(tmp_path, server, ca):
    # No broker and no device-initialisation endpoint: closed ports. The update checks come
    # 200 ms after start and then every ten minutes (test hook of the dev build).
    closed = free_port()
    return {
        "VALDRY_HEADLESS": "1",
        "VALDRY_INSTANCE_ID": f"test.update.{uuid.uuid4()}",
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "VALDRY_BROKER_HOST": "127.0.0.1",
        "VALDRY_BROKER_PORT": str(closed),
        "VALDRY_INIT_HOST": f"127.0.0.1:{closed}",
        "VALDRY_UPDATE_HOST": server.host,
        "VALDRY_CA_FILE": str(ca),
        "VALDRY_TEST_UPDATE_DELAYS": "200,600000",
    }


def manifest(version="2.0.10", filename=FILENAME, checksum=""):
    entry = {"filename": filename, "checksum": checksum}
    return {"version": version, "linux_amd64": entry}


def serve(routes, path, status, body):
    """Serves `body` at `path`; a manifest with its signature by the build's key beside it."""
    payload = body if isinstance(body, bytes) else json.dumps(body).encode()
    routes[path] = lambda _h: (status, {"Content-Type": "application/octet-stream"}, payload)
    if path == MANIFEST:
        signature = sign_manifest(payload)
        routes[path + ".sig"] = lambda _h: (200, {}, signature)


def pids_running(exe):
    """Processes whose executable is the file `exe`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == str(exe):
                found.append(int(entry))
        except OSError:
            pass
    return found


def stop_pid(pid):
    """Ends a process that is not our child and waits until it is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10, f"{pid} still running")
    except TimeoutError:
        os.kill(pid, signal.SIGKILL)


def test_installs_the_newer_version_starts_it_and_quits(tmp_path, pki):
    ca, _, _ = pki
    exe = install_copy(tmp_path)
    new_bytes = NEW_BIN.read_bytes()
    routes = {}
    serve(routes, MANIFEST, 200, manifest(checksum=sha256(new_bytes)))
    serve(routes, "/desktop/valdry/" + FILENAME, 200, new_bytes)
    replacements = []
    with HttpServer(routes, tls=pki) as server:
        agent = Agent(agent_env(tmp_path, server, ca), binary=exe, args=[])
        try:
            agent.wait_for(r"msg=starting version=2\.0\.9$")
            available, _ = agent.wait_for(r'level=INFO msg="update available"' + VERSIONS)
            i, _ = agent.wait_for(r'level=INFO msg="update applied, quitting"$')
            assert agent.proc.wait(timeout=10) == 0

            # The new program writes to the same standard output, which the old one handed on.
            # It is started before the old one logs its last line, so its first line may come
            # before that one.
            agent.wait_for(r"level=INFO msg=starting version=2\.0\.10$", start=available)
            assert exe.read_bytes() == new_bytes
            assert os.access(exe, os.X_OK)
            assert sorted(p.name for p in exe.parent.iterdir()) == ["valdry"]

            replacements = wait_until(lambda: pids_running(exe), 10, "no process runs the file")
            assert len(replacements) == 1
            with open(f"/proc/{replacements[0]}/cmdline", "rb") as f:
                assert f.read().split(b"\0")[1:-1] == []
            with open(f"/proc/{replacements[0]}/environ", "rb") as f:
                env = f.read().split(b"\0")
            assert f"VALDRY_REPLACES_PID={agent.proc.pid}".encode() in env

            # Past the single-instance guard: the new copy runs and makes its own check.
            wait_until(lambda: [r for r in server.requests if r[1] == MANIFEST][1:], 10,
                       "the new copy never checked for updates")
            assert replacements[0] in pids_running(exe)
            assert not any("second instance" in line for line in agent.output())
            assert not any("update available" in line for line in agent.output()[i:])
            assert len([r for r in server.requests if r[1].endswith(FILENAME)]) == 1
        finally:
            agent.kill()
            for pid in replacements or pids_running(exe):
                stop_pid(pid)


REFUSALS = [
    # (name, manifest status, manifest body or None for a good one, download status, log line)
    ("wrong checksum", 200, manifest(checksum=sha256(b"something else")), 200,
     r'level=ERROR msg="apply update failed" err="update failed \(rolled back\): Updated file '
     r'has wrong checksum\. Expected: ' + sha256(b"something else") +
     r', got: [0-9a-f]{64}"' + VERSIONS),
    ("checksum zz", 200, manifest(checksum="zz"), 200,
     r'level=ERROR msg="apply update failed" err="invalid checksum in manifest: '),
    ("empty checksum", 200, manifest(checksum=""), 200,
     r'level=ERROR msg="apply update failed" err="update failed \(rolled back\): no checksum in '
     r'manifest"' + VERSIONS),
    ("download 404", 200, None, 404,
     r'level=ERROR msg="apply update failed" err="download returned 404"' + VERSIONS),
    ("no entry for this platform", 200, {"version": "2.0.10", "windows": {"filename": "v.exe"}},
     200, r'level=ERROR msg="apply update failed" err="no update available for linux/amd64 \(no linux_amd64 file in the '
     r'manifest\)"' +
     VERSIONS),
    ("manifest 404", 404, b"not found", 200,
     r'level=WARN msg="update check failed" err="update server returned 404" current=2\.0\.9$'),
    ("manifest not json", 200, b"<html>maintenance</html>", 200,
     r'level=WARN msg="update check failed" err="parse manifest: '),
]


@pytest.mark.parametrize("name,manifest_status,manifest_body,download_status,line", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refused_update_leaves_the_executable_alone(tmp_path, pki, name, manifest_status,
                                                    manifest_body, download_status, line):
    ca, _, _ = pki
    exe = install_copy(tmp_path)
    original = exe.read_bytes()
    new_bytes = NEW_BIN.read_bytes()
    routes = {}
    body = manifest_body if manifest_body is not None else manifest(checksum=sha256(new_bytes))
    serve(routes, MANIFEST, manifest_status, body)
    serve(routes, "/desktop/valdry/" + FILENAME, download_status, new_bytes)
    with HttpServer(routes, tls=pki) as server:
        agent = Agent(agent_env(tmp_path, server, ca), binary=exe)
        try:
            agent.wait_for(line, timeout=20)
            assert agent.proc.poll() is None
            assert exe.read_bytes() == original
            assert sorted(p.name for p in exe.parent.iterdir()) == ["valdry"]
            assert agent.stop() == 0
        finally:
            agent.kill()


def another_key(tmp_path):
    subprocess.run([str(ROOT / "scripts" / "sign-update"), "keygen", str(tmp_path / "other")],
                   check=True, capture_output=True)
    return tmp_path / "other" / "update-signing.key"


def signed_elsewhere(new, tmp_path):
    """The manifest's bytes signed by a key the build does not trust."""
    return sign_manifest(new, another_key(tmp_path))


def one_byte_changed(new, _tmp_path):
    """The signature of the manifest as it was before one byte of it changed."""
    return sign_manifest(new.replace(b"2.0.10", b"2.0.11"))


def the_old_manifests(_new, _tmp_path):
    """The signature the server served with the manifest of the current version."""
    return sign_manifest(json.dumps(manifest(version="2.0.9", checksum="00" * 32)).encode())


FORGERIES = [
    # (name, the signature served beside the manifest or None for none, the error's text)
    ("another key", signed_elsewhere, "manifest signature not valid: "),
    ("one byte changed", one_byte_changed, "manifest signature not valid: "),
    ("the old manifest's signature", the_old_manifests, "manifest signature not valid: "),
    ("no signature", None, "fetch manifest signature: update server returned 404"),
    ("not a signature", lambda _new, _tmp: b"\x30\x03\x02\x01", "manifest signature not valid: "),
]


@pytest.mark.parametrize("name,signature,error", FORGERIES, ids=[f[0] for f in FORGERIES])
def test_a_manifest_without_a_trusted_signature_is_refused_before_anything_is_downloaded(
        tmp_path, pki, name, signature, error):
    ca, _, _ = pki
    exe = install_copy(tmp_path)
    original = exe.read_bytes()
    new_bytes = NEW_BIN.read_bytes()
    body = json.dumps(manifest(checksum=sha256(new_bytes))).encode()
    routes = {}
    serve(routes, "/desktop/valdry/" + FILENAME, 200, new_bytes)
    routes[MANIFEST] = lambda _h: (200, {}, body)
    if signature:
        forged = signature(body, tmp_path)
        routes[MANIFEST + ".sig"] = lambda _h: (200, {}, forged)
    with HttpServer(routes, tls=pki) as server:
        agent = Agent(agent_env(tmp_path, server, ca), binary=exe)
        try:
            agent.wait_for(r'level=WARN msg="update check failed" err="' + re.escape(error) +
                           r'.*" current=2\.0\.9$', timeout=20)
            assert agent.stop() == 0
        finally:
            agent.kill()
        assert exe.read_bytes() == original
        assert sorted(p.name for p in exe.parent.iterdir()) == ["valdry"]
        assert not [r for r in server.requests if r[1].endswith(FILENAME)]
        assert not any("update available" in line for line in agent.output())


WAITS = [
    # (name, extra environment, the action ends before the bound, log line after the wait)
    ("the action ends", {}, True, None),
    ("the action outlasts the bound", {"VALDRY_TEST_UPDATE_ACTION_WAIT_MS": "3000"}, False,
     r'level=WARN msg="update goes ahead while an action runs" current=2\.0\.9 '
     r'latest=2\.0\.10 waited=3s$'),
]


@pytest.mark.parametrize("name,extra,ends,warning", WAITS, ids=[w[0] for w in WAITS])
def test_an_update_waits_for_the_running_action_and_its_acknowledgement(
        tmp_path, pki, cloud, name, extra, ends, warning):
    from cloud import agent_env as cloud_env, msg

    ca, _, _ = pki
    exe = install_copy(tmp_path)
    original = exe.read_bytes()
    new_bytes = NEW_BIN.read_bytes()
    arrived, release = threading.Event(), threading.Event()
    posts = []

    def slow(handler):
        posts.append(handler.request_body)
        arrived.set()
        if len(posts) == 1:
            release.wait(60)  # the first post is held until the test lets it go
        return 200, {"Content-Type": "application/json"}, b'{"ok": true}'

    # No newer version until the action runs.
    routes = {}
    serve(routes, MANIFEST, 200, manifest(version="2.0.9", checksum=sha256(original)))
    serve(routes, "/desktop/valdry/" + FILENAME, 200, new_bytes)
    replacements = []
    with HttpServer(routes, tls=pki) as server, HttpServer({"/slow": slow}) as sink:
        env = cloud_env(tmp_path, cloud, VALDRY_UPDATE_HOST=server.host, VALDRY_CA_FILE=str(ca),
                        VALDRY_TEST_UPDATE_DELAYS="200,500", **extra)
        agent = Agent(env, binary=exe)
        try:
            agent.wait_for(msg("connected to broker"))
            device_id = cloud.issued[0]["id"]
            cloud.wait_subscribed(device_id)
            placed = tmp_path / "placed.txt"
            cloud.send(device_id, "PlaceFile", {
                "destination_path": str(placed), "content": "hello", "read_from": str(placed),
                "post_url": sink.url("/slow")})
            assert arrived.wait(30), "the action never posted"

            serve(routes, MANIFEST, 200, manifest(checksum=sha256(new_bytes)))
            held, _ = agent.wait_for(r'level=INFO msg="update waits for the running action" '
                                     r'current=2\.0\.9 latest=2\.0\.10 '
                                     r'reason="an action is running" limit=\S+$')
            if warning:
                agent.wait_for(warning)  # the action is held until the program has quit
            else:
                # Downloaded, but the program stays as it is while the action runs.
                threading.Event().wait(2)
                assert exe.read_bytes() == original
                assert not any("update applied" in line for line in agent.output())
                release.set()

            applied, _ = agent.wait_for(r'level=INFO msg="update applied, quitting"$')
            assert agent.proc.wait(timeout=10) == 0
            release.set()
            done = [i for i, line in enumerate(agent.output())
                    if re.search(msg("action ok") + r"action=PlaceFile", line)]
            assert bool(done) == ends and all(i < applied for i in done), agent.output()
            # Started before the old program's last line, its first line may come before it.
            started, _ = agent.wait_for(r"level=INFO msg=starting version=2\.0\.10$", start=held)
            assert exe.read_bytes() == new_bytes
            replacements = wait_until(lambda: pids_running(exe), 10, "no process runs the file")

            # The new program's subscription is in place; a later message comes through, and
            # the action's message comes again only when the old program had not finished it.
            cloud.wait_subscribed(device_id, 2)
            cloud.send(device_id, "Notify", {"sent": "after the update"})
            agent.wait_for(msg("received") + r".*after the update", start=started)
            again = [line for line in agent.output()[started:]
                     if re.search(msg("received") + r".*PlaceFile", line)]
            if ends:
                assert again == [] and posts == [b"hello"]
            else:
                assert len(again) == 1
                agent.wait_for(msg("action ok") + r"action=PlaceFile", start=started)
                assert posts == [b"hello", b"hello"]
        finally:
            release.set()
            agent.kill()
            for pid in replacements or pids_running(exe):
                stop_pid(pid)


def half_then_break(looked):
    """A route that sends the first half of the file with the whole file's length, waits until
    `looked` is set (the test has looked at the disk meanwhile), then drops the connection."""
    def route(handler):
        body = NEW_BIN.read_bytes()
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body[:len(body) // 2])
        handler.wfile.flush()
        looked.wait(30)
        handler.close_connection = True
        return None, None, None
    return route


STREAM_FAILURES = [
    # (name, extra environment, the download's route is held half-way, log line)
    ("connection dropped half-way", {}, True,
     r'level=ERROR msg="apply update failed" err="update failed \(rolled back\): .+"' + VERSIONS),
    ("larger than the limit", {"VALDRY_TEST_MAX_UPDATE_BYTES": "65536"}, False,
     r'level=ERROR msg="apply update failed" err="update failed \(rolled back\): update file '
     r'larger than 65536 bytes"' + VERSIONS),
]


@pytest.mark.parametrize("name,extra,held,line", STREAM_FAILURES,
                         ids=[f[0] for f in STREAM_FAILURES])
def test_a_download_that_fails_on_the_way_leaves_no_new_file(tmp_path, pki, name, extra, held,
                                                            line):
    ca, _, _ = pki
    exe = install_copy(tmp_path)
    original = exe.read_bytes()
    new_bytes = NEW_BIN.read_bytes()
    looked = threading.Event()
    routes = {}
    serve(routes, MANIFEST, 200, manifest(checksum=sha256(new_bytes)))
    serve(routes, "/desktop/valdry/" + FILENAME, 200, new_bytes)
    if held:
        routes["/desktop/valdry/" + FILENAME] = half_then_break(looked)
    partial = exe.parent / ".valdry.new"
    with HttpServer(routes, tls=pki) as server:
        agent = Agent(dict(agent_env(tmp_path, server, ca), **extra), binary=exe)
        try:
            if held:
                # The first half is on disk while the rest has not come: streamed, not held.
                wait_until(lambda: partial.exists() and partial.stat().st_size > 0, 20,
                           "nothing of the download reached the disk")
                wait_until(lambda: partial.stat().st_size >= len(new_bytes) // 2, 20,
                           "the first half never reached the disk")
                assert partial.stat().st_size < len(new_bytes)
                looked.set()
            agent.wait_for(line, timeout=30)
            assert agent.proc.poll() is None
            assert exe.read_bytes() == original
            assert sorted(p.name for p in exe.parent.iterdir()) == ["valdry"]
            assert agent.stop() == 0
        finally:
            looked.set()
            agent.kill()

"""The agent under its systemd user unit, with a real user manager (systemd --user) started by
the test: it runs headless, comes back after SIGKILL, and a self-update from 2.0.9 to 2.0.10
ends with exactly one agent, the new version, under the unit.

The unit is the committed template (packaging/valdry.service.in) filled in for a per-user
installation, as `make install-user` does; a drop-in adds the test's settings and log file, as
`systemctl --user edit valdry` would."""

import os
import re
import shutil
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from peers import ROOT, VALDRY_BIN, HttpServer, free_port, wait_until
from test_update import FILENAME, MANIFEST, NEW_BIN, manifest, pids_running, serve, sha256

MANAGER = Path("/lib/systemd/systemd")
# systemd refuses to run a user manager unless the system was booted with it, which it tells
# by this directory; a container like this one has none.
BOOTED_MARKER = Path("/run/systemd/system")

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not MANAGER.exists(),
    reason="needs root (for the booted-with-systemd marker) and systemd")


class UserManager:
    """A private `systemd --user` with its own home, configuration and runtime directory."""

    def __init__(self, home):
        self.home = home
        self.runtime = home / "run"
        self.units = home / ".config" / "systemd" / "user"
        self.units.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        self.env = dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(self.runtime),
                        XDG_CONFIG_HOME=str(home / ".config"))
        self.made_marker = not BOOTED_MARKER.exists()
        if self.made_marker:
            BOOTED_MARKER.mkdir(parents=True)
        self.proc = subprocess.Popen([str(MANAGER), "--user"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.ctl("is-system-running", check=False).stdout.strip()
                   in ("running", "degraded"), 20, "the user manager did not start")

    def ctl(self, *args, check=True):
        return subprocess.run(["systemctl", "--user", *args], env=self.env, check=check,
                              capture_output=True, text=True, timeout=30)

    def show(self, unit, prop):
        return self.ctl("show", "-p", prop, "--value", unit).stdout.strip()

    def close(self):
        self.ctl("stop", "valdry.service", check=False)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.made_marker:
            shutil.rmtree(BOOTED_MARKER, ignore_errors=True)


@pytest.fixture
def manager(tmp_path):
    m = UserManager(tmp_path / "home")
    yield m
    m.close()


def install_user_unit(manager, prefix, settings, log):
    """The program at prefix/bin/valdry and its unit, with the test's settings in a drop-in."""
    (prefix / "bin").mkdir(parents=True)
    exe = prefix / "bin" / "valdry"
    shutil.copy2(VALDRY_BIN, exe)
    unit = (ROOT / "packaging" / "valdry.service.in").read_text()
    unit = unit.replace("@VALDRY_UNIT_EXEC@", str(exe)).replace(
        "@VALDRY_DOC_DIR@", str(prefix / "share" / "doc" / "valdry"))
    (manager.units / "valdry.service").write_text(unit)
    dropin = manager.units / "valdry.service.d"
    dropin.mkdir()
    lines = ["[Service]"] + [f'Environment="{k}={v}"' for k, v in settings.items()]
    lines += [f"StandardOutput=append:{log}", f"StandardError=append:{log}"]
    (dropin / "test.conf").write_text("\n".join(lines) + "\n")
    manager.ctl("daemon-reload")
    return exe


def log_count(log, pattern):
    text = log.read_text(errors="replace") if log.exists() else ""
    return len(re.findall(pattern, text, re.M))


def base_settings(tmp_path, update_host="127.0.0.1:9", ca=None):
    closed = free_port()  # no broker, no device-initialisation endpoint: the update is the point
    settings = {
        "VALDRY_INSTANCE_ID": f"test.unit.{uuid.uuid4()}",
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "VALDRY_BROKER_HOST": "127.0.0.1", "VALDRY_BROKER_PORT": str(closed),
        "VALDRY_INIT_HOST": f"127.0.0.1:{closed}",
        "VALDRY_UPDATE_HOST": update_host,
    }
    if ca:
        settings["VALDRY_CA_FILE"] = str(ca)
    return settings


def test_unit_runs_the_agent_headless_and_brings_it_back_after_sigkill(tmp_path, manager):
    log = tmp_path / "agent.log"
    exe = install_user_unit(manager, tmp_path / "prefix", base_settings(tmp_path), log)
    manager.ctl("start", "valdry.service")
    first = int(wait_until(lambda: int(manager.show("valdry.service", "MainPID")), 10,
                                   "the unit has no main process"))
    wait_until(lambda: log_count(log, r"msg=starting version=2\.0\.9$") == 1, 20,
                       "the agent did not start")
    assert pids_running(exe) == [first]

    os.kill(first, signal.SIGKILL)
    # Restarted after the unit's pause (5 s), by the manager.
    wait_until(lambda: log_count(log, r"msg=starting version=2\.0\.9$") == 2, 30,
                       "the unit did not bring the agent back")
    second = int(manager.show("valdry.service", "MainPID"))
    assert second not in (0, first)
    assert pids_running(exe) == [second]
    assert manager.show("valdry.service", "ActiveState") == "active"


def test_self_update_under_the_unit_ends_with_one_new_agent(tmp_path, manager, pki):
    ca, _, _ = pki
    new_bytes = NEW_BIN.read_bytes()
    routes = {}
    serve(routes, MANIFEST, 200, manifest(checksum=sha256(new_bytes)))
    serve(routes, "/desktop/valdry/" + FILENAME, 200, new_bytes)
    log = tmp_path / "agent.log"
    with HttpServer(routes, tls=pki) as server:
        settings = base_settings(tmp_path, server.host, ca)
        settings["VALDRY_TEST_UPDATE_DELAYS"] = "200,600000"
        exe = install_user_unit(manager, tmp_path / "prefix", settings, log)
        manager.ctl("start", "valdry.service")
        wait_until(lambda: log_count(log, r'msg="update applied, quitting"$'), 30,
                           "the update was not applied")
        wait_until(lambda: log_count(log, r"msg=starting version=2\.0\.10$"), 30,
                           "the new version never started")
        assert exe.read_bytes() == new_bytes

        def settled():
            main = int(manager.show("valdry.service", "MainPID"))
            running = pids_running(exe)
            return main if running == [main] and main and \
                manager.show("valdry.service", "ActiveState") == "active" else 0
        # Only a process started from the file as it is now counts: the old one's is deleted.
        main = wait_until(settled, 30, f"not one agent under the unit: {pids_running(exe)}")
        # The new version stays: no restart loop, no second copy turned away. Nothing to wait
        # for here, so the check waits out one restart pause of the unit (5 s).
        restarts = manager.show("valdry.service", "NRestarts")
        time.sleep(6)
        assert manager.show("valdry.service", "NRestarts") == restarts
        assert pids_running(exe) == [main]
        assert "second instance" not in log.read_text()

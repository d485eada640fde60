"""The Windows installer (build-windows/package/valdry-<version>.msi) under wine64, as a user
and an IT department would use it: `msiexec /i ... /qn` installs the program, the notices, the
Start menu shortcut and the log-on entry of the scope installed; the default per-user install
starts the program and the next install or the removal closes a running one first; the program
started as at log-on registers and connects; the next version's MSI replaces the installed one
in place; `msiexec /x` removes everything it installed and never the credential file. Under
ctest the installer and its program are signed first, as a release's are, with a throw-away
certificate (code_signing.py; test_windows_signing.py checks the signatures).

Every program of the module's wine prefix runs on the virtual display that scripts/with-xvfb
gives it under ctest: without a display wine makes no windows, and a running agent hears the
installer's close request (taskkill without /F) through its hidden window."""

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import peers
from cloud import Cloud, msg
from windows_peers import (START_TIMEOUT, WINDOWS_BUILD, WINE_RUN, WindowsAgent, peerless_env,
                           wine_run, windows_env)

VERSION = os.environ.get("VALDRY_VERSION", "2.0.9")
MSI = Path(os.environ.get("VALDRY_MSI", WINDOWS_BUILD / "package" / f"valdry-{VERSION}.msi"))
# The program as it went into the installer: signed when the package is (test_windows_signing.py).
PACKAGED_EXE = MSI.with_suffix(".exe")
NEXT_VERSION = "2.0.10"
NEXT_EXE = WINDOWS_BUILD / "valdry_v2_0_10.exe"
MAKE_MSI = Path(__file__).resolve().parents[2] / "scripts" / "make-msi"
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"

pytestmark = [
    pytest.mark.skipif(not MSI.exists(), reason="no installer (cmake --build build-windows "
                                                "--target windows_package)"),
    pytest.mark.skipif(not os.environ.get("DISPLAY"),
                       reason="needs an X display (ctest runs this under scripts/with-xvfb)"),
]

# Where each scope puts the program and its log-on entry (the hive of HKMU).
SCOPES = {
    "user": {"folder": "users/{user}/AppData/Local/Programs/Valdry",
             "windows_folder": r"C:\users\{user}\AppData\Local\Programs\Valdry", "hive": "HKCU"},
    "machine": {"folder": "Program Files/Valdry", "windows_folder": r"C:\Program Files\Valdry",
                "hive": "HKLM"},
}


class Prefix:
    """The module's wine prefix and what the tests look at in it."""

    def __init__(self, path):
        self.path = path
        self.user = os.environ.get("USER") or "root"  # wine names the profile after $USER

    def wine(self, *args, **kwargs):
        return wine_run(*args, prefix=self.path, display=True, **kwargs)

    def drive_c(self, relative):
        return self.path / "drive_c" / relative.format(user=self.user)

    def folder(self, scope):
        return self.drive_c(SCOPES[scope]["folder"])

    def exe_command(self, scope):
        """The Run value the scope's install writes: the program's quoted path."""
        return '"' + SCOPES[scope]["windows_folder"].format(user=self.user) + r'\valdry.exe"'

    @property
    def shortcut(self):
        return self.drive_c("users/{user}/AppData/Roaming/Microsoft/Windows/Start Menu/"
                            "Programs/Valdry.lnk")

    @property
    def credential_file(self):
        return self.drive_c("users/{user}/AppData/Local/orvi/valdry/orvi_mqtt.json")

    def msiexec(self, *args, env=None, output=None):
        """msiexec with `args`, its output (and that of a program it starts, which inherits
        it) appended to the file `output`; returns its exit status once msiexec ended."""
        with open(output or os.devnull, "ab") as out:
            return self.wine("msiexec", *args, env=env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=300).returncode

    def run_value(self, scope):
        """The "Valdry" value under the scope's Run key, None when there is none."""
        result = self.wine("reg", "query", rf"{SCOPES[scope]['hive']}\{RUN_KEY}", "/v", "Valdry",
                           capture_output=True, text=True, timeout=60)
        found = re.search(r"^\s+Valdry\s+REG_SZ\s+(.*?)\s*$", result.stdout, re.M)
        return found.group(1) if found else None

    def installed_versions(self):
        """DisplayVersion of every installed product named Valdry (wine registers a per-user
        product under HKLM, Windows under HKCU: both are searched)."""
        versions = []
        for hive in ("HKCU", "HKLM"):
            result = self.wine("reg", "query", rf"{hive}\{UNINSTALL_KEY}", "/s",
                               capture_output=True, text=True, timeout=60)
            for entry in re.split(r"\n(?=HKEY_)", result.stdout):
                if re.search(r"^\s+DisplayName\s+REG_SZ\s+Valdry\s*$", entry, re.M):
                    version = re.search(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)", entry, re.M)
                    versions.append(version.group(1) if version else None)
        return versions

    def running_agents(self):
        """Process ids of the valdry.exe programs of this prefix."""
        pids = []
        for proc in Path("/proc").iterdir():
            try:
                environ = (proc / "environ").read_bytes().split(b"\0")
                cmdline = (proc / "cmdline").read_bytes()
            except (OSError, ValueError):
                continue
            if (f"WINEPREFIX={self.path}".encode() in environ
                    and b"valdry.exe" in cmdline.lower()):
                pids.append(int(proc.name))
        return pids


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    path = tmp_path_factory.mktemp("wineprefix")
    wine_run("--start", prefix=path, display=True, check=True, timeout=300)
    yield Prefix(path)
    # Ends every wine process of this prefix, programs the installer started included.
    wine_run("--stop", prefix=path, check=False, timeout=60)


@pytest.fixture(scope="module")
def next_msi(tmp_path_factory):
    """The installer of the next version, made the way the build makes its own."""
    out = tmp_path_factory.mktemp("next") / f"valdry-{NEXT_VERSION}.msi"
    subprocess.run([str(MAKE_MSI), str(NEXT_EXE), NEXT_VERSION, str(out)], check=True,
                   timeout=300)
    return out


def wait_for_line(path, pattern, timeout=START_TIMEOUT):
    rx = re.compile(pattern)
    return peers.wait_until(
        lambda: any(rx.search(line) for line in path.read_text(errors="replace").splitlines()),
        timeout, f"no line matching {pattern!r} in {path}")


def assert_installed(prefix, scope, exe_bytes):
    folder = prefix.folder(scope)
    assert sorted(p.name for p in folder.iterdir()) == ["NOTICES.txt", "valdry.exe"]
    assert (folder / "valdry.exe").read_bytes() == exe_bytes
    assert (folder / "NOTICES.txt").stat().st_size > 0
    assert prefix.run_value(scope) == prefix.exe_command(scope)


def assert_removed(prefix, scope):
    assert not prefix.folder(scope).exists()
    assert prefix.run_value(scope) is None
    assert not prefix.shortcut.exists()
    assert prefix.installed_versions() == []


def test_a_user_install_starts_the_program_and_its_removal_closes_it_first(prefix, tmp_path):
    output = tmp_path / "msiexec.log"
    started = time.monotonic()
    assert prefix.msiexec("/i", MSI, "/qn", env=peerless_env(tmp_path), output=output) == 0
    print(f"per-user install: {time.monotonic() - started:.1f} s")
    try:
        assert_installed(prefix, "user", PACKAGED_EXE.read_bytes())
        assert prefix.shortcut.exists()
        assert prefix.run_value("machine") is None
        assert prefix.installed_versions() == [VERSION]
        # Started by the installer, which did not wait for it.
        wait_for_line(output, rf"msg=starting version={re.escape(VERSION)}")
        assert prefix.running_agents()

        started = time.monotonic()
        assert prefix.msiexec("/x", MSI, "/qn", output=output) == 0
        print(f"uninstall: {time.monotonic() - started:.1f} s")
        # Asked to close, it quit cleanly (the termination signal's line).
        wait_for_line(output, re.escape("Received signal: terminated. Quitting..."), timeout=30)
        peers.wait_until(lambda: not prefix.running_agents(), 30, "the agent still runs")
        assert_removed(prefix, "user")
    finally:
        for pid in prefix.running_agents():
            os.kill(pid, 9)


def test_the_program_started_as_at_log_on_registers_and_the_next_version_replaces_it(
        prefix, tmp_path, pki, next_msi):
    assert prefix.msiexec("/i", MSI, "/qn", "NOSTART=1") == 0
    assert not prefix.running_agents()
    command = prefix.run_value("user")
    assert command == prefix.exe_command("user")

    with Cloud(tmp_path / "cloud", pki) as cloud:
        # The Run value's command line, the test cloud's settings in the environment; no
        # XDG_DATA_HOME: the credentials go to the user's local application data.
        env = {**windows_env(cloud), "WINEPREFIX": str(prefix.path),
               "DISPLAY": os.environ["DISPLAY"]}
        agent = WindowsAgent(env, binary=WINE_RUN, args=["--display", command.strip('"')])
        try:
            agent.wait_for(msg("connected to broker"), timeout=START_TIMEOUT)
            credentials = prefix.credential_file.read_bytes()
            assert cloud.issued[0]["id"].encode() in credentials

            assert prefix.msiexec("/i", next_msi, "/qn", "NOSTART=1") == 0
            # The running agent was asked to close before its file was replaced.
            assert agent.proc.wait(timeout=30) == 0
            agent.wait_for(msg("Received signal: terminated. Quitting..."), stream="stderr",
                           timeout=5)
        finally:
            agent.kill()

    assert prefix.installed_versions() == [NEXT_VERSION]
    assert_installed(prefix, "user", NEXT_EXE.read_bytes())
    assert prefix.shortcut.exists()

    assert prefix.msiexec("/x", next_msi, "/qn") == 0
    assert_removed(prefix, "user")
    assert prefix.credential_file.read_bytes() == credentials


def test_an_install_for_all_users_goes_to_program_files_and_starts_at_the_next_log_on(prefix):
    assert prefix.msiexec("/i", MSI, "/qn", "ALLUSERS=1") == 0
    try:
        assert not prefix.running_agents()
        assert_installed(prefix, "machine", PACKAGED_EXE.read_bytes())
        assert prefix.run_value("user") is None
        assert prefix.installed_versions() == [VERSION]
    finally:
        # Removing a product installed for the machine needs the same scope from the package.
        assert prefix.msiexec("/x", MSI, "/qn", "ALLUSERS=1") == 0
    assert_removed(prefix, "machine")

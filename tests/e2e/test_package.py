"""The Debian packages as a person installs them: lintian finds no error in either, apt-get
installs the headless package alone (no Qt comes with it, the program links none), the
installed program runs headless exactly as its systemd user unit starts it, reports an update
without installing it, and finds libcurl and libcups (loaded when first used, not linked: the
package depends on them); the desktop package adds the shell's module and the desktop entries;
and apt-get remove takes both away but leaves the credentials.

The package is built by `make package` (scripts/run-tests builds it before the tests)."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from cloud import agent_env, credential_file, msg
from peers import ROOT, Agent, HttpServer, sign_manifest, unit_command

PACKAGE_DIR = ROOT / "build-package" / "package"
UNIT = Path("/usr/lib/systemd/user/valdry.service")
HEADLESS = [Path("/usr/bin/valdry"), UNIT, Path("/usr/share/doc/valdry/copyright")]
DESKTOP = [Path("/usr/share/applications/valdry.desktop"),
           Path("/etc/xdg/autostart/valdry.desktop"),
           Path("/usr/share/doc/valdry-desktop/copyright")]


def package(name="valdry"):
    debs = sorted(PACKAGE_DIR.glob(f"{name}_*.deb"), key=lambda p: p.stat().st_mtime)
    return debs[-1] if debs else None


def shell_module():
    """The desktop shell's module where the desktop package puts it (its library folder is
    the machine's multiarch one)."""
    found = list(Path("/usr/lib").glob("*/valdry/libvaldry-shell-qt.so"))
    return found[0] if found else None


def installed_packages():
    """Which of the two packages are installed now (apt-get refuses to remove an unknown one)."""
    listed = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${db:Status-Abbrev}\\n",
                             "valdry", "valdry-desktop"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in listed.splitlines() if line.split()[1:2] == ["ii"]]


def linked_libraries(path):
    return subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout


def mapped_libraries(pid):
    """The file names of the shared libraries the process `pid` has mapped."""
    paths = [line.split()[-1] for line in Path(f"/proc/{pid}/maps").read_text().splitlines()]
    return {Path(path).name for path in paths if ".so" in path}


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=300", "-y", "-q", *args],
                          env=env, capture_output=True, text=True, timeout=300)


pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="installs a package system-wide"),
    pytest.mark.skipif(package() is None or package("valdry-desktop") is None,
                       reason="no packages built (make package)"),
]


def test_lintian_finds_no_error():
    checked = subprocess.run(["lintian", "--fail-on", "error", str(package()),
                              str(package("valdry-desktop"))],
                             capture_output=True, text=True, timeout=600)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_installed_program_runs_as_its_unit_says_and_removal_keeps_credentials(
        tmp_path, cloud, pki):
    installed = apt_get("install", str(package()))
    assert installed.returncode == 0, installed.stdout + installed.stderr
    try:
        for path in HEADLESS:
            assert path.exists(), path
        # (The autostart entry is a conffile: a removed package of an earlier run leaves it.)
        assert not DESKTOP[0].exists() and shell_module() is None
        linked = linked_libraries("/usr/bin/valdry")
        assert "libQt" not in linked
        assert "libcurl" not in linked and "libcups" not in linked, linked
        # The user manager's checks, without a running manager (it needs a runtime directory).
        runtime = tmp_path / "runtime"
        runtime.mkdir(mode=0o700)
        verified = subprocess.run(["systemd-analyze", "verify", "--user", str(UNIT)],
                                  env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime)),
                                  capture_output=True, text=True, timeout=60)
        assert (verified.returncode, verified.stderr) == (0, ""), verified.stderr

        command, unit_env = unit_command(UNIT)
        assert command == ["/usr/bin/valdry"] and unit_env == {"VALDRY_HEADLESS": "1"}
        # The package trusts the publisher's key only (packaging/update-signing.pub.pem): a
        # manifest signed by another key is refused before it is read, and nothing is fetched.
        # (What a package build says of an update it may not apply is a unit test's.)
        newer = json.dumps({"version": "2.0.10", "linux_amd64": {"filename": "valdry-2.0.10",
                                                                 "checksum": "00" * 32}}).encode()
        subprocess.run([str(ROOT / "scripts" / "sign-update"), "keygen", str(tmp_path / "key")],
                       check=True, capture_output=True)
        signature = sign_manifest(newer, tmp_path / "key" / "update-signing.key")
        routes = {"/desktop/valdry/version.json": lambda _h: (200, {}, newer),
                  "/desktop/valdry/version.json.sig": lambda _h: (200, {}, signature)}
        with HttpServer(routes, tls=pki) as updates:
            env = agent_env(tmp_path, cloud, VALDRY_UPDATE_HOST=updates.host, **unit_env)
            agent = Agent(env, binary=command[0], args=command[1:])
            try:
                agent.wait_for(msg("connected to broker"))
                # The packaged build's first check comes 15 s after start.
                agent.wait_for(msg("update check failed") +
                               r'err="manifest signature not valid: .*" current=2\.0\.9$',
                               timeout=40)
                # The refresh listed the printers (with libcups: no cupsd here) and the
                # registration went out: the installed program found both libraries the
                # package depends on. (The check's helper copy found libcurl too: its answer is
                # the manifest it fetched.)
                loaded = mapped_libraries(agent.proc.pid)
                for soname in ("libcurl.so.", "libcups.so."):
                    assert any(name.startswith(soname) for name in loaded), sorted(loaded)
                assert agent.stop() == 0
            finally:
                agent.kill()
        out = "\n".join(agent.output())
        assert "update available" not in out and "apply update failed" not in out
        assert not any(path.endswith("valdry-2.0.10") for _, path, _ in updates.requests)
        stored = credential_file(tmp_path).read_bytes()

        desktop = apt_get("install", str(package("valdry-desktop")))
        assert desktop.returncode == 0, desktop.stdout + desktop.stderr
        for path in DESKTOP:
            assert path.exists(), path
        assert "libQt6WebEngineWidgets" in linked_libraries(shell_module())
    finally:
        removed = apt_get("remove", *installed_packages())
    assert removed.returncode == 0, removed.stdout + removed.stderr
    assert not Path("/usr/bin/valdry").exists() and shell_module() is None
    assert credential_file(tmp_path).read_bytes() == stored

"""The Raspberry Pi packages as far as this machine can show them: lintian finds no error, each
package names its architecture and the libraries of that architecture it needs (no Qt in the
headless one), and the headless package's program, taken out of the package, runs as its
systemd user unit says, through qemu-user, against the real peers.

The packages are built by `make package-arm` (scripts/run-tests builds them before the tests);
VALDRY_ARM_ARCH names the architecture."""

import os
import subprocess
from pathlib import Path

import pytest

from cloud import agent_env, msg
from peers import ROOT, Agent, unit_command

ARCH = os.environ.get("VALDRY_ARM_ARCH", "arm64")
PACKAGE_DIR = ROOT / f"build-package-{ARCH}" / "package"
# The desktop package is built for arm64 only (Makefile, package-arm).
NAMES = ["valdry", "valdry-desktop"] if ARCH == "arm64" else ["valdry"]
ELF_MACHINES = {"arm64": b"\xb7\x00", "armhf": b"\x28\x00"}


def package(name):
    debs = sorted(PACKAGE_DIR.glob(f"{name}_*_{ARCH}.deb"), key=lambda p: p.stat().st_mtime)
    return debs[-1] if debs else None


def fields(deb):
    """The control fields of a .deb that matter here."""
    out = {}
    for name in ("Package", "Architecture", "Depends"):
        out[name] = subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True,
                                   text=True, check=True).stdout.strip()
    return out


pytestmark = pytest.mark.skipif(any(package(name) is None for name in NAMES),
                                reason=f"no {ARCH} packages built (make package-arm)")


def test_lintian_finds_no_error():
    checked = subprocess.run(["lintian", "--fail-on", "error", *(str(package(n)) for n in NAMES)],
                             capture_output=True, text=True, timeout=600)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_packages_name_their_architecture_and_its_libraries():
    headless = fields(package("valdry"))
    assert headless["Architecture"] == ARCH
    depends = headless["Depends"]
    for library in ("libc6", "libcurl4", "libcups2", "libssl3", "libfmt9"):
        assert library in depends, depends
    assert "qt" not in depends.lower(), depends
    if "valdry-desktop" in NAMES:
        desktop = fields(package("valdry-desktop"))
        assert desktop["Architecture"] == ARCH
        assert "libqt6webenginewidgets6" in desktop["Depends"], desktop["Depends"]
        assert "valdry (= " in desktop["Depends"], desktop["Depends"]


def test_extracted_program_runs_as_its_unit_says(tmp_path, cloud):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package("valdry")), str(root)], check=True)
    command, unit_env = unit_command(root / "usr/lib/systemd/user/valdry.service")
    assert command == ["/usr/bin/valdry"] and unit_env == {"VALDRY_HEADLESS": "1"}
    program = root / command[0].lstrip("/")
    header = program.read_bytes()[:20]
    assert header[:4] == b"\x7fELF" and header[18:20] == ELF_MACHINES[ARCH]

    agent = Agent(agent_env(tmp_path, cloud, **unit_env), binary=program)
    try:
        agent.wait_for(msg("connected to broker"), timeout=120)
        assert agent.stop(timeout=30) == 0
    finally:
        agent.kill()

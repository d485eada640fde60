"""What a Raspberry Pi user installs, per architecture: the packages' sizes, the program's size
stripped, and what installing the headless package pulls on a minimal Debian arm64 (as apt
resolves it for arm64 on a system of the required and essential packages alone).
Ratios are against this machine's own amd64 package. Timings under qemu mean nothing: none here.

Needs the packages of `make package` and `make package-arm`; says which are missing."""

import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILDS = {  # architecture: (package folder, strip program)
    "amd64": (ROOT / "build-package" / "package", "strip"),
    "arm64": (ROOT / "build-package-arm64" / "package", "aarch64-linux-gnu-strip"),
    "armhf": (ROOT / "build-package-armhf" / "package", "arm-linux-gnueabihf-strip"),
}


def newest(folder, name, arch):
    debs = sorted(folder.glob(f"{name}_*_{arch}.deb"), key=lambda p: p.stat().st_mtime)
    return debs[-1] if debs else None


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def stripped_program_bytes(deb, strip):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["dpkg-deb", "-x", str(deb), tmp], check=True)
        program = Path(tmp) / "usr" / "bin" / "valdry"
        subprocess.run([strip, "-o", str(program) + ".stripped", str(program)], check=True)
        return (Path(str(program) + ".stripped")).stat().st_size


def simulated_installs(arch, *targets):
    """The packages apt would install for `targets` on an empty `arch` system, from this
    machine's package lists: {name: Installed-Size in KiB}."""
    only_arch = ["-o", f"APT::Architecture={arch}", "-o", f"APT::Architectures::={arch}"]
    with tempfile.TemporaryDirectory() as tmp:
        status = Path(tmp) / "status"
        status.write_text("")
        apt = ["apt-get", "-o", f"Dir::State::status={status}", *only_arch,
               "-o", "Debug::NoLocking=1",
               "install", "--simulate", "--no-install-recommends", "-q", "-y"]
        out = subprocess.run([*apt, *targets], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"apt-get --simulate failed:\n{out.stdout}{out.stderr}")
    names = [line.split()[1] for line in out.stdout.splitlines() if line.startswith("Inst ")]
    shown = subprocess.run(["apt-cache", *only_arch, "show", "--no-all-versions", *names],
                           capture_output=True, text=True).stdout
    sizes = {}
    for record in shown.split("\n\n"):
        info = dict(line.split(": ", 1) for line in record.splitlines() if ": " in line)
        if "Package" in info:
            sizes[info["Package"]] = int(info.get("Installed-Size", "0"))
    return {name: sizes.get(name, 0) for name in names}


def minimal_install(deb, arch):
    """(packages apt would add, their Installed-Size in KiB) for `deb` on a minimal Debian
    `arch` system: the packages of priority required and the essential ones with what they
    need (what debootstrap's minbase installs)."""
    base = f"?and(?architecture({arch}),?or(?priority(required),?essential))"
    minimal = simulated_installs(arch, base)
    with_agent = simulated_installs(arch, base, str(deb.resolve()))
    added = sorted(set(with_agent) - set(minimal) - {"valdry"})
    return added, sum(with_agent[name] for name in added), len(minimal)


def main():
    rows, reference = [], None
    missing = []
    for arch, (folder, strip) in BUILDS.items():
        deb = newest(folder, "valdry", arch)
        if deb is None:
            missing.append(arch)
            continue
        desktop = newest(folder, "valdry-desktop", arch)
        row = {
            "arch": arch,
            "deb": deb.stat().st_size,
            "installed": int(field(deb, "Installed-Size")) * 1024,
            "desktop_deb": desktop.stat().st_size if desktop else None,
            "program": stripped_program_bytes(deb, strip),
        }
        if arch == "amd64":
            reference = row
        rows.append((row, deb))
    if missing:
        print(f"no package built for {', '.join(missing)} (make package / make package-arm)")
    if reference is None:
        print("the amd64 package is the reference: make package")
        return 1

    print(f"{'arch':6} {'valdry .deb':>12} {'installed':>10} {'program':>10} "
          f"{'vs amd64':>9} {'desktop .deb':>13}")
    for row, _ in rows:
        desktop = f"{row['desktop_deb'] / 1024:10.0f} KiB" if row["desktop_deb"] else "         none"
        print(f"{row['arch']:6} {row['deb'] / 1024:8.0f} KiB {row['installed'] / 1024:6.0f} KiB "
              f"{row['program'] / 1024:6.0f} KiB {row['program'] / reference['program']:8.2f}x "
              f"{desktop}")

    for row, deb in rows:
        if row["arch"] != "arm64":
            continue
        added, kib, minimal = minimal_install(deb, "arm64")
        print(f"\nheadless install on a minimal Debian arm64 ({minimal} packages) adds "
              f"{len(added)} packages, {kib / 1024:.1f} MiB installed (besides valdry itself):")
        print("  " + " ".join(sorted(added)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

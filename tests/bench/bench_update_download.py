#!/usr/bin/python3
"""Memory of the whole program while it downloads a 200 MB update, against the same process
idle just before.

Starts a copy of the program against a local HTTPS update server that offers 2.0.10 as a file
of SIZE MiB whose published checksum is that of other bytes: the program downloads the whole
file to its ".new" file, hashing it on the way, then refuses it and keeps running, so that its
peak resident size (VmHWM) can be read afterwards. The peak is reset after the idle reading.
Prints the idle resident size, the peak during the download, their difference, and the time
the download took; and, as the reference measured in the same run, curl writing the same file
to disk from the same server (its peak resident size and time), with the ratios.
Usage: bench_update_download.py [size in MiB]"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402

CHUNK = bytes(range(256)) * 4096  # 1 MiB
MANIFEST = "/desktop/valdry/version.json"
FILENAME = "valdry-2.0.10"


def status_kb(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def main():
    size_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    manifest = {"version": "2.0.10", "linux_amd64": {
        "filename": FILENAME, "checksum": hashlib.sha256(b"other bytes").hexdigest()}}
    body = json.dumps(manifest).encode()
    signature = peers.sign_manifest(body)  # by the key of the build under test
    routes = {
        MANIFEST: lambda h: (200, {"Content-Type": "application/json"}, body),
        MANIFEST + ".sig": lambda h: (200, {}, signature),
        "/desktop/valdry/" + FILENAME: lambda h: (200, {}, (CHUNK for _ in range(size_mb))),
    }
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        ca, cert, key = peers.make_pki(tmp / "pki")
        exe = tmp / "bin" / "valdry"
        exe.parent.mkdir()
        shutil.copy2(peers.VALDRY_BIN, exe)
        closed = peers.free_port()
        with peers.HttpServer(routes, tls=(ca, cert, key)) as server:
            env = {
                "VALDRY_HEADLESS": "1",
                "VALDRY_INSTANCE_ID": f"bench.update.{uuid.uuid4()}",
                "XDG_DATA_HOME": str(tmp / "data"),
                "VALDRY_BROKER_HOST": "127.0.0.1",
                "VALDRY_BROKER_PORT": str(closed),
                "VALDRY_INIT_HOST": f"127.0.0.1:{closed}",
                "VALDRY_UPDATE_HOST": server.host,
                "VALDRY_CA_FILE": str(ca),
                "VALDRY_TEST_UPDATE_DELAYS": "4000,3600000",
            }
            agent = peers.Agent(env, binary=exe)
            try:
                agent.wait_for(r"msg=starting ")
                time.sleep(3)  # settled, the first check not yet due
                pid = agent.proc.pid
                idle_kb = status_kb(pid, "VmRSS")
                Path(f"/proc/{pid}/clear_refs").write_text("5")  # a new peak from here
                i, _ = agent.wait_for(r'msg="update available"', timeout=30)
                started = time.monotonic()
                agent.wait_for(r'msg="apply update failed".*wrong checksum', start=i,
                               timeout=600)
                took = time.monotonic() - started
                peak_kb = status_kb(pid, "VmHWM")
                after_kb = status_kb(pid, "VmRSS")
                assert sorted(p.name for p in exe.parent.iterdir()) == ["valdry"]
            finally:
                agent.kill()
            curl_kb, curl_took = curl_download(server.host, ca, tmp / "curl.out")

    print(f"update download of {size_mb} MiB through the whole program "
          f"({size_mb * len(CHUNK) / 1e6 / took:.0f} MB/s, {took:.1f} s)")
    print(f"  idle resident size:            {idle_kb / 1024:7.1f} MiB")
    print(f"  peak during the download:      {peak_kb / 1024:7.1f} MiB")
    print(f"  peak minus idle:               {(peak_kb - idle_kb) / 1024:7.1f} MiB "
          f"({(peak_kb - idle_kb) / (size_mb * 1024) * 100:.2f} % of the file)")
    print(f"  resident size after:           {after_kb / 1024:7.1f} MiB")
    print(f"reference: curl -o FILE, the same download ({curl_took:.1f} s)")
    print(f"  peak resident size:            {curl_kb / 1024:7.1f} MiB")
    print(f"  ratio of peaks (valdry/curl):  {peak_kb / curl_kb:7.2f}")
    print(f"  ratio of times (valdry/curl):  {took / curl_took:7.2f}")
    return 0


def curl_download(host, ca, out):
    """curl's peak resident size (KiB) and time for the update file, written to `out`."""
    started = time.monotonic()
    proc = subprocess.Popen(["curl", "-sS", "--fail", "--cacert", str(ca), "-o", str(out),
                             f"https://{host}/desktop/valdry/{FILENAME}"])
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, proc.returncode
    out.unlink()
    return usage.ru_maxrss, took


if __name__ == "__main__":
    sys.exit(main())

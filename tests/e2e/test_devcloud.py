"""`make run` as a new user tries it: the development cloud starts, the agent registers and
connects, and the ready-to-paste `send Print` line it prints puts a PDF where it says."""

import os
import re
import shlex
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import peers

DEVCLOUD = peers.ROOT / "scripts" / "devcloud"


class Output:
    """The lines a process writes, collected on a thread, waited for by pattern."""

    def __init__(self, proc):
        self.lines, self._cv = [], threading.Condition()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def wait_for(self, pattern, timeout=60.0):
        with self._cv:
            found = []

            def match():
                found[:] = [m for m in map(re.compile(pattern).search, self.lines) if m]
                return bool(found)

            if not self._cv.wait_for(match, timeout):
                raise TimeoutError(f"no line matches {pattern!r}:\n" + "\n".join(self.lines))
            return found[0]


def whole_pdf(path):
    data = path.read_bytes()
    return data.startswith(b"%PDF-") and b"%%EOF" in data[-1024:]


@pytest.mark.skipif(os.geteuid() != 0, reason="the private cupsd of the cloud needs root")
def test_printed_send_print_line_prints_the_sample_page(tmp_path):
    env = dict(os.environ, VALDRY_DEVCLOUD_DIR=str(tmp_path / "devcloud"),
               VALDRY_BUILD_DIR=str(peers.BUILD_DIR), PYTHONUNBUFFERED="1")
    started = time.time()
    cloud = subprocess.Popen([str(DEVCLOUD), "run"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    out = Output(cloud)
    printed = []
    try:
        lands = Path(out.wait_for(r"what it prints lands in (\S+)/$").group(1))
        line = out.wait_for(r"print the sample page: (scripts/devcloud send Print .*)$").group(1)
        out.wait_for(r"sent main\.short_code")
        out.wait_for(r"msg=status msg=connected$")

        args = shlex.split(line)
        send = subprocess.run([str(peers.ROOT / args[0])] + args[1:], env=env,
                              capture_output=True, text=True, timeout=30)
        assert send.returncode == 0, send.stderr
        out.wait_for(r"msg=\"action ok\" action=Print")

        # The printer creates the file first and writes it afterwards: wait for a whole PDF.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            printed = [p for p in lands.glob("*.pdf") if p.stat().st_mtime >= started - 1]
            if any(whole_pdf(p) for p in printed):
                break
            time.sleep(0.1)
        assert any(whole_pdf(p) for p in printed), f"no whole PDF appeared in {lands}: {printed}"

        # The update check (15 s after start) finds the signed manifest of its own version.
        out.wait_for(r"update check: served the manifest of 2\.0\.9 \(linux_amd64[^)]*\), signed$")
        assert not [line for line in out.lines if "update check failed" in line]
    finally:
        cloud.send_signal(signal.SIGINT)
        try:
            cloud.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cloud.kill()
        for path in printed:
            path.unlink(missing_ok=True)

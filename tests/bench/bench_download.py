#!/usr/bin/python3
"""Memory and speed of a 200 MB download through the Print action's download path, against
curl fetching the same URL in the same run.

Prints the peak resident-size growth of the downloading process (the body is streamed into
the file, never held) and the throughput of both clients with their ratio. Runs each client
ROUNDS times (alternating) and reports the median. Usage: download.py [size in MB]"""

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402

ROUNDS = 3
CHUNK = bytes(range(256)) * 4096  # 1 MiB


def main():
    size_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    program = peers.BUILD_DIR / "tests" / "bench" / "download_bench"

    def body(handler):
        return 200, {}, (CHUNK for _ in range(size_mb))

    routes = {"/big.pdf": body, "/small.pdf": lambda h: (200, {}, b"%PDF-1.4 warm-up")}
    with peers.HttpServer(routes) as server, tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        ours, theirs, growth = [], [], []
        for _ in range(ROUNDS):
            out = subprocess.run([str(program), server.url("/small.pdf"), server.url("/big.pdf")],
                                 env=env, check=True, capture_output=True, text=True).stdout
            fields = dict(kv.split("=") for kv in out.split())
            assert int(fields["bytes"]) == size_mb * len(CHUNK), out
            ours.append(float(fields["seconds"]))
            growth.append(int(fields["rss_growth_kb"]))

            target = Path(tmp) / "curl.out"
            # curl's own transfer time, like the program's own measurement of its download.
            took = subprocess.run(["curl", "-sS", "-o", str(target), "-w", "%{time_total}",
                                   server.url("/big.pdf")], check=True, capture_output=True,
                                  text=True).stdout
            theirs.append(float(took))
            assert target.stat().st_size == size_mb * len(CHUNK)
            target.unlink()

    mb = size_mb * len(CHUNK) / 1e6
    ours_s, theirs_s = statistics.median(ours), statistics.median(theirs)
    print(f"download of {size_mb} MiB, median of {ROUNDS} rounds")
    print(f"  peak RSS growth during the download: {max(growth) / 1024:.1f} MiB "
          f"(max of rounds; limit 10 MiB)")
    print(f"  valdry: {ours_s:.3f} s ({mb / ours_s:.0f} MB/s)   "
          f"curl: {theirs_s:.3f} s ({mb / theirs_s:.0f} MB/s)   "
          f"time ratio valdry/curl: {ours_s / theirs_s:.2f}")
    return 0 if max(growth) < 10 * 1024 else 1


if __name__ == "__main__":
    sys.exit(main())

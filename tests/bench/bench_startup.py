#!/usr/bin/python3
"""Start-up of the headless agent with stored credentials, against mosquitto_sub -E with the
same credentials in the same run: the wall time from the process start to the agent's
"connected to broker" line, and to mosquitto_sub's exit once its subscription is granted.

One registration first (the agent's first run against the private cloud stores its
credentials); then ROUNDS rounds, alternating which client goes first. Prints the medians, the
ratio (ours / reference: below 1 is faster), the median time from the start to the agent's
first log line, and which shared libraries the agent has mapped when it writes its first log
line and when it is connected. Then the idle memory of both, connected with the same
credentials and left alone for IDLE_SECONDS (30): RSS, PSS and private memory, as ratios, and
the libraries each has mapped then (the agent's first update check, 15 s after its start, lies
in that time); then the same over the broker's TLS listener, with what TLS adds to each.

The agent's machine prints: a private cupsd with one printer serves the agent's listing at its
local socket (CUPS_SERVER names it), as a system's cupsd serves it at /run/cups/cups.sock.
BENCH_NO_CUPSD=1 leaves it out (no CUPS server at all: the listing then loads libcups, which
finds none)."""

import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402
from cloud import Cloud, agent_env, msg  # noqa: E402

ROUNDS = 15
IDLE_SECONDS = 30


def time_agent(env):
    """Seconds from start to "connected to broker" and to the first log line, and the libraries
    mapped at the first line and at "connected"."""
    started = time.monotonic()
    agent = subprocess.Popen([str(peers.VALDRY_BIN)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    first_line = libraries = None
    try:
        for line in agent.stdout:
            if libraries is None:
                first_line = time.monotonic() - started
                libraries = mapped_libraries(agent.pid)
            if "connected to broker" in line:
                took = time.monotonic() - started
                return took, first_line, libraries, mapped_libraries(agent.pid)
        raise RuntimeError("the agent ended before it connected")
    finally:
        agent.terminate()
        agent.wait(timeout=10)


def mapped_libraries(pid):
    names = set()
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        path = line.split()[-1]
        if ".so" in path:
            names.add(Path(path).name)
    return sorted(names)


def rss_by_mapping_kib(pid):
    """RSS in KiB of process `pid` by what is mapped: a file's name, "[heap]", "[stack]", or
    "anonymous" (thread stacks, malloc's other arenas, the loader's and libraries' own)."""
    totals, name = {}, None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split()
        if head and "-" in head[0] and not head[0].endswith(":"):
            name = Path(head[5]).name if len(head) >= 6 and head[5].startswith("/") else (
                head[5] if len(head) >= 6 else "anonymous")
        elif head and head[0] == "Rss:":
            totals[name] = totals.get(name, 0) + int(head[1])
    return totals


def library_rss_kib(pid, names):
    """RSS in KiB of the mappings of the shared libraries `names` (file names) in process `pid`."""
    return sum(kib for name, kib in rss_by_mapping_kib(pid).items() if name in names)


def rss_profile_kib(pid, late):
    """Where the RSS of process `pid` is, largest first: the program, each library that is
    mapped from the start with 256 KiB or more, the libraries loaded later (`late`) together,
    the remaining libraries together, the heap, and anonymous memory."""
    groups = {}
    program = Path(os.readlink(f"/proc/{pid}/exe")).name
    for name, kib in rss_by_mapping_kib(pid).items():
        if name == program:
            group = "the program"
        elif name in late:
            group = "libraries loaded after the first log line"
        elif ".so" in name and kib >= 256:
            group = name
        elif ".so" in name:
            group = "other libraries mapped from the start"
        else:
            group = name.strip("[]")
        groups[group] = groups.get(group, 0) + kib
    return sorted(groups.items(), key=lambda item: -item[1])


def time_reference(port, creds):
    started = time.monotonic()
    subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-i", creds["id"],
                    "-u", creds["username"], "-P", creds["password"],
                    "-t", f"device/{creds['id']}/incoming", "-q", "1", "-E"],
                   check=True, capture_output=True, timeout=30)
    return time.monotonic() - started


def private_kib(pid):
    fields = peers.smaps_rollup_kib(pid)
    return fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def idle_memory(env, port, creds, ca=None, early=()):
    """RSS, PSS and private KiB, the mapped libraries, and the RSS of the libraries not among
    `early`, of the connected agent and of a connected mosquitto_sub after IDLE_SECONDS side by
    side; over TLS when `ca` is given (`env` then names the TLS URL)."""
    agent = peers.Agent(env)
    tls = ["--cafile", str(ca)] if ca else []
    ref = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-i", "bench-idle",
                            "-u", creds["username"], "-P", creds["password"], *tls,
                            "-t", f"device/{creds['id']}/incoming", "-q", "1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        agent.wait_for(msg("connected to broker"), timeout=60)
        time.sleep(IDLE_SECONDS)
        figures = {}
        for name, pid in (("valdry", agent.proc.pid), ("mosquitto_sub", ref.pid)):
            rss, pss = peers.memory_kib([pid])
            mapped = mapped_libraries(pid)
            late = [name for name in mapped if name not in early]
            figures[name] = (rss, pss, private_kib(pid), mapped, late, library_rss_kib(pid, late),
                             rss_profile_kib(pid, late))
        return figures
    finally:
        ref.terminate()
        ref.wait()
        agent.kill()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        pki = peers.make_pki(tmp / "pki")
        with contextlib.ExitStack() as stack:
            cloud = stack.enter_context(Cloud(tmp / "cloud", pki, broker_tls=pki))
            env = agent_env(tmp, cloud)
            if os.environ.get("BENCH_NO_CUPSD") != "1":
                cups = stack.enter_context(peers.Cupsd())
                cups.add_pdf_printer("Office_PDF", default=True)
                env["CUPS_SERVER"] = str(cups.socket)
            first = peers.Agent(env)
            try:
                first.wait_for(msg("connected to broker"), timeout=60)
            finally:
                first.kill()
            creds = cloud.issued[0]

            ours, ref, first_lines = [], [], []
            libraries = connected_libraries = []
            for round_no in range(ROUNDS):
                for which in (("ours", "ref") if round_no % 2 == 0 else ("ref", "ours")):
                    if which == "ours":
                        took, first_line, libraries, connected_libraries = time_agent(env)
                        ours.append(took)
                        first_lines.append(first_line)
                    else:
                        ref.append(time_reference(cloud.broker.port, creds))
            memory = idle_memory(env, cloud.broker.port, creds, early=libraries)
            tls_url = f"mqtts://127.0.0.1:{cloud.broker.tls_port}"
            tls_memory = idle_memory(dict(env, VALDRY_BROKER_URL=tls_url), cloud.broker.tls_port,
                                     creds, ca=pki[0])

    ours_ms, ref_ms = statistics.median(ours) * 1000, statistics.median(ref) * 1000
    print(f"start to connected, median of {ROUNDS}: valdry {ours_ms:.1f} ms, "
          f"mosquitto_sub -E {ref_ms:.1f} ms, ratio {ours_ms / ref_ms:.2f}x (goal <= 1.5x)")
    print(f"start to the first log line, median of {ROUNDS}: valdry "
          f"{statistics.median(first_lines) * 1000:.1f} ms (goal <= 5 ms)")
    print(f"shared libraries mapped at the first log line: {len(libraries)}")
    print("  " + " ".join(libraries))
    print(f"shared libraries mapped at \"connected to broker\": {len(connected_libraries)}")
    print("  " + " ".join(connected_libraries))
    print(f"idle memory after {IDLE_SECONDS} s, connected (RSS / PSS / private, libraries):")
    for name, (rss, pss, private, mapped, *_) in memory.items():
        print(f"  {name:13s} {rss / 1024:5.1f} / {pss / 1024:5.1f} / {private / 1024:5.1f} MiB, "
              f"{len(mapped)} libraries")
    late, late_rss = memory["valdry"][4], memory["valdry"][5]
    print(f"  valdry's libraries not mapped at its first log line: {len(late)}, "
          f"{late_rss / 1024:.1f} MiB of its RSS")
    print("    " + " ".join(late))
    print("  where valdry's RSS is:")
    for group, kib in memory["valdry"][6]:
        print(f"    {kib / 1024:5.1f} MiB  {group}")
    (rss, pss, private, *_), (ref_rss, ref_pss, ref_private, *_) = (memory["valdry"],
                                                                     memory["mosquitto_sub"])
    print(f"  ratio valdry / mosquitto_sub: RSS {rss / ref_rss:.1f}x (goal <= 3x), "
          f"PSS {pss / ref_pss:.1f}x, private {private / ref_private:.1f}x")
    print(f"idle memory over TLS (mqtts), after {IDLE_SECONDS} s (RSS / PSS / private), and what "
          "TLS adds:")
    for name, (rss, pss, private, *_) in tls_memory.items():
        plain = memory[name]
        print(f"  {name:13s} {rss / 1024:5.1f} / {pss / 1024:5.1f} / {private / 1024:5.1f} MiB"
              f"   +{(rss - plain[0]) / 1024:.1f} / +{(pss - plain[1]) / 1024:.1f} / "
              f"+{(private - plain[2]) / 1024:.1f} MiB")
    tls_rss, tls_ref_rss = tls_memory["valdry"][0], tls_memory["mosquitto_sub"][0]
    print(f"  ratio valdry / mosquitto_sub over TLS: RSS {tls_rss / tls_ref_rss:.1f}x")


if __name__ == "__main__":
    main()

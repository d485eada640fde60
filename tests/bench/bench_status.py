#!/usr/bin/python3
"""`valdry status` against `systemctl --user is-active valdry` in the same run: the wall time of
one call from start to exit, asked of a connected headless agent, as medians over ROUNDS calls
each (alternating), and their ratio (ours / reference: below 1 is faster). Where no user
systemd runs (a container, a CI job), systemctl still starts, looks for its bus and ends with
an error: the figure is then its start and that look, which is most of a real call's cost too
(the answer itself is one D-Bus round trip); the script says which case it measured.

Then the agent's memory with 20 `valdry logs -f` followers for FOLLOW_SECONDS (60; the
environment variable BENCH_FOLLOW_SECONDS changes it), while the backend sends a Notify every
half second so that every follower gets records: the agent's RSS before, at the end of that
time, and after the followers have gone."""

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
from terminal import command_env  # noqa: E402

ROUNDS = 40
FOLLOWERS = 20
FOLLOW_SECONDS = float(os.environ.get("BENCH_FOLLOW_SECONDS", "60"))


def wall(command, env):
    started = time.monotonic()
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30)
    return time.monotonic() - started, done


def rss_mib(pid):
    return peers.smaps_rollup_kib(pid)["Rss"] / 1024


def main():
    with tempfile.TemporaryDirectory() as tmp_dir:
        tmp = Path(tmp_dir)
        pki = peers.make_pki(tmp / "pki")
        with Cloud(tmp / "cloud", pki) as cloud:
            env = agent_env(tmp, cloud)
            agent = peers.Agent(env)
            try:
                agent.wait_for(msg("connected to broker"))
                device_id = cloud.issued[0]["id"]
                cloud.wait_subscribed(device_id)
                measure_status(env)
                measure_followers(env, agent, cloud, device_id)
            finally:
                agent.kill()


def measure_status(env):
    ours_env = command_env(env)
    ours, reference = [], []
    reference_done = None
    for i in range(ROUNDS):
        pair = [("ours", [str(peers.VALDRY_BIN), "status"]),
                ("reference", ["systemctl", "--user", "is-active", "valdry"])]
        for name, command in (pair if i % 2 == 0 else reversed(pair)):
            seconds, done = wall(command, ours_env)
            if name == "ours":
                assert done.returncode == 0, done
                ours.append(seconds)
            else:
                reference.append(seconds)
                reference_done = done
    ours_ms = statistics.median(ours) * 1000
    reference_ms = statistics.median(reference) * 1000
    what = (reference_done.stdout.strip() or reference_done.stderr.strip().splitlines()[-1])
    print(f"valdry status, median of {ROUNDS}: {ours_ms:.2f} ms")
    print(f"systemctl --user is-active valdry, median of {ROUNDS}: {reference_ms:.2f} ms "
          f"(exit {reference_done.returncode}: {what})")
    print(f"ratio (ours / reference): {ours_ms / reference_ms:.2f}x")


def measure_followers(env, agent, cloud, device_id):
    before = rss_mib(agent.proc.pid)
    followers = [subprocess.Popen([str(peers.VALDRY_BIN), "logs", "-f"], env=command_env(env),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for _ in range(FOLLOWERS)]
    peak = before
    deadline = time.monotonic() + FOLLOW_SECONDS
    sent = 0
    while time.monotonic() < deadline:
        cloud.send(device_id, "Notify", {"n": sent}, qos=0)
        sent += 1
        time.sleep(0.5)  # the pace of the records; nothing is asserted on time
        peak = max(peak, rss_mib(agent.proc.pid))
    during = rss_mib(agent.proc.pid)
    for follower in followers:
        follower.terminate()
    for follower in followers:
        follower.wait(timeout=10)
    # The agent notices a follower that left within its peer check (half a second).
    time.sleep(2)
    after = rss_mib(agent.proc.pid)
    print(f"agent RSS with {FOLLOWERS} followers for {FOLLOW_SECONDS:.0f} s ({sent} Notify "
          f"messages, each a few records): before {before:.1f} MiB, at the end {during:.1f} MiB "
          f"(peak {peak:.1f}), after they left {after:.1f} MiB; "
          f"growth {during - before:+.1f} MiB ({during / before:.2f}x)")


if __name__ == "__main__":
    main()

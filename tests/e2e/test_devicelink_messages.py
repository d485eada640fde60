"""Inbound messages as the backend sends them to a connected agent: the claim code and the
claim, a print job on a private cupsd, names that match no action, and messages that are not
valid."""

import json
import os

import pytest

import peers
from cloud import Cloud, agent_env, credential_file, log_lines, msg

PRINTERS = ["Front_Desk", "back_office"]


@pytest.fixture(scope="module")
def setup(tmp_path_factory, pki):
    """(cloud, agent, device id, cupsd, document server, data dir): one connected agent."""
    tmp = tmp_path_factory.mktemp("messages")
    with Cloud(tmp / "cloud", pki) as cloud, peers.Cupsd() as cups, peers.HttpServer(
            {"/doc.pdf": lambda h: (200, {"Content-Type": "application/pdf"},
                                    peers.make_pdf("valdry device link"))}, tls=pki) as docs:
        for name in PRINTERS:
            cups.add_pdf_printer(name, default=name == PRINTERS[0])
        agent = peers.Agent(agent_env(tmp, cloud, **cups.env))
        try:
            agent.wait_for(msg("connected to broker"))
            device_id = cloud.issued[0]["id"]
            cloud.wait_subscribed(device_id)
            yield cloud, agent, device_id, cups, docs, tmp
        finally:
            agent.kill()


def send_and_wait(setup, pattern, action=None, payload=None, raw=None, timeout=30.0):
    """Sends one message and waits for a matching line after it; returns (index, line)."""
    cloud, agent, device_id, *_ = setup
    start = len(agent.output())
    cloud.send(device_id, action, payload, raw=raw)
    return agent.wait_for(pattern, start=start, timeout=timeout)


def block_banner(code):
    """The banner of `code` built from the font file: row i of every character's glyph (its
    line without the end marks) in turn, hard blanks as blanks, trailing blanks removed, blank
    rows at the baseline or below dropped."""
    path = os.environ.get("VALDRY_BANNER_FONT", "/usr/share/figlet/block.flf")
    lines = open(path, encoding="latin-1").read().split("\n")
    header = lines[0].split()
    hard_blank, height, baseline = header[0][5], int(header[1]), int(header[2])
    comments = int(header[5])
    rows = [""] * height
    for ch in code:
        first = 1 + comments + (ord(ch) - 32) * height
        for i in range(height):
            rows[i] += lines[first + i].rstrip("\r").rstrip("@")
    rows = [row.replace(hard_blank, " ").rstrip(" ") for row in rows]
    return [row for i, row in enumerate(rows) if row or i < baseline]


def test_refresh_lists_the_printers(setup):
    cloud = setup[0]
    payload = dict(dict(cloud.publications(1)[0][2])["payload"])
    assert payload["printers"] == sorted(PRINTERS)


def test_short_code_shows_the_banner_and_is_stored(setup):
    _, agent, _, _, _, tmp = setup
    index, _ = send_and_wait(setup, r"^Claim device using following code\.\.\.$",
                             "main.short_code", {"short_code": "AB12CD"})
    banner = block_banner("AB12CD")
    agent.wait_for(r"_\|", start=index + len(banner))  # the whole banner is out
    assert agent.output()[index + 1:index + 1 + len(banner)] == banner
    assert json.loads(credential_file(tmp).read_text())["short_code"] == "AB12CD"


def test_claim_shows_the_claimer_and_clears_the_code(setup):
    _, agent, _, _, _, tmp = setup
    send_and_wait(setup, r"^Claim device", "main.short_code", {"short_code": "X-9"})
    send_and_wait(setup, r"^Claimed by Ada Lovelace$", "main.claimed",
                  {"user": {"first_name": "Ada", "last_name": "Lovelace"}})
    # The file is written after the line; the next message is handled after both.
    send_and_wait(setup, msg("action ok") + r"action=Notify", "Notify", {})
    stored = json.loads(credential_file(tmp).read_text())
    assert "short_code" not in stored
    assert stored["id"] == setup[2]


def test_print_runs_the_print_action(setup):
    _, agent, _, cups, docs, _ = setup
    before = len(cups.jobs())
    send_and_wait(setup, msg("action ok") + r"action=Print", "Print",
                  {"url": docs.url("/doc.pdf"), "printer": PRINTERS[1], "copies": 1},
                  timeout=60)
    jobs = cups.wait_jobs(before + 1)
    assert jobs[-1]["job-printer-uri"].endswith("/" + PRINTERS[1])
    start = log_lines(agent, "action start")[-1]
    assert start[3] == {"action": "Print"}


@pytest.mark.parametrize("message,pattern", [
    (json.dumps({"action": "print", "payload": {}}), msg("no handler") + r"action=print$"),
    ('{"action": 5}', msg("invalid payload") + r"err="),
    ('{"action": "Notify", "payload": [1]}', msg("invalid payload") + r"err="),
    ("\x00\x01garbage" * (5 * 1024 * 1024 // 9), msg("invalid payload") + r"err="),
], ids=["wrong-case", "number-action", "array-payload", "5MB-garbage"])
def test_unknown_and_invalid_messages_are_dropped(setup, message, pattern):
    _, agent, *_ = setup
    index, _ = send_and_wait(setup, pattern, raw=message)
    # Nothing ran, and the agent goes on handling messages.
    send_and_wait(setup, msg("action ok") + r"action=Notify", "Notify", {})
    handled = [line for line in agent.output()[index:] if "msg=\"action start\"" in line]
    assert handled == [handled[-1]] and "action=Notify" in handled[-1]
    assert agent.proc.poll() is None

"""The actions and the printer listing against real peers: a private cupsd with two cups-pdf
printers, HTTP(S) servers for the documents and the read-back posts."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

import peers

DRIVER = peers.built_program("actions_driver")
NAMED, DEFAULT = "Office_PDF", "backup_pdf"


@pytest.fixture(scope="module")
def cups():
    with peers.Cupsd() as server:
        server.add_pdf_printer(NAMED)
        server.add_pdf_printer(DEFAULT, default=True)
        yield server


@pytest.fixture
def tmpdir_env(tmp_path):
    """A private temporary directory for the driver, to see that it is left empty."""
    d = tmp_path / "tmp"
    d.mkdir()
    return d


def run(action, payload, env=None, pause_ms=0, timeout=60):
    """Runs one action through the driver; returns (last line, all standard output)."""
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("VALDRY_") and k not in ("PRINTER", "LPDEST")}
    full_env.update(env or {})
    args = [str(DRIVER)]
    if pause_ms is not None:
        args += ["--pause-ms", str(pause_ms)]
    proc = subprocess.run(args + [action, json.dumps(payload)], env=full_env,
                          capture_output=True, text=True, timeout=timeout)
    lines = proc.stdout.splitlines()
    assert lines, proc.stderr
    last = lines[-1]
    assert proc.returncode == (0 if last.startswith("result ") else 1), proc.stdout
    return last, proc.stdout


def list_printers(env):
    full_env = dict(os.environ, **env)
    out = subprocess.run([str(DRIVER), "printers"], env=full_env, capture_output=True,
                         text=True, timeout=60, check=True).stdout
    return json.loads(out)


# ---------------------------------------------------------------- Print


@pytest.fixture(scope="module")
def documents(tmp_path_factory, pki):
    """An HTTPS server with a PDF, an error page and a redirect to a local file."""
    secret = tmp_path_factory.mktemp("local") / "secret.pdf"
    secret.write_bytes(peers.make_pdf("local secret"))
    routes = {
        "/doc.pdf": lambda h: (200, {"Content-Type": "application/pdf"},
                               peers.make_pdf("valdry e2e")),
        "/moved": lambda h: (302, {"Location": "/doc.pdf"}, b""),
        "/to-file": lambda h: (302, {"Location": f"file://{secret}"}, b""),
    }
    with peers.HttpServer(routes, tls=pki) as server:
        yield server


def print_env(cups, pki, tmpdir_env):
    return dict(cups.env, VALDRY_CA_FILE=str(pki[0]), TMPDIR=str(tmpdir_env))


def take_output(cups, job):
    """The PDF that cups-pdf wrote for `job`, removed after reading."""
    deadline = time.monotonic() + 10
    while True:
        found = cups.pdf_outputs(job)
        if found or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert len(found) == 1, (job, cups.log_tail())
    data = found[0].read_bytes()
    found[0].unlink()
    return data


def test_print_reaches_the_named_printer_with_its_copies(cups, documents, pki, tmpdir_env):
    before = len(cups.jobs())
    last, _ = run("Print", {"url": documents.url("/moved"), "printer": f"  {NAMED} \t",
                            "copies": 2.9}, env=print_env(cups, pki, tmpdir_env))
    assert last == "result null"
    jobs = cups.wait_jobs(before + 1)
    job = jobs[-1]
    assert job["job-printer-uri"].endswith(f"/printers/{NAMED}")
    assert job["copies"] == "2"
    assert job["fit-to-page"] == "true"
    assert job["document-format-supplied"] == "application/pdf"
    assert job["job-name"].startswith("orvi-print-") and job["job-name"].endswith(".pdf")
    assert take_output(cups, job).startswith(b"%PDF-")
    assert list(tmpdir_env.iterdir()) == []


def test_a_blank_printer_means_the_default_printer(cups, documents, pki, tmpdir_env):
    before = len(cups.jobs())
    last, _ = run("Print", {"url": documents.url("/doc.pdf"), "printer": "   "},
                  env=print_env(cups, pki, tmpdir_env))
    assert last == "result null"
    job = cups.wait_jobs(before + 1)[-1]
    assert job["job-printer-uri"].endswith(f"/printers/{DEFAULT}")
    assert job["copies"] == "1"
    take_output(cups, job)
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("payload,error", [
    ({"printer": "NoSuchPrinter"}, 'error print on "NoSuchPrinter": The printer or class does not exist.'),
    ({"printer": NAMED, "copies": 0}, None),
    ({"path": "/missing"}, 'error not a PDF document (it begins "not found")'),
    ({"path": "/to-file"}, 'error download pdf: Protocol "file" not supported or disabled in libcurl'),
    ({"url": "file:///etc/passwd"}, 'error download pdf: unsupported protocol scheme "file"'),
    ({"url": "https://127.0.0.1:1/doc.pdf"}, "error download pdf: Failed to connect to 127.0.0.1 port 1"),
])
def test_print_failures_leave_no_job_and_no_file(cups, documents, pki, tmpdir_env, payload,
                                                 error):
    before = len(cups.jobs())
    request = {"url": documents.url(payload.pop("path", "/doc.pdf"))}
    request.update(payload)
    last, _ = run("Print", request, env=print_env(cups, pki, tmpdir_env))
    if error is None:  # CUPS's own refusal, whatever its words
        assert last.startswith(f'error print on "{NAMED}": '), last
    else:
        assert last.startswith(error), last
    assert len(cups.jobs()) == before
    assert list(tmpdir_env.iterdir()) == []


def test_print_without_a_url_is_ignored_with_a_console_line(cups, tmpdir_env):
    for payload, line in [
        ({}, "Print (no url): map[]"),
        ({"printer": "HP", "copies": 2}, "Print (no url): map[copies:2 printer:HP]"),
        ({"url": ""}, "Print (empty url): map[url:]"),
        ({"url": 5}, "Print (empty url): map[url:5]"),
    ]:
        last, out = run("Print", payload, env=dict(cups.env, TMPDIR=str(tmpdir_env)))
        assert out.splitlines() == [line, "result " + json.dumps(payload, separators=(",", ":"),
                                                                   sort_keys=True)]


def test_without_a_default_printer_printing_fails_and_the_list_is_empty(documents, pki,
                                                                        tmpdir_env):
    with peers.Cupsd() as empty:
        assert list_printers(empty.env) == []
        last, _ = run("Print", {"url": documents.url("/doc.pdf")},
                      env=print_env(empty, pki, tmpdir_env))
    assert last == "error no default printer"
    assert list(tmpdir_env.iterdir()) == []


def test_list_names_the_printers_sorted_once_each(cups):
    assert list_printers(cups.env) == [NAMED, DEFAULT]  # byte-wise: upper case first
    # An instance of a printer (from the client's lpoptions) is one more destination with the
    # same name.
    (cups.dir / "lpoptions").write_text(f"Dest {NAMED}/draft copies=2\n")
    try:
        assert list_printers(dict(cups.env, CUPS_SERVERROOT=str(cups.dir))) == [NAMED, DEFAULT]
    finally:
        (cups.dir / "lpoptions").unlink()
    assert list_printers({"CUPS_SERVER": "127.0.0.1:1"}) == []


# cupsGetDests2 itself, through ctypes in a process of its own (libcups reads its settings once).
LIBCUPS_LISTER = r"""
import ctypes, json
class Dest(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("instance", ctypes.c_char_p),
                ("is_default", ctypes.c_int), ("num_options", ctypes.c_int),
                ("options", ctypes.c_void_p)]
cups = ctypes.CDLL("libcups.so.2")
dests = ctypes.POINTER(Dest)()
count = cups.cupsGetDests2(None, ctypes.byref(dests))
print(json.dumps([dests[i].name.decode() for i in range(count)]))
"""

# A library the loader finds nowhere, opened instead of libcups (a build with test hooks): a
# listing that still names printers did not come from libcups.
NO_LIBCUPS = {"VALDRY_TEST_CUPS_LIBRARY": "libvaldry-test-absent-cups.so.2"}


def libcups_names(env):
    """The names cupsGetDests2 gives, cleaned up as the program's list is."""
    out = subprocess.run(["/usr/bin/python3", "-c", LIBCUPS_LISTER], env=dict(os.environ, **env),
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return sorted({name.strip() for name in json.loads(out) if name.strip()})


@pytest.fixture(scope="module")
def classes_cups():
    """A server of its own with three queues and a class of two of them."""
    with peers.Cupsd() as server:
        for name in ("Office_PDF", "backup_pdf", "Team Laser"):
            server.add_pdf_printer(name.replace(" ", "_"))
        server._run("lpadmin", "-p", "Office_PDF", "-c", "Team")
        server._run("lpadmin", "-p", "backup_pdf", "-c", "Team")
        yield server


def test_the_list_asked_of_cups_directly_is_libcups_list(classes_cups, tmp_path):
    if Path("/run/avahi-daemon/socket").exists():
        pytest.skip("avahi-daemon runs here: the list is libcups's, printers on the network too")
    server = classes_cups
    home = tmp_path / "home"
    (home / ".cups").mkdir(parents=True)
    lpoptions = home / ".cups" / "lpoptions"
    cases = [
        ("the local socket", {"CUPS_SERVER": str(server.socket)}, ""),
        ("the TCP address", server.env, ""),
        ("instances of lpoptions, other spellings", {"CUPS_SERVER": str(server.socket)},
         "Dest office_pdf/draft copies=2\nDest OFFICE_PDF/x\nDest Missing/y\nDefault team\n"),
    ]
    for what, env, options in cases:
        lpoptions.write_text(options)
        env = dict(env, HOME=str(home))
        want = libcups_names(env)
        assert len(want) >= 3, (what, want)
        # libcups out of reach: the names come over IPP, the same as libcups's.
        assert list_printers(dict(env, **NO_LIBCUPS)) == want, what
        assert list_printers(env) == want, what


def test_the_list_is_libcups_where_cups_cannot_be_asked_directly(classes_cups, tmp_path):
    server = classes_cups
    env = {"HOME": str(tmp_path)}
    # An IPP version named with the server: libcups's own listing, or none without libcups.
    versioned = dict(env, CUPS_SERVER=f"localhost:{server.port}/version=2.0")
    want = libcups_names(versioned)
    assert want == libcups_names(dict(env, **server.env))
    assert list_printers(versioned) == want
    assert list_printers(dict(versioned, **NO_LIBCUPS)) == []
    # No server where libcups would connect: the listing is left to libcups, which lists
    # nothing (the package test sees libcups loaded by such a listing).
    for gone in ({"CUPS_SERVER": str(tmp_path / "no.sock")}, {"CUPS_SERVER": "127.0.0.1:1"}):
        assert libcups_names(dict(env, **gone)) == []
        assert list_printers(dict(env, **gone)) == []
        assert list_printers(dict(env, **gone, **NO_LIBCUPS)) == []


# ---------------------------------------------------------------- PlaceFile and Notify


def cut_short(handler):
    """Promises 100 bytes, sends 5 and closes: the answer's body cannot be read."""
    handler.send_response(200)
    handler.send_header("Content-Length", "100")
    handler.end_headers()
    handler.wfile.write(b"short")
    handler.close_connection = True
    return None, None, None


@pytest.fixture
def backend():
    """A plain HTTP server standing in for the post_url endpoint."""
    routes = {
        "/cut": cut_short,
        "/json": lambda h: (200, {}, b'{"stored": true, "n": [1, 2]}'),
        "/text": lambda h: (200, {}, b"OK"),
        "/created": lambda h: (201, {}, b'{"ok": true}'),
        "/broken": lambda h: (500, {}, b"boom"),
    }
    with peers.HttpServer(routes) as server:
        yield server


@pytest.mark.parametrize("path,want", [
    ("/json", 'result {"n":[1,2],"stored":true}'),
    ("/text", 'result "OK"'),
    ("/created", "error post returned 201"),
    ("/broken", "error post returned 500"),
    ("/missing", "error post returned 404"),
    # The read error, unchanged (no "post response: " before it).
    ("/cut", "error transfer closed with 95 bytes remaining to read"),
])
def test_place_file_posts_the_file_read_back(backend, tmp_path, path, want):
    dest = tmp_path / "placed.txt"
    other = tmp_path / "other.bin"
    other.write_bytes(b"\x00\x01 read back \xff")
    last, _ = run("PlaceFile", {"destination_path": str(dest), "content": "héllo\n",
                                "read_from": str(other), "post_url": backend.url(path)})
    assert last == want
    assert dest.read_text(encoding="utf-8") == "héllo\n"
    method, _, body = backend.requests[-1]
    headers = backend.request_headers[-1]
    assert (method, body) == ("POST", b"\x00\x01 read back \xff")
    assert headers["Content-Length"] == str(len(body))
    assert headers["Content-Type"] is None


def test_place_file_failures(backend, tmp_path):
    dest = tmp_path / "placed.txt"
    cases = [
        ({"content": "x"}, "error destination_path is required"),
        ({"destination_path": str(tmp_path / "no" / "f"), "content": "x"},
         f"error write file: open {tmp_path}/no/f: No such file or directory"),
        ({"destination_path": str(dest), "read_from": str(tmp_path / "nope"),
          "post_url": backend.url("/json")},
         f"error read back: open {tmp_path}/nope: No such file or directory"),
        ({"destination_path": str(dest), "read_from": str(dest), "post_url": "http://[::1"},
         'error parse url "http://[::1": '),
        ({"destination_path": str(dest), "read_from": str(dest),
          "post_url": "http://127.0.0.1:1/x"},
         "error post response: Failed to connect to 127.0.0.1 port 1"),
        ({"destination_path": str(dest), "read_from": str(dest),
          "post_url": "ftp://127.0.0.1/x"},
         'error post response: unsupported protocol scheme "ftp"'),
        ({"destination_path": str(dest), "read_from": "/dev/zero",
          "post_url": backend.url("/json")},
         "error read back: /dev/zero is not a regular file"),
    ]
    for payload, want in cases:
        last, _ = run("PlaceFile", payload)
        assert last.startswith(want), (payload, last)
    assert backend.requests == []
    assert dest.read_text() == ""  # the last writes placed an empty file and kept it


def test_place_file_pauses_two_seconds_before_reading_back(backend, tmp_path):
    arrived = []
    backend.routes["/timed"] = lambda h: (arrived.append(time.monotonic()) or 200, {}, b"1")
    dest = tmp_path / "placed.txt"
    start = time.monotonic()
    last, _ = run("PlaceFile", {"destination_path": str(dest), "content": "x",
                                "read_from": str(dest), "post_url": backend.url("/timed")},
                  pause_ms=None)
    assert last == "result 1"
    assert arrived[0] - start >= 2.0


def test_notify_returns_its_payload():
    assert run("Notify", {})[0] == "result {}"
    assert run("Notify", {"msg": "hi", "n": 2.5})[0] == 'result {"msg":"hi","n":2.5}'

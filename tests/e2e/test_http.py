"""The shared HTTP client against real HTTP(S) servers: trust anchors, redirects, refused
schemes, cancellation, dead peers and the shape of a POST."""

import itertools
import os
import subprocess
import threading

import pytest

import peers

DRIVER = peers.built_program("http_driver")


def run_driver(*args, env=None, timeout=30):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("VALDRY_")}
    full_env.update(env or {})
    proc = subprocess.run([str(DRIVER), *args], env=full_env, capture_output=True,
                          timeout=timeout)
    return proc.returncode, proc.stdout


def ok_body(out):
    head, _, body = out.partition(b"\n")
    fields = head.split()
    assert fields[0] == b"status", out
    return int(fields[1]), body


@pytest.fixture
def release():
    """An event that stalled routes wait on; set when the test ends so their threads finish."""
    event = threading.Event()
    yield event
    event.set()


def stalled_route(release, first=b""):
    def route(handler):
        def chunks():
            if first:
                yield first
                handler.wfile.flush()
            release.wait(60)
        return 200, {}, chunks()
    return route


def test_https_needs_the_extra_trust_anchor(pki, tmp_path):
    ca, _, _ = pki
    with peers.HttpServer({"/doc": lambda h: (200, {}, b"hello")}, tls=pki) as srv:
        rc, out = run_driver("GET", srv.url("/doc"), env={"VALDRY_CA_FILE": str(ca)})
        assert rc == 0, out
        assert ok_body(out) == (200, b"hello")

        rc, out = run_driver("GET", srv.url("/doc"))
        assert rc == 1
        assert out.startswith(b"error ") and b"certificate" in out, out

        not_pem = tmp_path / "not.pem"
        not_pem.write_text("nothing here\n")
        rc, out = run_driver("GET", srv.url("/doc"), env={"VALDRY_CA_FILE": str(not_pem)})
        assert rc == 1
        assert b"read CA file" in out, out
    # Every refused attempt failed before a request reached the server.
    assert len(srv.requests) == 1


def test_redirects_are_followed_also_across_schemes(pki):
    ca, _, _ = pki
    with peers.HttpServer({"/pdf": lambda h: (200, {}, b"%PDF-1.4 body")}, tls=pki) as tls_srv:
        routes = {
            "/old": lambda h: (302, {"Location": "/new"}, b""),
            "/new": lambda h: (301, {"Location": tls_srv.url("/pdf")}, b""),
        }
        with peers.HttpServer(routes) as srv:
            rc, out = run_driver("GET", srv.url("/old"), env={"VALDRY_CA_FILE": str(ca)})
    assert rc == 0, out
    assert ok_body(out) == (200, b"%PDF-1.4 body")


def test_file_urls_are_refused_and_nothing_local_is_read(tmp_path):
    # A named pipe: opening it for reading would block until a writer appears, so a client
    # that tried to read it would hang instead of failing at once.
    fifo = tmp_path / "secret"
    os.mkfifo(fifo)
    routes = {"/evil": lambda h: (302, {"Location": f"file://{fifo}"}, b"")}
    with peers.HttpServer(routes) as srv:
        rc, out = run_driver("GET", srv.url("/evil"), timeout=10)
        assert rc == 1
        assert b"file" in out.lower() and b"not supported" in out.lower(), out

    rc, out = run_driver("GET", f"file://{fifo}", timeout=10)
    assert (rc, out) == (1, b'error unsupported protocol scheme "file"\n')

    with pytest.raises(OSError):  # still no reader on the pipe
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))


@pytest.mark.parametrize("url,error", [
    ("ftp://127.0.0.1/x", b'error unsupported protocol scheme "ftp"\n'),
    ("not a url", b"error parse url"),
    ("http://", b"error parse url"),
])
def test_urls_that_cannot_be_requested(url, error):
    rc, out = run_driver("GET", url)
    assert rc == 1
    assert out.startswith(error), out


@pytest.mark.parametrize("flag,error", [
    ("--cancel-after-ms", b"error context canceled\n"),
    ("--deadline-ms", b"error context deadline exceeded\n"),
])
def test_the_context_ends_a_hanging_request(release, flag, error):
    with peers.HttpServer({"/hang": stalled_route(release, b"partial")}) as srv:
        rc, out = run_driver(flag, "300", "GET", srv.url("/hang"), timeout=15)
    assert (rc, out) == (1, error)


def test_a_transfer_that_stalls_fails(release):
    with peers.HttpServer({"/hang": stalled_route(release, b"partial")}) as srv:
        rc, out = run_driver("--stall-s", "1", "GET", srv.url("/hang"), timeout=15)
    assert rc == 1
    assert out.startswith(b"error Operation too slow"), out


def test_a_server_that_never_answers_the_request_fails():
    with peers.SilentServer() as silent:
        rc, out = run_driver("--stall-s", "1", "GET", f"http://127.0.0.1:{silent.port}/",
                             timeout=15)
    assert rc == 1
    assert out.startswith(b"error Operation too slow"), out


def test_a_connection_that_cannot_be_opened_in_time_fails(pki):
    ca, _, _ = pki
    # The TCP connection opens, but the TLS handshake never completes.
    with peers.SilentServer() as silent:
        rc, out = run_driver("--connect-ms", "500", "GET", f"https://127.0.0.1:{silent.port}/",
                             env={"VALDRY_CA_FILE": str(ca)}, timeout=15)
    assert rc == 1
    assert b"timed out" in out.lower() or b"timeout" in out.lower(), out


def test_post_sends_bare_bytes_with_their_length(tmp_path):
    body = bytes(range(256)) * 4 + b"\x00end"
    body_file = tmp_path / "body"
    body_file.write_bytes(body)
    with peers.HttpServer({"/up": lambda h: (200, {}, b'{"ok":true}')}) as srv:
        rc, out = run_driver("--body-file", str(body_file), "POST", srv.url("/up"))
        assert rc == 0, out
        assert ok_body(out) == (200, b'{"ok":true}')
        method, path, received = srv.requests[0]
        headers = srv.request_headers[0]
    assert (method, path, received) == ("POST", "/up", body)
    assert headers["Content-Length"] == str(len(body))
    assert headers["Content-Type"] is None
    assert headers["Expect"] is None
    assert headers["Transfer-Encoding"] is None


def test_status_codes_are_reported_and_only_a_200_body_is_collected():
    endless_page = lambda h: (503, {}, itertools.repeat(b"<p>busy</p>" * 1000))
    with peers.HttpServer({"/busy": endless_page}) as srv:
        rc, out = run_driver("GET", srv.url("/missing"))
        assert rc == 0
        assert ok_body(out) == (404, b"")
        # The status is known before the body: an endless error page is never read.
        rc, out = run_driver("GET", srv.url("/busy"))
        assert rc == 0
        assert ok_body(out) == (503, b"")


def test_collected_bodies_are_bounded_and_streamed_ones_are_not(tmp_path):
    big = os.urandom(1 << 20)
    chunked = lambda h: (200, {}, (big[i:i + 65536] for i in range(0, len(big), 65536)))
    with peers.HttpServer({"/big": chunked}) as srv:
        rc, out = run_driver("--max-body", "1000", "GET", srv.url("/big"))
        assert (rc, out) == (1, b"error response body larger than 1000 bytes\n")

        dest = tmp_path / "big"
        rc, out = run_driver("--out", str(dest), "GET", srv.url("/big"))
    assert (rc, out) == (0, b"status 200 %d\n" % len(big))
    assert dest.read_bytes() == big

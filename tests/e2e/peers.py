"""Real peers for the black-box tests: mosquitto with a password file and ACLs, an HTTPS
server with a certificate from a throw-away CA, and the agent process itself. Everything
listens on 127.0.0.1 with free ports."""

import configparser
import contextlib
import csv
import http.server
import io
import os
import pwd
import re
import shutil
import shlex
import signal
import random
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("VALDRY_BUILD_DIR", ROOT / "build"))
VALDRY_BIN = BUILD_DIR / "valdry"
# What starts the build's programs: nothing for this machine's own, scripts/qemu-run for the
# ARM builds (VALDRY_LAUNCHER).
LAUNCHER = os.environ.get("VALDRY_LAUNCHER", "")
# The development key of builds with test hooks (made at configure time): it signs the update
# manifests the tests serve.
UPDATE_SIGNING_KEY = BUILD_DIR / "update-signing" / "update-signing.key"


def terminate(proc, timeout=10):
    """Asks `proc` to end (SIGTERM), kills it when it has not ended within `timeout` seconds,
    and returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def built_program(name):
    """Path of a test-only executable built under tests/e2e (http_driver, actions_driver)."""
    return BUILD_DIR / "tests" / "e2e" / name


def sign_manifest(data, key=UPDATE_SIGNING_KEY):
    """The detached signature of a manifest's exact bytes, as an update server serves it
    beside the manifest (version.json.sig): `openssl dgst -sha256 -sign KEY`, DER."""
    return subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key)], input=data,
                          capture_output=True, check=True).stdout


# Ports handed out by this process, never handed out twice.
_HANDED_OUT = set()


def free_port():
    """A port of loopback free now, below the kernel's range of ephemeral ports: a port the
    kernel picks is one that an outgoing connection can take before a slow server (RabbitMQ
    boots for seconds) binds it."""
    low = 20000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        high = 32768
    for _ in range(1000):
        port = random.randrange(low, max(high, low + 1000))
        if port in _HANDED_OUT:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _HANDED_OUT.add(port)
        return port
    raise RuntimeError("no free port below the ephemeral range")


class DroppingServer:
    """A TCP server on loopback that accepts connections and closes them at once, counting
    them: a broker node that drops whoever connects. Usable as a context manager."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", free_port()))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def smaps_rollup_kib(pid):
    """The memory totals of /proc/<pid>/smaps_rollup in KiB by field ("Rss", "Pss",
    "Private_Dirty", ...); empty when the process is gone."""
    fields = {}
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return fields


def memory_kib(pids):
    """(sum of RSS, sum of PSS) in KiB of the processes `pids` (those gone count nothing): RSS
    counts shared pages (program, libraries) once per process, PSS shares them out, so the PSS
    sum is what the processes really occupy together."""
    rss = pss = 0
    for pid in pids:
        fields = smaps_rollup_kib(pid)
        rss += fields.get("Rss", 0)
        pss += fields.get("Pss", 0)
    return rss, pss


def wait_until(predicate, timeout, what):
    """The first true value of predicate(), asked every 50 ms; TimeoutError(what) after timeout s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port}")


class Mosquitto:
    """A private mosquitto: allow_anonymous false, users from a password file, optional ACL
    text, persistence so that sessions and queued messages survive a restart."""

    def __init__(self, workdir, users=None, acl=None, port=None, tls=None):
        """`tls`, a (ca, cert, key) of make_pki, adds two listeners with that certificate:
        MQTT over TLS on tls_port and MQTT over WebSocket over TLS on wss_port."""
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.tls = tls
        self.tls_port = free_port() if tls else None
        self.wss_port = free_port() if tls else None
        self.users = dict(users or {})
        self.acl = acl
        self.proc = None
        self.log = self.dir / "mosquitto.log"

    def _write_config(self):
        pw = self.dir / "passwd"
        pw.write_text("")
        for name, password in self.users.items():
            subprocess.run(["mosquitto_passwd", "-b", str(pw), name, password], check=True)
        lines = [
            f"listener {self.port} 127.0.0.1",
            "allow_anonymous false",
            f"password_file {pw}",
            "persistence true",
            f"persistence_location {self.dir}/",
            "autosave_interval 1",
            f"log_dest file {self.log}",
            "log_type all",
            "max_queued_messages 100000",
            "max_inflight_messages 0",
        ]
        if os.geteuid() == 0:
            # Started as root, mosquitto drops to the "mosquitto" user, which cannot read
            # the test's private directory; stay root instead.
            lines.append("user root")
        if self.acl is not None:
            acl = self.dir / "acl"
            acl.write_text(self.acl)
            lines.append(f"acl_file {acl}")
        if self.tls:
            ca, cert, key = self.tls
            for port, protocol in ((self.tls_port, "mqtt"), (self.wss_port, "websockets")):
                lines += [f"listener {port} 127.0.0.1", f"protocol {protocol}",
                          f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"]
        (self.dir / "mosquitto.conf").write_text("\n".join(lines) + "\n")

    def add_user(self, name, password):
        self.users[name] = password

    def start(self):
        self._write_config()
        self.proc = subprocess.Popen(
            ["mosquitto", "-c", str(self.dir / "mosquitto.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        for port in (self.tls_port, self.wss_port):
            if port:
                wait_port(port)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # saves the persistence file
            self.proc.wait(timeout=10)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def reload(self):
        """Rewrites the password file and the ACLs and has the running broker read them again
        (SIGHUP; it applies them a moment later)."""
        self._write_config()
        self.proc.send_signal(signal.SIGHUP)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def listeners_of(broker, device_id):
    """The broker listener of each of the device's connections, from mosquitto's log: its
    port, from "New connection from 127.0.0.1:P on port L." before "New client connected from
    127.0.0.1:P as <id>"; "websockets" for a connection of the WebSocket listener, which logs
    no "New connection" line."""
    text = broker.log.read_text(errors="replace")
    ports = dict(re.findall(r"New connection from \S+:(\d+) on port (\d+)\.", text))
    sources = re.findall(r"New client connected from \S+:(\d+) as " + re.escape(device_id), text)
    return [int(ports[source]) if source in ports else "websockets" for source in sources]


def make_pki(workdir, names="IP:127.0.0.1,DNS:localhost"):
    """A CA and a server certificate for `names` (subjectAltName entries); returns (ca, cert,
    key)."""
    d = Path(workdir)
    d.mkdir(parents=True, exist_ok=True)
    ca_key, ca, key, csr, cert = (d / n for n in ("ca.key", "ca.pem", "server.key", "server.csr",
                                                  "server.pem"))
    if cert.exists():
        return ca, cert, key
    run = lambda *args: subprocess.run(args, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
        "-subj", "/CN=valdry test CA", "-keyout", str(ca_key), "-out", str(ca))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", str(key), "-out", str(csr))
    ext = d / "server.ext"
    ext.write_text(f"subjectAltName={names}\n")
    run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
        "-CAcreateserial", "-days", "3650", "-extfile", str(ext), "-out", str(cert))
    return ca, cert, key


class Tinyproxy:
    """A private tinyproxy, an HTTP proxy on loopback. `auth` (user, password) requires Basic
    authentication; `connect_ports` allows CONNECT to those ports only (403 for others)."""

    REQUEST = re.compile(r"Request \(file descriptor \d+\): (\S+) (\S+) HTTP/")

    def __init__(self, workdir, auth=None, connect_ports=()):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.auth = auth
        self.connect_ports = connect_ports
        self.log = self.dir / "tinyproxy.log"
        self.proc = None

    def url(self, auth=True):
        if auth and self.auth:
            return f"http://{self.auth[0]}:{self.auth[1]}@127.0.0.1:{self.port}"
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Allow 127.0.0.1", "Timeout 60",
                 "MaxClients 100", "LogLevel Connect"]
        if self.auth:
            lines.append(f"BasicAuth {self.auth[0]} {self.auth[1]}")
        lines += [f"ConnectPort {port}" for port in self.connect_ports]
        conf = self.dir / "tinyproxy.conf"
        conf.write_text("\n".join(lines) + "\n")
        # In the foreground it logs to its standard output.
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port)
        return self

    def requests(self):
        """(method, target) of every request the proxy was asked, in order: ("CONNECT",
        "127.0.0.1:8883"), ..."""
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return self.REQUEST.findall(text)

    def tunnels(self):
        """The host:port of every CONNECT the proxy was asked for."""
        return [target for method, target in self.requests() if method == "CONNECT"]

    def stop(self):
        terminate(self.proc)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class HttpServer:
    """A threaded HTTP(S) server whose answers come from `routes`: a dict from path (without
    the query) to a function(handler) -> (status, headers dict, body bytes). Every request is
    recorded in `requests` as (method, path with query, body bytes), and its headers (an
    email.message.Message) at the same index in `request_headers`."""

    def __init__(self, routes, tls=None):
        self.routes = routes
        self.requests = []
        self.request_headers = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                # A request target in absolute form ("https://host:port/path"), as HTTP/1.1
                # servers must take it (wine's WinHTTP sends it so inside a proxy's tunnel).
                self.path = re.sub(r"^https?://[^/?#]*", "", self.path) or "/"
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.request_headers.append(self.headers)
                server.requests.append((self.command, self.path, body))
                route = server.routes.get(self.path.split("?", 1)[0])
                if route is None:
                    status, headers, payload = 404, {}, b"not found"
                else:
                    self.request_body = body
                    status, headers, payload = route(self)
                if status is None:  # the route answered by itself
                    return
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if isinstance(payload, (bytes, bytearray)):
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                else:  # an iterable of chunks, sent without a length
                    self.send_header("Connection", "close")
                    self.end_headers()
                    for chunk in payload:
                        self.wfile.write(chunk)
                    self.close_connection = True

            do_GET = do_POST = _serve

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.scheme = "http"
        if tls is not None:
            _, cert, key = tls
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def url(self, path):
        return f"{self.scheme}://{self.host}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def make_pdf(text="valdry test page"):
    """A small valid one-page PDF document showing `text`."""
    stream = b"BT /F1 24 Tf 72 720 Td (" + text.encode() + b") Tj ET"
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


CUPS_PDF_PPD = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"

_JOBS_TEST = """{
  NAME "jobs"
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs all
  ATTR name requesting-user-name $user
  ATTR keyword requested-attributes job-id,job-name,job-state,copies,fit-to-page,document-format-supplied,job-printer-uri
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-name
  DISPLAY job-state
  DISPLAY copies
  DISPLAY fit-to-page
  DISPLAY document-format-supplied
  DISPLAY job-printer-uri
}
"""


# cups-pdf reads its configuration from this folder whatever the cupsd's ServerRoot: the
# file cups-pdf-<name>.conf for a queue whose device is cups-pdf:/<name>, else cups-pdf.conf.
CUPS_PDF_CONFIG_DIR = Path("/etc/cups")
CUPS_PDF_BACKEND = "/usr/lib/cups/backend/cups-pdf"
_CUPSD_DIR_PREFIX = "valdry-cups-"


def _cups_pdf_reads_queue_configs():
    """Whether the cups-pdf backend may read a queue's own configuration: not where AppArmor
    enforces Debian's profile for it, which lets it read cups-pdf.conf only (a container has
    no profiles of its own)."""
    if not os.access(CUPS_PDF_CONFIG_DIR, os.W_OK):
        return False
    try:
        profiles = Path("/sys/kernel/security/apparmor/profiles").read_text()
    except OSError:
        return True
    return not any(line.startswith(CUPS_PDF_BACKEND + " ") and "(enforce)" in line
                   for line in profiles.splitlines())


def _queue_config_out(config):
    """The output folder that a queue configuration of ours names, or None."""
    try:
        lines = config.read_text().splitlines()
    except OSError:
        return None
    return next((Path(line[4:]) for line in lines if line.startswith("Out ")), None)


def _remove_stale_queue_configs():
    """Removes the queue configurations of servers that went without removing theirs (a
    killed test run): each names an output folder inside its server's directory, which a
    running server keeps until its configurations are gone."""
    for config in CUPS_PDF_CONFIG_DIR.glob(f"cups-pdf-{_CUPSD_DIR_PREFIX}*.conf"):
        out = _queue_config_out(config)
        if out is not None and not out.parent.exists():
            config.unlink(missing_ok=True)


class Cupsd:
    """A private cupsd (run as root, in the foreground) listening on 127.0.0.1 and on a local
    socket (`socket`, as a system's cupsd listens on /run/cups/cups.sock) with its own
    configuration, spool and logs in a fresh directory; clients reach it through `env`
    (CUPS_SERVER, the TCP address). Printers are added with add_pdf_printer (the cups-pdf backend, which writes
    each job as a PDF named after the job's title and id) and inspected with jobs(); the PDFs
    of a job are found with pdf_outputs().

    A fresh cupsd numbers its jobs from 1, so every server's printers write into a folder of
    the server's own (`out_dir`, inside its directory): a queue configuration of cups-pdf in
    /etc/cups names it, and it goes with the server, configurations included. Where cups-pdf
    may not read such a configuration (AppArmor), and with `keep_outputs` (the development
    cloud keeps what a person printed), the printers write into ~/PDF of the submitting user
    through cups-pdf's own configuration; pdf_outputs then leaves out the files that were
    there when the server started, and stopping deletes the PDFs of the server's jobs (unless
    `keep_outputs`). Two such servers running at once may still see each other's files."""

    def __init__(self, keep_outputs=False):
        # cupsd's filters run as the lp user, so the tree must be reachable by others
        # (pytest's own temporary directories are private to root).
        self.dir = Path(tempfile.mkdtemp(prefix=_CUPSD_DIR_PREFIX))
        self.dir.chmod(0o755)
        self.port = free_port()
        self.proc = None
        self.env = {"CUPS_SERVER": f"127.0.0.1:{self.port}"}
        self.socket = self.dir / "cups.sock"
        self.printers = []
        self.keep_outputs = keep_outputs
        self.private_outputs = not keep_outputs and _cups_pdf_reads_queue_configs()
        self._queue_configs = []
        if self.private_outputs:
            self.out_dir = self.dir / "pdf"  # made by cups-pdf, for the submitting user
            self._found_before = {}
        else:
            self.out_dir = Path(pwd.getpwuid(os.getuid()).pw_dir) / "PDF"
            self._found_before = self._out_dir_files()
        self._out_dir_existed = self.out_dir.exists()

    def _write_config(self):
        d = self.dir
        for sub in ("spool/tmp", "cache", "state", "log"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        (d / "cupsd.conf").write_text("\n".join([
            f"Listen 127.0.0.1:{self.port}",
            f"Listen {self.socket}",
            "LogLevel debug",
            "WebInterface No",
            "Browsing Off",
            "DefaultAuthType None",
            "<Location />", "  Order allow,deny", "  Allow all", "</Location>",
            "<Policy default>", "  <Limit All>", "    Order deny,allow", "  </Limit>",
            "</Policy>",
        ]) + "\n")
        # Content before name: wine's print spooler names a job after its document, and a
        # PDF printed through wine arrives as PostScript named "….pdf", which CUPS's own types
        # would take for a PDF by that name (and print an empty page; docs/notes/wine.md).
        (d / "local.types").write_text("application/postscript priority(150) string(0,%!)\n")
        (d / "cups-files.conf").write_text("\n".join([
            f"ServerRoot {d}",
            f"RequestRoot {d}/spool",
            f"TempDir {d}/spool/tmp",
            f"CacheDir {d}/cache",
            f"StateDir {d}/state",
            f"AccessLog {d}/log/access_log",
            f"ErrorLog {d}/log/error_log",
            f"PageLog {d}/log/page_log",
            f"Printcap {d}/printcap",
            "SystemGroup root",
        ]) + "\n")

    def start(self):
        if self.private_outputs:
            _remove_stale_queue_configs()
        self._write_config()
        self.proc = subprocess.Popen(
            ["cupsd", "-f", "-c", str(self.dir / "cupsd.conf"), "-s",
             str(self.dir / "cups-files.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        return self

    def _run(self, *args):
        env = dict(os.environ, **self.env)
        return subprocess.run(args, env=env, check=True, capture_output=True, text=True)

    def _add_queue_config(self):
        """A cups-pdf configuration of a queue's own: the system's with `out_dir` as the output
        folder; returns the queue's device URI. Named after this server's directory and the
        queue's number, since printer names need not be ASCII."""
        queue = f"{self.dir.name}-{len(self.printers)}"
        system = CUPS_PDF_CONFIG_DIR / "cups-pdf.conf"
        lines = system.read_text().splitlines() if system.exists() else []
        kept = [line for line in lines
                if line.strip() and not line.startswith("#") and not line.startswith("Out ")]
        config = CUPS_PDF_CONFIG_DIR / f"cups-pdf-{queue}.conf"
        self._queue_configs.append(config)
        config.write_text("\n".join(kept + [f"Out {self.out_dir}"]) + "\n")
        return f"cups-pdf:/{queue}"

    def add_pdf_printer(self, name, default=False):
        device = self._add_queue_config() if self.private_outputs else "cups-pdf:/"
        self._run("lpadmin", "-p", name, "-E", "-v", device, "-P", CUPS_PDF_PPD)
        if default:
            self._run("lpadmin", "-d", name)
        self.printers.append(name)

    def jobs(self):
        """Every job of the server as a dict of its attributes (texts), oldest first."""
        test = self.dir / "jobs.test"
        test.write_text(_JOBS_TEST)
        # As the submitting user, who may see the private attributes (job-name).
        out = self._run("ipptool", "-c", "-d", f"user={pwd.getpwuid(os.getuid()).pw_name}",
                        f"ipp://127.0.0.1:{self.port}/", str(test)).stdout
        rows = list(csv.DictReader(io.StringIO(out)))
        return sorted(rows, key=lambda r: int(r["job-id"]))

    def wait_jobs(self, count, state="completed", timeout=30.0):
        """Waits until `count` jobs exist and all are in `state`; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            jobs = self.jobs()
            if len(jobs) >= count and all(j["job-state"] == state for j in jobs):
                return jobs
            if time.monotonic() > deadline:
                raise TimeoutError(f"jobs not {state}: {jobs}\n" + self.log_tail())
            time.sleep(0.1)

    def log_tail(self, lines=40):
        log = self.dir / "log" / "error_log"
        if not log.exists():
            return ""
        return "\n".join(log.read_text(errors="replace").splitlines()[-lines:])

    def _out_dir_files(self):
        """Name -> modification time of the files in `out_dir`."""
        if not self.out_dir.is_dir():
            return {}
        found = {}
        for path in self.out_dir.iterdir():
            with contextlib.suppress(OSError):
                found[path.name] = path.stat().st_mtime_ns
        return found

    def pdf_outputs(self, job):
        """The files that cups-pdf wrote for `job` (a dict from jobs()). It names each after the
        job's title and id, "<title>-job_<id>.pdf", where the title may be cut and, for a job
        from wine, is not the job's name. A file that a shared ~/PDF held when the server
        started, unchanged since, is an earlier server's."""
        suffix = f"-job_{job['job-id']}.pdf"
        return [self.out_dir / name for name, written in self._out_dir_files().items()
                if name.endswith(suffix) and self._found_before.get(name) != written]

    def _remove_outputs(self, timeout=15.0):
        """Lets unfinished jobs end (none then writes after the server is gone), then deletes
        every PDF that cups-pdf wrote for this server's jobs, so that no test leaves files
        behind."""
        deadline = time.monotonic() + timeout
        try:
            jobs = self.jobs()
            while (any(j["job-state"] in ("pending", "held", "processing") for j in jobs)
                   and time.monotonic() < deadline):
                time.sleep(0.1)
                jobs = self.jobs()
        except (subprocess.CalledProcessError, OSError):
            return
        for job in jobs:
            for path in self.pdf_outputs(job):
                path.unlink(missing_ok=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            if not self.keep_outputs:
                self._remove_outputs()
            terminate(self.proc)
        self.proc = None
        for config in self._queue_configs:  # before the directory its Out names
            config.unlink(missing_ok=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        if not self.private_outputs and not self._out_dir_existed and not self.keep_outputs:
            try:  # only when the tests took every output away
                self.out_dir.rmdir()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class SilentServer:
    """Accepts TCP connections on 127.0.0.1 and never sends a byte: a peer that hangs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        self.sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.conns.append(conn)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.thread.join()
        for c in self.conns:
            c.close()
        self.sock.close()


# The proxy settings the agent reads; a test sets them itself, never inherits them.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


class Agent:
    """The agent process with its standard output and error collected line by line."""

    def __init__(self, env, binary=VALDRY_BIN, cwd=None, args=()):
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("VALDRY_") and k.lower() not in PROXY_VARIABLES}
        full_env.pop("DISPLAY", None)
        full_env.pop("WAYLAND_DISPLAY", None)
        full_env.update(env)
        launcher = [LAUNCHER] if LAUNCHER else []
        self.proc = subprocess.Popen([*launcher, str(binary), *args], env=full_env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []  # (stream, text) in arrival order
        self._cv = threading.Condition()
        for stream, pipe in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr)):
            threading.Thread(target=self._pump, args=(stream, pipe), daemon=True).start()

    def _pump(self, stream, pipe):
        for raw in pipe:
            with self._cv:
                self.lines.append((stream, raw.decode("utf-8", "replace").rstrip("\n")))
                self._cv.notify_all()

    def output(self, stream="stdout"):
        with self._cv:
            return [t for s, t in self.lines if s == stream]

    def wait_for(self, pattern, timeout=30.0, stream="stdout", start=0):
        """Waits for a line matching the regular expression `pattern`, looking at lines from
        index `start` of that stream on; returns (index, line)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                lines = [t for s, t in self.lines if s == stream]
                for i in range(start, len(lines)):
                    if rx.search(lines[i]):
                        return i, lines[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no line matching {pattern!r}; got:\n" + "\n".join(lines))
                self._cv.wait(left)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=10):
        return terminate(self.proc, timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def unit_command(unit):
    """The command line and the environment that a systemd unit file's ExecStart runs."""
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read_string(Path(unit).read_text())
    service = parser["Service"]
    env = dict(item.split("=", 1) for item in shlex.split(service.get("Environment", "")))
    return shlex.split(service["ExecStart"]), env


def have(program):
    return shutil.which(program) is not None

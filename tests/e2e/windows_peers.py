"""The Windows program (build-windows/valdry.exe) under wine64 for the black-box tests: where it
is, how it is started, and how it meets the peers of peers.py and cloud.py.

Under wine the HTTPS peers are reached as https://localhost:PORT: wine matches the server
certificate's DNS names only (real Windows matches its IP entries too). What else differs
under wine: docs/notes/wine.md."""

import os
import subprocess
import uuid
from pathlib import Path

import peers

ROOT = Path(__file__).resolve().parents[2]
WINDOWS_BUILD = Path(os.environ.get("VALDRY_WINDOWS_BUILD_DIR", ROOT / "build-windows"))
EXE = WINDOWS_BUILD / "valdry.exe"
WINE_RUN = ROOT / "scripts" / "wine-run"
START_TIMEOUT = 90.0  # the first start in a new wine prefix prepares the prefix


def windows_path(path):
    """The path as the program sees it under wine (drive Z: is the Linux root)."""
    return "Z:" + str(path).replace("/", "\\")


def wine_run(*args, prefix, display=False, env=None, **kwargs):
    """scripts/wine-run with `args` in the wine prefix `prefix`, with `env` added to this
    process's environment; with `display`, on the X display of this process's DISPLAY."""
    return subprocess.run([str(WINE_RUN), *(["--display"] if display else []), *map(str, args)],
                          env={**os.environ, **(env or {}), "WINEPREFIX": str(prefix)}, **kwargs)


def make_prefix(prefix):
    """A new wine prefix at `prefix` (about 15 s), with no display."""
    wine_run("wineboot", "--init", prefix=prefix, check=True, timeout=300,
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return prefix


class WindowsAgent(peers.Agent):
    """The agent under wine: its standard output ends lines with CR LF, as Windows programs do."""

    def _pump(self, stream, pipe):
        for raw in pipe:
            with self._cv:
                self.lines.append((stream, raw.decode("utf-8", "replace").rstrip("\r\n")))
                self._cv.notify_all()


def local_host(server):
    return f"localhost:{server.port}"


def windows_env(cloud, data=None, **extra):
    env = {
        "VALDRY_INSTANCE_ID": f"test.{uuid.uuid4()}",
        "VALDRY_UPDATE_HOST": "localhost:9",
        "VALDRY_HEADLESS": "1",
        "VALDRY_BROKER_HOST": "127.0.0.1",
        "VALDRY_BROKER_PORT": str(cloud.broker.port),
        "VALDRY_INIT_HOST": local_host(cloud.server),
        "VALDRY_CA_FILE": windows_path(cloud.pki[0]),
    }
    if data is not None:
        env["XDG_DATA_HOME"] = windows_path(data)
    env.update(extra)
    return env


def peerless_env(tmp_path):
    """Every peer at a closed port: enough for what happens at start and at the end (a test
    points the peers it needs elsewhere)."""
    closed = peers.free_port()
    return {
        "VALDRY_HEADLESS": "1",
        "VALDRY_INSTANCE_ID": f"test.{uuid.uuid4()}",
        "XDG_DATA_HOME": windows_path(tmp_path / "data"),
        "VALDRY_BROKER_HOST": "127.0.0.1",
        "VALDRY_BROKER_PORT": str(closed),
        "VALDRY_INIT_HOST": f"localhost:{closed}",
        "VALDRY_UPDATE_HOST": f"localhost:{closed}",
    }

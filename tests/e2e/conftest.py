import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import peers  # noqa: E402


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """(ca, cert, key) paths of a throw-away CA and a server certificate for 127.0.0.1."""
    return peers.make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def broker(tmp_path):
    """A running private mosquitto with the user "device" / "secret"."""
    with peers.Mosquitto(tmp_path / "broker", users={"device": "secret"}) as b:
        yield b

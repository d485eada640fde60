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


@pytest.fixture
def cloud(tmp_path, pki):
    """The device-link stand-in: broker, device-initialisation endpoint (see cloud.py)."""
    from cloud import Cloud
    with Cloud(tmp_path / "cloud", pki) as c:
        yield c


@pytest.fixture
def agents():
    """Starts agents with the given environment; kills whatever is left at the end."""
    started = []

    def start(env, **kwargs):
        agent = peers.Agent(env, **kwargs)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.kill()

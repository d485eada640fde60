"""What the fleet benchmarks share: an agent's data home with stored credentials, and the
environment of an agent that talks to nothing but its broker."""

import json
import os


def agent_env(home, device_id, credentials, **broker):
    """Stores `credentials` ({"username", "password"}) as the agent's own under `home` and
    returns its environment: headless, an instance of its own, the broker settings `broker`
    (VALDRY_BROKER_URL, or VALDRY_BROKER_HOST and VALDRY_BROKER_PORT), and device-initialisation
    and update hosts that answer nothing."""
    stored = home / "data" / "orvi" / "valdry" / "orvi_mqtt.json"
    stored.parent.mkdir(parents=True)
    stored.write_text(json.dumps({"id": device_id, **credentials}))
    stored.chmod(0o600)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VALDRY_")}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({"XDG_DATA_HOME": str(home / "data"),
                "VALDRY_INSTANCE_ID": f"bench.{device_id}",
                "VALDRY_HEADLESS": "1",
                "VALDRY_INIT_HOST": "127.0.0.1:9",
                "VALDRY_UPDATE_HOST": "127.0.0.1:9",
                **broker})
    return env

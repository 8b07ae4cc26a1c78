"""A short session with the engine, driven the way the desktop app drives it: commands as JSON
lines on its standard input, events read back from its standard output.

It runs on the machine's default audio device, or on a private JACK dummy server when the
machine has no sound device and no JACK server of its own."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))

from harness import Engine, JackServer  # noqa: E402


def has_sound_device():
    if subprocess.run(["jack_lsp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        return True
    try:
        with open("/proc/asound/cards", encoding="utf-8") as cards:
            return "no soundcards" not in cards.read()
    except OSError:
        return False


def show(event):
    shown = {k: v for k, v in event.items() if not k.startswith("_")}
    print("  <- " + json.dumps(shown))


def main():
    server = None
    env = dict(os.environ)
    if not has_sound_device():
        server = JackServer()
        env = server.env()
        print("No sound device here: using a private JACK dummy server (%s)." % server.name)

    engine = Engine(env)
    try:
        print("-> input-devices")
        show(engine.request({"action": "input-devices", "requestId": "devices"}, types=["input-devices"]))
        print("-> quit")
        status = engine.quit()
        print("Engine exited with status %d." % status)
        return status
    finally:
        engine.kill()
        if server:
            server.stop()


if __name__ == "__main__":
    sys.exit(main())

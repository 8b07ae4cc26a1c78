"""Session restart stress: the engine plays a long track while the front-end stops and starts
an input session on a JACK instrument client as fast as the engine answers, on a private JACK
dummy server, optionally with busy processes beside it. After every answer the script checks
that the engine still has its JACK client with output ports (a failed start must leave the
previous device open), and it samples the engine's memory (RSS) from /proc.

Usage: /usr/bin/python3 scripts/restart_stress.py [cycles] [busy processes]   (200 and 2)
The engine is $QUORVIN_HOST, or QuorvinAudioHost in $QUORVIN_BUILD_DIR (default: build).
Exit status 0 when every cycle ended with a device open and a later start worked."""

import collections
import multiprocessing
import os
import sys
import tempfile
import time

from quorvin_e2e.harness import Engine, Instrument, JackServer
from quorvin_e2e.media import HttpServer, tone_track, write_wav

ENGINE_CLIENT = "QuorvinAudioHost"


def busy():
    while True:
        pass


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def engine_ports(probe):
    return probe.get_ports(ENGINE_CLIENT + ":", is_output=True, is_audio=True)


def answer(engine, command, timeout=30.0):
    return engine.request(command, types=["input-started", "input-stopped", "request-error"], timeout=timeout)


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    busy_count = int(sys.argv[2]) if len(sys.argv) > 2 else 2

    burners = [multiprocessing.Process(target=busy, daemon=True) for _ in range(busy_count)]
    server = JackServer()
    http = HttpServer()
    instrument = probe = engine = None
    failures = collections.Counter()
    lost_device = []
    rss = []
    try:
        with tempfile.TemporaryDirectory() as media:
            track = os.path.join(media, "track.wav")
            write_wav(track, *tone_track(seconds=120.0))
            http.serve_file("/track.wav", track)
            instrument = Instrument(server, "instrument")
            probe = server.client("stress-probe")
            engine = Engine(server.env(), history=False)
            engine.load("t", http.url("/track.wav"), timeout=60)
            engine.play()
            for burner in burners:
                burner.start()

            active = None
            started = time.monotonic()
            for cycle in range(cycles):
                if active:
                    reply = answer(engine, {"action": "input-stop", "requestId": "x", "sessionId": active})
                    if reply["type"] != "input-stopped":
                        failures["input-stop: " + reply.get("message", "")] += 1
                    active = None
                session = "s%d" % cycle
                reply = answer(engine, {"action": "input-start", "requestId": "g", "sessionId": session,
                                        "options": {"deviceId": "JACK::instrument", "tonePreset": "direct"}})
                if reply["type"] == "input-started":
                    active = session
                else:
                    failures["input-start: " + reply.get("message", "")] += 1
                if not engine_ports(probe):
                    lost_device.append(cycle)
                    print("cycle %d: the engine has no device open after %s" % (cycle, reply), flush=True)
                rss.append(rss_kib(engine.process.pid))

            elapsed = time.monotonic() - started
            status = engine.quit()
    finally:
        for burner in burners:
            if burner.is_alive():
                burner.terminate()
        if engine:
            engine.kill()
        if probe:
            probe.close()
        if instrument:
            instrument.close()
        http.stop()
        server.stop()

    print("cycles %d in %.1f s, %d busy processes" % (cycles, elapsed, busy_count))
    for what, count in failures.items():
        print("failed %dx  %s" % (count, what))
    print("cycles that ended with no device: %s" % (lost_device or "none"))
    if len(rss) >= 20:
        tail = rss[len(rss) // 4:]
        per_cycle = (tail[-1] - tail[0]) / max(1, len(tail) - 1)
        print("RSS KiB: first %d  after warm-up %d  last %d  growth %.1f KiB per restart after warm-up"
              % (rss[0], tail[0], rss[-1], per_cycle))
    print("stderr: %r" % engine.stderr_lines[:5])
    ok = not lost_device and status == 0 and not engine.stderr_lines and active is not None
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

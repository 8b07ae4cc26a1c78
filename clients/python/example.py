"""A practice session in a dozen lines: a backing track at 3/4 speed, the guitar monitored
through an amp, and the expected notes scored as they are played.

    /usr/bin/python3 clients/python/example.py TRACK_URL [INPUT_DEVICE_ID]"""

import sys
import time

from quorvin_audio_host import AudioHost

host = AudioHost.start()
print("inputs:", [device["id"] for device in host.input_devices()["devices"]])
print("track: %.1f s" % host.load("backing", sys.argv[1])["duration"])
host.set_rate(0.75)
host.play()
host.input_start("practice", deviceId=sys.argv[2] if len(sys.argv) > 2 else "", tonePreset="guitar-clean")
host.input_configure("practice", chordJobs=[{"key": "A", "notes": [{"s": 1, "f": 0}]}])
host.on("input-analysis", lambda e: print(e["pitch"].get("note", "-"), ["%s hit" % c["key"] for c in e["chords"] if c["isHit"]]))
host.on("input-onset", lambda e: print("attack", "(no track)" if e["trackTime"] is None else "at %.3f s" % e["trackTime"]))
time.sleep(5)
host.input_stop("practice")
sys.exit(host.quit())

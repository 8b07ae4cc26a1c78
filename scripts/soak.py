"""Soak run: the engine plays backing tracks under a stream of random transport commands and
track loads while an input session analyses a changing instrument signal against changing
chord jobs, all on a private JACK dummy server. Every event is checked as it arrives, and the
engine's memory (RSS), threads and open file descriptors are sampled from /proc; at the end the
script prints what it saw and fails when the figures grew or the event stream went wrong.

Usage: /usr/bin/python3 scripts/soak.py [minutes]   (30 by default)
The engine is $QUORVIN_HOST, or QuorvinAudioHost in $QUORVIN_BUILD_DIR (default: build)."""

import collections
import os
import queue
import random
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

from quorvin_e2e.harness import Engine, Instrument, JackServer
from quorvin_e2e.media import GUITAR_OPEN, HttpServer, make_tracks, midi_to_hz, pluck

PRESETS = ["off", "direct", "guitar-clean", "guitar-crunch", "guitar-lead"]
SAMPLE_PERIOD = 10.0  # seconds between /proc samples
RATE = 48000

# What "flat" allows after the warm-up: RSS may not rise by more than this between the first and
# the last third of the run, and the typical thread and descriptor counts may not move.
RSS_GROWTH_LIMIT_MB = 8.0
COUNT_DRIFT_LIMIT = 1


class EventChecker:
    """The only reader of the engine's events: checks each one as it comes, counts them, and
    hands every answer to a command (anything but "state", "ended", "progress" and
    "input-analysis") to the command loop. Members, their order and ranges are the protocol schemas' business (an event
    that breaks them is kept among the engine's malformed lines); this checks how events follow
    each other."""

    def __init__(self, engine):
        self.engine = engine
        self.answers = queue.Queue()
        self.counts = collections.Counter()
        self.problems = []
        self.playback_session = ""
        self.last_analysis_id = {}
        self.last_progress = {}
        self.longest_state_gap = 0.0
        self._last_state = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def problem(self, text):
        if len(self.problems) < 20:
            self.problems.append(text)
        self.counts["problems"] += 1

    def _run(self):
        while not self._stop.is_set():
            try:
                event = self.engine.events.get(timeout=0.2)
            except queue.Empty:
                continue
            self.counts[event["type"]] += 1
            kind = event["type"]
            if kind in ("state", "ended"):
                self._check_status(event)
            elif kind == "input-analysis":
                self._check_analysis(event)
            elif kind == "progress":
                self._check_progress(event)
            else:
                if kind == "loaded":
                    self.playback_session = event["sessionId"]
                self.answers.put(event)

    def _check_status(self, event):
        if event["sessionId"] != self.playback_session:
            self.problem("status of session %r while %r is loaded" % (event["sessionId"], self.playback_session))
        if not 0 <= event["currentTime"] <= event["duration"] + 0.05:
            self.problem("position %r outside 0..%r" % (event["currentTime"], event["duration"]))
        if event["type"] == "state" and self._last_state is not None:
            self.longest_state_gap = max(self.longest_state_gap, event.received - self._last_state)
        self._last_state = event.received

    def _check_analysis(self, event):
        session = event["sessionId"]
        if event["id"] <= self.last_analysis_id.get(session, 0):
            self.problem("analysis id %r after %r in %r" % (event["id"], self.last_analysis_id[session], session))
        self.last_analysis_id[session] = event["id"]
        if event["timing"]["sampleRate"] != RATE:
            self.problem("analysis at %r Hz" % event["timing"]["sampleRate"])

    def _check_progress(self, event):
        session = event["sessionId"]
        if event["loadedBytes"] <= self.last_progress.get(session, 0):
            self.problem("progress %r after %r in %r" % (event["loadedBytes"], self.last_progress[session], session))
        self.last_progress[session] = event["loadedBytes"]

    def status_pause(self):
        """A load swaps the track under the status ticker, which is silent while no track is
        installed: the gap around a load is not the ticker's."""
        self._last_state = None

    def answer(self, types, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RuntimeError("no %s answer within %.0f s" % (types, timeout))
            try:
                event = self.answers.get(timeout=remaining)
            except queue.Empty:
                continue
            if event["type"] in types:
                return event
            self.problem("unexpected answer %r" % event)

    def stop(self):
        self._stop.set()
        self._thread.join()


class ProcessSampler:
    """Samples RSS, thread count and open file descriptors of one process from /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (seconds since start, RSS in MiB, threads, descriptors, CPU seconds)
        self.started = time.monotonic()
        self.ticks = os.sysconf("SC_CLK_TCK")

    def sample(self):
        status = {}
        with open("/proc/%d/status" % self.pid, encoding="ascii") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        with open("/proc/%d/stat" % self.pid, encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / self.ticks
        descriptors = len(os.listdir("/proc/%d/fd" % self.pid))
        self.samples.append((time.monotonic() - self.started, int(status["VmRSS"][0]) / 1024.0,
                             int(status["Threads"][0]), descriptors, cpu))


class Guitar:
    """The player: an instrument client whose signal changes every few seconds between single
    notes, chords and silence."""

    def __init__(self, server, rng):
        self.rng = rng
        self.instrument = Instrument(server, "instrument")
        self.changes = 0

    def change(self):
        choice = self.rng.random()
        if choice < 0.15:
            self.instrument.silence()
            return
        strings = [self.rng.randrange(6)] if choice < 0.6 else self.rng.sample(range(6), 3)
        signal = sum(pluck(midi_to_hz(GUITAR_OPEN[s] + self.rng.randrange(13)), seconds=2.0, rate=RATE,
                           amplitude=0.4, seed=self.rng.randrange(1000)) for s in strings)
        self.instrument.play(np.clip(signal, -1, 1), loop=True)
        self.changes += 1

    def close(self):
        self.instrument.close()


def random_chord_jobs(rng):
    jobs = []
    for j in range(rng.randrange(0, 4)):
        strings = rng.sample(range(6), rng.randrange(1, 5))
        jobs.append({"key": "job %d" % j, "notes": [{"s": s, "f": rng.randrange(13)} for s in strings]})
    return jobs


def soak(minutes):
    rng = random.Random(20240611)
    server = JackServer(rate=RATE)
    http = HttpServer()
    media_dir = tempfile.TemporaryDirectory(prefix="quorvin-soak-media-")
    engine_tmp = tempfile.TemporaryDirectory(prefix="quorvin-soak-tmp-")
    tracks, _, _ = make_tracks(media_dir.name, seconds=20.0)
    urls = [http.serve_file("/track." + fmt, path) for fmt, path in tracks.items()]
    guitar = Guitar(server, rng)
    env = server.env()
    env["TMPDIR"] = engine_tmp.name
    engine = Engine(env, history=False)
    checker = EventChecker(engine)
    sampler = ProcessSampler(engine.process.pid)
    commands = collections.Counter()
    slowest_answer = 0.0
    sessions = 0

    def ask(command, types, timeout=30.0):
        nonlocal slowest_answer
        sent = time.monotonic()
        engine.send(command)
        commands[command["action"]] += 1
        answer = checker.answer(types, timeout)
        slowest_answer = max(slowest_answer, time.monotonic() - sent)
        return answer

    def start_session():
        nonlocal sessions
        sessions += 1
        started = ask({"action": "input-start", "requestId": "s%d" % sessions, "sessionId": "g%d" % sessions,
                       "options": {"deviceId": "JACK::instrument", "tonePreset": rng.choice(PRESETS),
                                   "monitorLevel": rng.randrange(101)}}, ["input-started", "request-error"])
        if started["type"] != "input-started":
            checker.problem("session did not start: %r" % started)

    def load():
        checker.status_pause()
        loaded = ask({"action": "load", "sessionId": "p%d" % commands["load"], "url": rng.choice(urls)},
                     ["loaded", "error"])
        if loaded["type"] != "loaded":
            checker.problem("load failed: %r" % loaded)
        return loaded.get("duration", 0.0)

    try:
        duration = load()
        ask({"action": "play"}, ["play"])
        start_session()
        end = time.monotonic() + minutes * 60
        next_sample = next_guitar = time.monotonic()
        next_load = time.monotonic() + rng.uniform(20, 60)
        next_session = time.monotonic() + rng.uniform(120, 240)

        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_sample:
                sampler.sample()
                next_sample += SAMPLE_PERIOD
            if now >= next_guitar:
                guitar.change()
                next_guitar = now + rng.uniform(1.0, 4.0)
            if now >= next_load:
                duration = load()
                ask({"action": "play"}, ["play"])
                next_load = now + rng.uniform(20, 60)
            if now >= next_session:
                ask({"action": "input-stop", "requestId": "x", "sessionId": "g%d" % sessions}, ["input-stopped"])
                start_session()
                next_session = now + rng.uniform(120, 240)

            action = rng.random()
            if action < 0.25:
                ask({"action": "seek", "value": rng.uniform(0, duration)}, ["seeked"])
            elif action < 0.4:
                ask({"action": "rate", "value": rng.uniform(0.25, 2.0)}, ["ratechange"])
            elif action < 0.55:
                ask({"action": "volume", "value": rng.uniform(0, 1)}, ["volumechange"])
            elif action < 0.65:
                ask({"action": rng.choice(["play", "pause"])}, ["play", "pause"])
            else:
                engine.send({"action": "input-configure", "sessionId": "g%d" % sessions,
                             "options": {"chordJobs": random_chord_jobs(rng), "tonePreset": rng.choice(PRESETS),
                                         "pitchContext": {"instrument": "guitar", "capo": rng.randrange(3)}}})
                commands["input-configure"] += 1
            time.sleep(rng.uniform(0.2, 1.2))

        sampler.sample()
        leftovers = os.listdir(engine_tmp.name)
        status = engine.quit(timeout=30)
    finally:
        engine.kill()
        checker.stop()
        guitar.close()
        http.stop()
        server.stop()
        media_dir.cleanup()
        engine_tmp.cleanup()

    return report(minutes, sampler.samples, checker, engine, commands, slowest_answer, guitar.changes,
                  status, leftovers)


def report(minutes, samples, checker, engine, commands, slowest_answer, signal_changes, status, leftovers):
    # The first tenth of the run (at least a minute) warms caches and pools up.
    warm = max(60.0, minutes * 6.0)
    steady = [s for s in samples if s[0] >= warm] or samples
    third = max(1, len(steady) // 3)
    first, last = steady[:third], steady[-third:]

    def column(rows, i):
        return [r[i] for r in rows]

    rss_growth = max(column(last, 1)) - max(column(first, 1))
    slope = np.polyfit(column(steady, 0), column(steady, 1), 1)[0] * 3600 if len(steady) > 1 else 0.0
    thread_drift = statistics.median(column(last, 2)) - statistics.median(column(first, 2))
    fd_drift = statistics.median(column(last, 3)) - statistics.median(column(first, 3))
    cpu_share = (samples[-1][4] - samples[0][4]) / max(1e-9, samples[-1][0] - samples[0][0]) * 100

    print("Soak run of %.1f minutes, %d samples every %.0f s (flatness judged after %.0f s)"
          % (minutes, len(samples), SAMPLE_PERIOD, warm))
    print("  RSS (MiB)       start %.1f  min %.1f  max %.1f  end %.1f  growth first->last third %+.2f  slope %+.2f MiB/h"
          % (samples[0][1], min(column(steady, 1)), max(column(steady, 1)), samples[-1][1], rss_growth, slope))
    for name, i, drift in (("threads", 2, thread_drift), ("descriptors", 3, fd_drift)):
        values = column(steady, i)
        print("  %-15s start %d  min %d  max %d  end %d  median drift %+g"
              % (name, samples[0][i], min(values), max(values), samples[-1][i], drift))
    print("  engine CPU      %.1f %% of one core" % cpu_share)
    print("  timeline        " + "; ".join("%.0f s: %.1f MiB %d thr %d fd" % row[:4]
                                          for row in samples[::max(1, len(samples) // 10)]))
    print("  commands        %d (%s)" % (sum(commands.values()),
                                         ", ".join("%s %d" % kv for kv in sorted(commands.items()))))
    print("  events          %d (%s)" % (sum(v for k, v in checker.counts.items() if k != "problems"),
                                         ", ".join("%s %d" % kv for kv in sorted(checker.counts.items()))))
    print("  signal changes  %d; slowest answer %.3f s; longest gap between state events %.3f s"
          % (signal_changes, slowest_answer, checker.longest_state_gap))
    print("  malformed lines %d; stderr lines %d; exit status %r; files left in TMPDIR %d"
          % (len(engine.malformed), len(engine.stderr_lines), status, len(leftovers)))

    failures = []
    if rss_growth > RSS_GROWTH_LIMIT_MB:
        failures.append("RSS grew by %.1f MiB" % rss_growth)
    if abs(thread_drift) > COUNT_DRIFT_LIMIT:
        failures.append("thread count moved by %+g" % thread_drift)
    if abs(fd_drift) > COUNT_DRIFT_LIMIT:
        failures.append("descriptor count moved by %+g" % fd_drift)
    if engine.malformed:
        failures.append("malformed lines, first: %r" % (engine.malformed[0],))
    if checker.problems:
        failures.append("%d event problems, first: %s" % (checker.counts["problems"], "; ".join(checker.problems[:5])))
    if engine.stderr_lines:
        failures.append("standard error: %r" % engine.stderr_lines[:3])
    if status != 0:
        failures.append("exit status %r" % status)
    if len(leftovers) != 1:
        failures.append("%d files in TMPDIR instead of the current track's" % len(leftovers))
    print("FAILED: " + "; ".join(failures) if failures else "PASSED: memory, threads and descriptors flat; events well-formed")
    return 1 if failures else 0


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    return soak(minutes)


if __name__ == "__main__":
    sys.exit(main())

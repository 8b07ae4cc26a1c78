"""Real encoded test tracks (made here, never downloaded), a real HTTP server on 127.0.0.1 that
serves them with the failures a network can produce, and the test signals and their measures."""

import http.server
import io
import os
import socket
import struct
import subprocess
import threading
import time
import wave

import numpy as np


def tone_track(seconds=2.0, rate=44100, frequency=440.0, amplitude=0.5):
    """A stereo test track: a steady tone with a short click every half second, so that both
    pitch and timing can be measured in what the engine plays."""
    t = np.arange(int(seconds * rate)) / rate
    mono = amplitude * np.sin(2 * np.pi * frequency * t)
    for click in np.arange(0.25, seconds, 0.5):
        i = int(click * rate)
        mono[i:i + 16] = 0.9
    return np.stack([mono, mono]).astype(np.float32), rate


def write_wav(path, samples, rate):
    """Writes channels x frames `samples` as 16-bit PCM to a path or a binary file."""
    data = np.clip(samples.T, -1, 1)
    pcm = (data * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(samples.shape[0])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def wav_bytes(samples, rate):
    """The WAV file `write_wav` would write, as bytes."""
    buffer = io.BytesIO()
    write_wav(buffer, samples, rate)
    return buffer.getvalue()


def encode(wav_path, fmt):
    """Encodes a WAV file as FLAC, Ogg Vorbis or MP3 with the system's encoders."""
    base = os.path.splitext(wav_path)[0]
    out = base + "." + fmt
    if fmt == "mp3":
        subprocess.run(["lame", "--quiet", "-b", "192", wav_path, out], check=True)
    else:
        subprocess.run(["sox", wav_path, out], check=True)
    return out


def make_tracks(directory, seconds=2.0, rate=44100, frequency=440.0):
    samples, rate = tone_track(seconds, rate, frequency)
    wav = os.path.join(directory, "track.wav")
    write_wav(wav, samples, rate)
    tracks = {"wav": wav}
    for fmt in ("flac", "ogg", "mp3"):
        tracks[fmt] = encode(wav, fmt)
    return tracks, samples, rate


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "QuorvinTest/1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        routes = self.server.routes
        path = self.path.split("?")[0]
        route = routes.get(path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not found")
            return
        route(self)


class HttpServer:
    """Serves routes on 127.0.0.1 at a free port. A route is a callable taking the request
    handler; `body_route`, `truncated_route`, `redirect_route` and the other `*_route`
    functions below build the usual ones and the failures."""

    def __init__(self, routes=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.routes = dict(routes or {})
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def add(self, path, route):
        self.httpd.routes[path] = route
        return self.url(path)

    def serve_file(self, path, file_path):
        with open(file_path, "rb") as f:
            body = f.read()
        return self.add(path, body_route(body))

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def refused_port():
    """A local port that nothing listens on."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def body_route(body, status=200, content_length=None):
    def route(handler):
        handler.send_response(status)
        handler.send_header("Content-Length", str(len(body) if content_length is None else content_length))
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()
        if content_length is not None and content_length > len(body):
            handler.close_connection = True
    return route


def truncated_route(body, cut):
    """Announces the whole body but drops the connection after `cut` bytes."""
    def route(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body[:cut])
        handler.wfile.flush()
        handler.close_connection = True
        handler.connection.shutdown(2)
    return route


def chunked_truncated_route(body, cut):
    """Sends the body in chunks (no length announced) and drops the connection inside a chunk
    after `cut` bytes, before the terminating chunk. The first chunk comes alone, so that the
    client is reading the body when the connection drops."""
    def route(handler):
        handler.protocol_version = "HTTP/1.1"
        handler.send_response(200)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        chunk = 4096
        for start in range(0, cut, chunk):
            whole = body[start:start + chunk]
            if start + len(whole) <= cut:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(whole), whole))
            else:
                handler.wfile.write(b"%x\r\n%s" % (len(whole), whole[:cut - start]))
            if start == 0:
                handler.wfile.flush()
                time.sleep(0.2)
        handler.wfile.flush()
        handler.close_connection = True
        handler.connection.shutdown(2)
    return route


def reset_route(body, cut):
    """Announces the whole body and resets the connection (TCP RST) after `cut` bytes, the first
    4096 of which come alone."""
    def route(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body[:4096])
        handler.wfile.flush()
        time.sleep(0.2)
        handler.wfile.write(body[4096:cut])
        handler.wfile.flush()
        handler.close_connection = True
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.connection.close()
    return route


def stalled_route(body, cut, release):
    """Sends the headers and the first `cut` bytes of the body, or nothing at all when `cut` is
    None, and then nothing more until `release` is set, with the connection left open."""
    def route(handler):
        if cut is not None:
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body[:cut])
            handler.wfile.flush()
        release.wait()
        handler.close_connection = True
    return route


def paced_route(body, bytes_per_second, chunked=False, cut=None, pause=None, timings=None):
    """Sends `body` at about `bytes_per_second` in 16 KiB pieces, its length announced or, with
    `chunked`, in chunks without one. `cut` drops the connection after that many bytes; `pause`
    (bytes, seconds) sends nothing for that long once that many bytes (a multiple of 16 KiB) are
    out. `timings` gets the monotonic times of the first body bytes and of the pause."""
    timings = {} if timings is None else timings
    piece = 16384

    def route(handler):
        handler.protocol_version = "HTTP/1.1"
        handler.send_response(200)
        if chunked:
            handler.send_header("Transfer-Encoding", "chunked")
        else:
            handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        end = len(body) if cut is None else cut
        sent, paused = 0, 0.0
        started = time.monotonic()
        while sent < end:
            if pause is not None and sent == pause[0]:
                timings["pause_start"] = time.monotonic()
                time.sleep(pause[1])
                timings["pause_end"] = time.monotonic()
                paused += pause[1]
            data = body[sent:min(sent + piece, end)]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
            handler.wfile.flush()
            timings.setdefault("first", time.monotonic())
            sent += len(data)
            delay = started + paused + sent / bytes_per_second - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        if cut is not None:
            handler.close_connection = True
            handler.connection.shutdown(2)
        elif chunked:
            handler.wfile.write(b"0\r\n\r\n")
            handler.wfile.flush()
    return route


def redirect_route(target):
    def route(handler):
        handler.send_response(302)
        handler.send_header("Location", target)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    return route


# MIDI notes of the open strings in standard tuning, lowest first.
GUITAR_OPEN = [40, 45, 50, 55, 59, 64]
BASS_OPEN = [28, 33, 38, 43]


def midi_to_hz(midi):
    return 440.0 * 2.0 ** ((midi - 69.0) / 12.0)


def sine(frequency, seconds=1.0, rate=48000, amplitude=0.5):
    t = np.arange(int(seconds * rate)) / rate
    return (amplitude * np.sin(2 * np.pi * frequency * t)).astype(np.float32)


def level_at(recording, rate, frequency):
    """Amplitude of one frequency in a recording (single-bin DFT over whole periods)."""
    n = int(len(recording) // (rate / frequency) * (rate / frequency))
    if n <= 0:
        return 0.0
    t = np.arange(n) / rate
    return 2 * abs(np.dot(recording[:n], np.exp(-2j * np.pi * frequency * t))) / n


def dominant_frequency(signal, rate, padding=8):
    """The strongest frequency of a recording, to a fraction of a bin (`padding` times
    zero-padded)."""
    windowed = signal * np.hanning(len(signal))
    spectrum = np.abs(np.fft.rfft(windowed, n=padding * len(signal)))
    return np.argmax(spectrum) * rate / (padding * len(signal))


def pluck(frequency, seconds=1.0, rate=48000, amplitude=0.6, decay=0.996, seed=1):
    """A plucked string (Karplus-Strong): a noise burst through a decaying delay loop whose
    length sets the pitch (the averaging filter adds half a sample of delay)."""
    period = max(2, int(round(rate / frequency - 0.5)))
    total = int(seconds * rate)
    out = np.zeros(total + period, dtype=np.float64)
    out[:period] = np.random.default_rng(seed).uniform(-1, 1, period)
    out[:period] -= out[:period].mean()
    for start in range(period, len(out), period):
        end = min(start + period, len(out))
        previous = out[start - period:end - period]
        earlier = np.concatenate(([out[start - period - 1] if start - period - 1 >= 0 else 0.0], previous[:-1]))
        out[start:end] = decay * 0.5 * (previous + earlier)
    out = out[:total]
    return (amplitude * out / max(1e-9, np.max(np.abs(out)))).astype(np.float32)

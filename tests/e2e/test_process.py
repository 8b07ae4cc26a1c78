"""The engine process as a front-end meets it: start, commands over pipes, clean ends."""

import subprocess
import time

import pytest

from quorvin_e2e.harness import HOST_BINARY, Engine

MALFORMED_LINES = [
    b"\n",
    b"    \n",
    b"not json\n",
    b"[1, 2, 3]\n",
    b"42\n",
    b'"just text"\n',
    b'{"action": "QUIT"}\n',
    b'{"action": "Quit"}\n',
    b'{"action": "input-DEVICES", "requestId": "x"}\n',
    b'{"action": "no-such-action"}\n',
    b'{"requestId": "no action"}\n',
    b'{"action": "quit"\x00}\n',
    b"[" * 100000 + b"\n",
    b'{"a":' * 50000 + b"\n",
]


def test_empty_input_ends_cleanly_without_output(engine):
    assert engine.wait() == 0
    assert engine.raw_lines == []
    assert engine.stderr_lines == []


@pytest.mark.parametrize("line", [
    b'{"action": "quit"}\n',
    b'{"action": "quit", "requestId": "r1", "extra": [1, 2]}\n',
])
def test_quit_ends_cleanly_without_an_event(engine, line):
    engine.send(line)
    assert engine.wait() == 0
    assert engine.raw_lines == []
    assert engine.stderr_lines == []


def test_malformed_lines_are_ignored_and_the_next_line_runs(engine):
    for line in MALFORMED_LINES:
        engine.send(line)
    reply = engine.request({"action": "input-devices", "requestId": "after"}, types=["input-devices"])
    assert reply["requestId"] == "after"
    # Nothing answered any of the malformed lines: the reply above is the first event.
    assert [e["requestId"] for e in engine.all_events] == ["after"]
    assert engine.quit() == 0
    assert engine.stderr_lines == []


def test_carriage_returns_are_whitespace(engine):
    reply = engine.request(b'{"action": "input-devices", "requestId": "crlf"}\r\n', types=["input-devices"])
    assert reply["requestId"] == "crlf"
    engine.send(b'{"action": "quit"}\r\n')
    assert engine.wait() == 0


def test_invalid_utf8_in_a_command_still_gets_a_valid_reply(engine):
    reply = engine.request(b'{"action": "input-devices", "requestId": "\xff\xfe bad utf-8"}\n',
                           types=["input-devices"])
    assert reply["requestId"].endswith(" bad utf-8")
    assert engine.quit() == 0


def test_commands_run_in_order_and_the_last_line_needs_no_newline(engine):
    for i in range(20):
        engine.send({"action": "input-devices", "requestId": i})
    engine.send(b'{"action": "input-devices", "requestId": "last"}')
    assert engine.wait() == 0
    ids = [e["requestId"] for e in engine.all_events]
    assert ids == [str(i) for i in range(20)] + ["last"]


def test_request_ids_are_echoed_as_text(engine):
    for sent, echoed in [(7, "7"), (None, ""), ("abc", "abc"), ("\u0007bell", "\u0007bell"),
                         (1234567890123456789, "1234567890123456789")]:
        command = {"action": "input-devices"}
        if sent is not None:
            command["requestId"] = sent
        reply = engine.request(command, types=["input-devices"])
        assert reply["requestId"] == echoed
    engine.quit()


def test_input_devices_lists_the_jack_clients(engine, jack_server):
    reply = engine.request({"action": "input-devices", "requestId": "r"}, types=["input-devices"])
    assert list(reply.keys())[:4] == ["requestId", "type", "deviceType", "devices"]
    assert reply["deviceType"] == "JACK"
    system = [d for d in reply["devices"] if d["id"] == "JACK::system"]
    assert system == [{"id": "JACK::system", "name": "system", "deviceType": "JACK", "isDefault": True}]
    engine.quit()


def test_no_audio_device_fails_at_once_with_one_line(no_audio_env):
    engine = Engine(no_audio_env)
    engine.send({"action": "input-devices", "requestId": "never"})
    status = engine.wait()
    assert status == 1
    assert engine.raw_lines == []
    assert len(engine.stderr_lines) == 1
    assert engine.stderr_lines[0].strip() != ""


def test_closed_standard_output_ends_the_engine(jack_server):
    process = subprocess.Popen([HOST_BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=jack_server.env())
    process.stdout.close()
    process.stdin.write(b'{"action": "input-devices", "requestId": "a"}\n')
    process.stdin.flush()
    # The engine notices the dead output at its first event and ends without waiting for input.
    assert process.wait(timeout=20) == 0
    assert process.stderr.read() == b""
    process.stdin.close()


def test_start_up_to_first_answer_is_quick(jack_server, record_property):
    started = time.monotonic()
    engine = Engine(jack_server.env())
    engine.request({"action": "input-devices", "requestId": "first"}, types=["input-devices"])
    elapsed = time.monotonic() - started
    record_property("startup_seconds", elapsed)
    print("start-up to first answer: %.0f ms" % (elapsed * 1000))
    assert engine.quit() == 0
    assert elapsed < 5.0

// The client against the real engine binary on a private JACK dummy server.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { AudioHost, AudioHostError } from "../dist/index.js";
import { JackServer, httpServer, quietEnvironment, scratchDirectory, toneWav } from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const track = toneWav(3);

let scratch;
let jack;
let http;
let releaseHangingLoad;

before(async () => {
  scratch = scratchDirectory();
  jack = await JackServer.start(scratch);
  http = await httpServer({
    "/track.wav": (_, response) => response.writeHead(200, { "Content-Length": track.length }).end(track),
    "/missing.wav": (_, response) => response.writeHead(404).end("gone"),
    // Answers only when the test releases it, so a load hangs in the engine until then.
    "/slow.wav": (_, response) => {
      releaseHangingLoad = () => response.writeHead(200, { "Content-Length": track.length }).end(track);
    },
  });
});

after(async () => {
  await http?.close();
  await jack?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

async function started(options = {}) {
  return AudioHost.start({ env: jack.env, ...options });
}

describe("an engine that runs", () => {
  test("answers every request method with its typed event", async () => {
    const host = await started();
    const devices = await host.inputDevices();
    assert.equal(devices.type, "input-devices");
    assert.equal(devices.deviceType, "JACK");
    assert.ok(devices.devices.some((device) => device.id === "JACK::system" && device.isDefault));

    const routing = await host.inputRouting({ deviceId: "JACK::system" });
    assert.equal(routing.type, "input-routing");
    assert.equal(routing.deviceId, "JACK::system");

    const output = await host.selectOutput({ deviceId: "JACK::system" });
    assert.equal(output.type, "output-device-selected");
    assert.equal(output.deviceName, "system");

    const session = await host.inputStart("g1", { deviceId: "JACK::system", tonePreset: "direct" });
    assert.equal(session.type, "input-started");
    assert.equal(session.sessionId, "g1");
    await host.inputConfigure("g1", { chordJobs: [{ key: "A", notes: [{ s: 1, f: 0 }] }] });
    // An analysis under way when the jobs arrived still has none.
    const analysis = await new Promise((resolve) => host.on("input-analysis", (event) => event.chords.length > 0 && resolve(event)));
    assert.equal(analysis.sessionId, "g1");
    assert.deepEqual(analysis.chords.map((chord) => chord.key), ["A"]);
    assert.equal((await host.inputStop("g1")).type, "input-stopped");

    assert.equal(await host.quit(), 0);
  });

  test("plays a track: load, play, pause, seek, rate, volume, pitch, loop, stop, and its events", async () => {
    const host = await started();
    const progress = [];
    const loaded = await host.load("p1", http.url("/track.wav"), { onProgress: (event) => progress.push(event) });
    assert.equal(loaded.type, "loaded");
    assert.ok(Math.abs(loaded.duration - 3) < 0.001);
    assert.ok(progress.every((event) => event.sessionId === "p1"));

    const states = [];
    const onState = (event) => states.push(event);
    host.on("state", onState);
    assert.equal((await host.play()).playing, true);
    assert.equal((await host.pause()).type, "pause");
    assert.equal((await host.seek(1.5)).currentTime, 1.5);
    assert.equal((await host.setRate(3)).rate, 2);
    assert.equal((await host.setVolume(0.5)).volume, 0.5);
    assert.equal((await host.setPitch(-2.5)).pitch, -2.5);
    const looped = await host.setLoop(1, 2);
    assert.deepEqual([looped.type, looped.loopStart, looped.loopEnd], ["loopchange", 1, 2]);
    assert.equal((await host.clearLoop()).loopEnd, null);
    const stopped = await host.stop();
    assert.deepEqual([stopped.type, stopped.currentTime, stopped.playing], ["pause", 0, false]);

    for await (const event of host.events()) {
      if (event.type === "state") break;
    }
    host.off("state", onState);
    assert.ok(states.length > 0);
    assert.ok(states.every((state) => state.sessionId === "p1"));
    assert.equal(await host.quit(), 0);
  });
});

describe("errors", () => {
  test("refusals reject with the engine's message", async () => {
    const host = await started();
    await assert.rejects(host.play(), { name: "AudioHostError", message: "No track is loaded." });
    await assert.rejects(host.inputStop("nobody"), (error) => {
      assert.ok(error instanceof AudioHostError);
      assert.equal(error.message, "The input session is no longer active.");
      assert.equal(error.event.type, "request-error");
      return true;
    });
    await assert.rejects(host.latencyCalibrate("nobody"), { message: "The input session is no longer active." });
    await assert.rejects(host.inputStart("g", { deviceId: "JACK::nobody" }), { message: "The selected audio input is unavailable." });
    await assert.rejects(host.load("bad", http.url("/missing.wav")), (error) => {
      assert.equal(error.message, "Desktop audio could not download the audio file.");
      assert.equal(error.event.sessionId, "bad");
      return true;
    });
    // The engine goes on answering.
    assert.equal((await host.inputDevices()).type, "input-devices");
    assert.equal(await host.quit(), 0);
  });

  test("a request without an answer in time rejects, and the late answer is not taken for a later one", async () => {
    const host = await started();
    await assert.rejects(host.load("slow", http.url("/slow.wav"), { timeoutMs: 500 }), /No answer to "load" within 500 ms/);
    const late = new Promise((resolve) => host.on("loaded", resolve));
    releaseHangingLoad();
    assert.equal((await late).sessionId, "slow");
    // The next request is answered by its own event.
    const volume = await host.setVolume(0.25);
    assert.equal(volume.type, "volumechange");
    assert.equal(volume.volume, 0.25);
    assert.equal(await host.quit(), 0);
  });

  test("an engine that dies mid-request rejects the request and reports its exit", async () => {
    const host = await started();
    const exits = [];
    host.on("exit", (info) => exits.push(info));
    const hanging = host.load("dies", http.url("/slow.wav"));
    setTimeout(() => process.kill(host.pid, "SIGKILL"), 300);
    await assert.rejects(hanging, (error) => {
      assert.ok(error instanceof AudioHostError);
      assert.equal(error.exit.signal, "SIGKILL");
      return true;
    });
    assert.equal(exits.length, 1);
    assert.equal(exits[0].status, null);
    await assert.rejects(host.inputDevices(), AudioHostError);
    releaseHangingLoad?.();
  });

  test("an engine that cannot start rejects with its standard error and status", async () => {
    const env = quietEnvironment(`quorvin-absent-${process.pid}`, scratch);
    await assert.rejects(AudioHost.start({ env }), (error) => {
      assert.ok(error instanceof AudioHostError);
      assert.equal(error.exit.status, 1);
      assert.equal(error.exit.stderr.length, 1);
      assert.match(error.message, /^The engine exited with status 1: .+/);
      return true;
    });
  });

  test("a binary that does not exist rejects", async () => {
    await assert.rejects(AudioHost.start({ binary: join(scratch, "no-such-engine"), env: jack.env }), AudioHostError);
  });
});

test("the protocol types are generated from the current schemas", async () => {
  await promisify(execFile)(process.execPath, [join(here, "..", "scripts", "generate-types.mjs"), "--check"]);
});

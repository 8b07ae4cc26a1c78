// A practice session in a dozen lines: a backing track at 3/4 speed, the guitar monitored
// through an amp, and the expected notes scored as they are played.
//
//     node clients/typescript/example.mjs TRACK_URL [INPUT_DEVICE_ID]
import { AudioHost } from "./dist/index.js";

const [trackUrl, deviceId = ""] = process.argv.slice(2);
const host = await AudioHost.start();
console.log("inputs:", (await host.inputDevices()).devices.map((device) => device.id));
console.log(`track: ${(await host.load("backing", trackUrl)).duration.toFixed(1)} s`);
await host.setRate(0.75);
await host.play();
await host.inputStart("practice", { deviceId, tonePreset: "guitar-clean" });
await host.inputConfigure("practice", { chordJobs: [{ key: "A", notes: [{ s: 1, f: 0 }] }] });
host.on("input-analysis", (e) => console.log(e.pitch.note ?? "-", e.chords.filter((c) => c.isHit).map((c) => `${c.key} hit`)));
host.on("input-onset", (e) => console.log("attack", e.trackTime === null ? "(no track)" : `at ${e.trackTime.toFixed(3)} s`));
await new Promise((resolve) => setTimeout(resolve, 5000));
await host.inputStop("practice");
process.exit(await host.quit());

// Test tools: a private JACK server with the dummy driver, an environment that sees only it, a
// WAV file and an HTTP server on 127.0.0.1.
import { spawn, execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

/** An environment in which the engine finds only the JACK server `serverName` (and no sound card). */
export function quietEnvironment(serverName, scratch) {
  const alsaConfig = join(scratch, "empty-alsa.conf");
  writeFileSync(alsaConfig, "# no devices\n");
  const env = { ...process.env, JACK_DEFAULT_SERVER: serverName, ALSA_CONFIG_PATH: alsaConfig, JACK_NO_START_SERVER: "1" };
  delete env.JACK_START_SERVER;
  return env;
}

export class JackServer {
  static async start(scratch, name) {
    const server = new JackServer(scratch, name);
    await run("jack_wait", ["-s", server.name, "-w", "-t", "10"], { env: server.env }).catch((error) => {
      server.process.kill("SIGKILL");
      throw error;
    });
    return server;
  }

  constructor(scratch, name) {
    this.scratch = scratch;
    this.name = name ?? `quorvin-node-${process.pid}-${randomBytes(4).toString("hex")}`;
    this.env = quietEnvironment(this.name, scratch);
    this.process = spawn(
      "jackd",
      ["--no-realtime", "--sync", "--timeout", "5000", "-n", this.name, "-d", "dummy", "-r", "48000", "-p", "256", "-C", "2", "-P", "2", "-w", "5333"],
      { env: this.env, stdio: "ignore" },
    );
    this.ended = new Promise((resolve) => this.process.on("close", resolve));
  }

  /** Stops the server; one that hangs (as it may after a client was killed) is killed, and a
      killed server is started and stopped once more under its name, which frees the entry it
      leaves in libjack's registry of servers. */
  async stop() {
    this.process.kill("SIGTERM");
    const status = await Promise.race([this.ended, new Promise((resolve) => setTimeout(resolve, 3_000, "hung"))]);
    if (status === "hung") {
      this.process.kill("SIGKILL");
      await this.ended;
      const again = await JackServer.start(this.scratch, this.name);
      await again.stop();
      return;
    }
    // Clients that outlived the server leave their semaphores; the name is this server's own.
    const prefix = `jack_sem.${process.getuid()}_${this.name}_`;
    for (const file of readdirSync("/dev/shm").filter((f) => f.startsWith(prefix))) rmSync(join("/dev/shm", file), { force: true });
  }
}

export function scratchDirectory() {
  return mkdtempSync(join(tmpdir(), "quorvin-node-"));
}

/** A 16-bit stereo WAV of a 440 Hz tone. */
export function toneWav(seconds, rate = 48000) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const sample = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000);
    data.writeInt16LE(sample, i * 4);
    data.writeInt16LE(sample, i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

/** An HTTP server on 127.0.0.1: `routes` maps a path to a handler (request, response). */
export async function httpServer(routes) {
  const open = new Set();
  const server = createServer((request, response) => {
    const route = routes[request.url];
    if (route) route(request, response);
    else response.writeHead(404).end();
  });
  server.on("connection", (socket) => {
    open.add(socket);
    socket.on("close", () => open.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: (path) => `http://127.0.0.1:${server.address().port}${path}`,
    close: () => {
      for (const socket of open) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

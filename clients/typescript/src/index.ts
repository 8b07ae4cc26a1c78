import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import type * as Protocol from "./protocol.js";

export type * from "./protocol.js";

/** The engine this package was built beside: the project's build output. */
const defaultBinary = fileURLToPath(new URL("../../../build/QuorvinAudioHost", import.meta.url));
const defaultRequestTimeoutMs = 10_000;

type EventMap = Protocol.EventMap;
type EventType = Protocol.EventType;
type AudioHostEvent = Protocol.AudioHostEvent;

export interface StartOptions {
  /** Path of the engine binary; by default the project's build output, or $QUORVIN_HOST. */
  binary?: string;
  /** The engine's environment; by default this process's. */
  env?: NodeJS.ProcessEnv;
  /** How long a request waits for its answer before it rejects; 10 s by default. */
  requestTimeoutMs?: number;
}

/** How the engine ended. */
export interface ExitInfo {
  /** Exit status, or null when a signal ended it. */
  status: number | null;
  signal: NodeJS.Signals | null;
  /** Every line the engine wrote on standard error. */
  stderr: string[];
}

export interface LoadOptions {
  /** Called with every "progress" event of this load. */
  onProgress?: (event: Protocol.ProgressEvent) => void;
  /** How long the load may take; 40 s by default (the engine's own connection timeout is 30 s). */
  timeoutMs?: number;
}

type Listeners = { [K in EventType]: (event: EventMap[K]) => void } & { exit: (info: ExitInfo) => void };

/** A refused request (its "request-error" or "error" message), a request without an answer in
    time, or one cut short by the engine's end. */
export class AudioHostError extends Error {
  constructor(
    message: string,
    /** The refusing event, when the engine refused. */
    readonly event?: Protocol.RequestErrorEvent | Protocol.ErrorEvent,
    /** How the engine ended, when it did. */
    readonly exit?: ExitInfo,
  ) {
    super(message);
    this.name = "AudioHostError";
  }
}

interface Pending {
  matches: (event: AudioHostEvent) => boolean;
  resolve: (event: AudioHostEvent) => void;
  reject: (error: AudioHostError) => void;
}

/** One running engine: typed commands in, typed events out. */
export class AudioHost {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly requestTimeoutMs: number;
  private readonly listeners = new Map<string, Set<(argument: never) => void>>();
  private readonly stderrLines: string[] = [];
  private readonly exited: Promise<ExitInfo>;
  private exitInfo: ExitInfo | undefined;
  private pending: Pending | undefined;
  private queue: Promise<unknown> = Promise.resolve();
  private nextId = 1;
  private trackLoaded = false;

  private constructor(options: StartOptions) {
    this.requestTimeoutMs = options.requestTimeoutMs ?? defaultRequestTimeoutMs;
    this.child = spawn(options.binary ?? process.env.QUORVIN_HOST ?? defaultBinary, [], {
      env: options.env ?? process.env,
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.child.stdin.on("error", () => {
      // A write after the engine ended: the exit below rejects what waits for it.
    });
    createInterface({ input: this.child.stdout }).on("line", (line) => this.receive(line));
    const stderrDone = new Promise<void>((resolve) =>
      createInterface({ input: this.child.stderr }).on("line", (line) => this.stderrLines.push(line)).on("close", resolve),
    );
    this.exited = new Promise<ExitInfo>((resolve) => {
      this.child.on("error", (error) => {
        this.stderrLines.push(error.message);
      });
      this.child.on("close", (status, signal) => {
        void stderrDone.then(() => {
          this.exitInfo = { status, signal, stderr: [...this.stderrLines] };
          this.emit("exit", this.exitInfo);
          this.failPending(new AudioHostError("The engine ended before answering.", undefined, this.exitInfo));
          resolve(this.exitInfo);
        });
      });
    });
  }

  /** Starts the engine and resolves once it answers; rejects with the engine's standard error
      and exit status when it ends at start-up. */
  static async start(options: StartOptions = {}): Promise<AudioHost> {
    const host = new AudioHost(options);
    try {
      await host.inputDevices();
    } catch (error) {
      const exit = await Promise.race([host.exited, delay(5_000).then(() => undefined)]);
      if (exit === undefined) {
        host.child.kill("SIGKILL");
        throw error;
      }
      throw new AudioHostError(
        `The engine exited with status ${exit.status ?? exit.signal}: ${exit.stderr.join("\n")}`,
        undefined,
        exit,
      );
    }
    return host;
  }

  /** The engine's process id. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  // ---- events ----------------------------------------------------------------------------

  on<K extends keyof Listeners>(type: K, listener: Listeners[K]): this {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener as (argument: never) => void);
    return this;
  }

  off<K extends keyof Listeners>(type: K, listener: Listeners[K]): this {
    this.listeners.get(type)?.delete(listener as (argument: never) => void);
    return this;
  }

  /** Every event from now on, until the engine ends. */
  async *events(): AsyncGenerator<AudioHostEvent, void, undefined> {
    const buffered: AudioHostEvent[] = [];
    let wake: (() => void) | undefined;
    const listener = (event: AudioHostEvent) => {
      buffered.push(event);
      wake?.();
    };
    const ended = () => wake?.();
    this.listeners.set("*", (this.listeners.get("*") ?? new Set()).add(listener as (argument: never) => void));
    this.on("exit", ended);
    try {
      for (;;) {
        if (buffered.length > 0) {
          yield buffered.shift()!;
        } else if (this.exitInfo) {
          return;
        } else {
          await new Promise<void>((resolve) => (wake = resolve));
          wake = undefined;
        }
      }
    } finally {
      this.listeners.get("*")?.delete(listener as (argument: never) => void);
      this.off("exit", ended);
    }
  }

  private emit(type: string, argument: unknown): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) (listener as (value: unknown) => void)(argument);
  }

  private receive(line: string): void {
    let event: AudioHostEvent;
    try {
      event = JSON.parse(line) as AudioHostEvent;
    } catch {
      return;
    }
    if (event.type === "loaded") this.trackLoaded = true;
    if (event.type === "error") this.trackLoaded = false;
    const pending = this.pending;
    if (pending?.matches(event)) {
      this.pending = undefined;
      pending.resolve(event);
    }
    this.emit(event.type, event);
    this.emit("*", event);
  }

  private failPending(error: AudioHostError): void {
    const pending = this.pending;
    this.pending = undefined;
    pending?.reject(error);
  }

  // ---- writing ---------------------------------------------------------------------------

  private write(command: Protocol.Command): Promise<void> {
    return new Promise((resolve, reject) => {
      if (this.exitInfo || !this.child.stdin.writable) {
        reject(new AudioHostError("The engine has ended.", undefined, this.exitInfo));
        return;
      }
      this.child.stdin.write(JSON.stringify(command) + "\n", (error) =>
        error ? reject(new AudioHostError("The engine has ended.", undefined, this.exitInfo)) : resolve(),
      );
    });
  }

  /** Runs `work` after every earlier command has been written and answered. */
  private enqueue<T>(work: () => Promise<T>): Promise<T> {
    const result = this.queue.then(work);
    this.queue = result.catch(() => undefined);
    return result;
  }

  /** Writes `command` and resolves with the first event that `matches`, one request at a time. */
  private exchange<T extends AudioHostEvent>(
    command: Protocol.Command,
    matches: (event: AudioHostEvent) => boolean,
    timeoutMs = this.requestTimeoutMs,
  ): Promise<T> {
    return this.enqueue(
      () =>
        new Promise<T>((resolve, reject) => {
          const timer = setTimeout(() => {
            if (this.pending === pending) this.pending = undefined;
            reject(new AudioHostError(`No answer to "${command.action}" within ${timeoutMs} ms.`));
          }, timeoutMs);
          const pending: Pending = {
            matches,
            resolve: (event) => {
              clearTimeout(timer);
              if (event.type === "request-error" || event.type === "error") reject(new AudioHostError(event.message, event));
              else resolve(event as T);
            },
            reject: (error) => {
              clearTimeout(timer);
              reject(error);
            },
          };
          this.pending = pending;
          this.write(command).catch((error: AudioHostError) => {
            if (this.pending === pending) this.failPending(error);
          });
        }),
    );
  }

  private request<T extends AudioHostEvent>(command: Protocol.Command & { requestId?: unknown }, timeoutMs?: number): Promise<T> {
    const requestId = `${command.action}-${this.nextId++}`;
    return this.exchange<T>(
      { ...command, requestId } as Protocol.Command,
      (event) => "requestId" in event && event.requestId === requestId,
      timeoutMs,
    );
  }

  private transport(command: Protocol.Command, answer: Protocol.StatusEvent["type"], needsTrack = true): Promise<Protocol.StatusEvent> {
    if (needsTrack && !this.trackLoaded) return Promise.reject(new AudioHostError("No track is loaded."));
    return this.exchange<Protocol.StatusEvent>(command, (event) => event.type === answer);
  }

  // ---- requests --------------------------------------------------------------------------

  inputDevices(): Promise<Protocol.InputDevicesEvent> {
    return this.request({ action: "input-devices" });
  }

  inputRouting(options: Protocol.InputRoutingCommandOptions = {}): Promise<Protocol.InputRoutingEvent> {
    return this.request({ action: "input-routing", options });
  }

  selectOutput(options: Protocol.OutputDeviceCommandOptions = {}): Promise<Protocol.OutputDeviceSelectedEvent> {
    return this.request({ action: "output-device", options });
  }

  /** Opening a device may take a while: it waits at least 20 s. */
  inputStart(sessionId: string, options: Protocol.InputStartCommandOptions = {}): Promise<Protocol.InputStartedEvent> {
    return this.request({ action: "input-start", sessionId, options }, Math.max(this.requestTimeoutMs, 20_000));
  }

  inputStop(sessionId: string): Promise<Protocol.InputStoppedEvent> {
    return this.request({ action: "input-stop", sessionId });
  }

  /** The measurement takes up to 2 s before its answer: it waits at least 5 s. */
  latencyCalibrate(sessionId: string): Promise<Protocol.LatencyCalibratedEvent> {
    return this.request({ action: "latency-calibrate", sessionId }, Math.max(this.requestTimeoutMs, 5_000));
  }

  /** Resolves once the command is written: the engine never answers it. */
  inputConfigure(sessionId: string, options: Protocol.InputConfigureCommandOptions): Promise<void> {
    return this.enqueue(() => this.write({ action: "input-configure", sessionId, options }));
  }

  // ---- playback --------------------------------------------------------------------------

  /** Resolves with "loaded", or rejects with the "error" message. */
  load(sessionId: string, url: string, options: LoadOptions = {}): Promise<Protocol.LoadedEvent> {
    const onProgress = options.onProgress;
    const progress = (event: Protocol.ProgressEvent) => {
      if (event.sessionId === sessionId) onProgress?.(event);
    };
    if (onProgress) this.on("progress", progress);
    const loaded = this.exchange<Protocol.LoadedEvent>(
      { action: "load", sessionId, url },
      (event) => (event.type === "loaded" || event.type === "error") && event.sessionId === sessionId,
      options.timeoutMs ?? Math.max(this.requestTimeoutMs, 40_000),
    );
    return loaded.finally(() => this.off("progress", progress));
  }

  play(): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "play" }, "play");
  }

  pause(): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "pause" }, "pause");
  }

  /** Stops and rewinds; answered with "pause", also without a track. */
  stop(): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "stop" }, "pause", false);
  }

  seek(seconds: number): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "seek", value: seconds }, "seeked");
  }

  setRate(rate: number): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "rate", value: rate }, "ratechange", false);
  }

  setVolume(volume: number): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "volume", value: volume }, "volumechange", false);
  }

  /** Changes the key by `semitones` (fractions are cents) at unchanged speed. */
  setPitch(semitones: number): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "pitch", value: semitones }, "pitchchange", false);
  }

  /** Loops the track from `start` to `end` (seconds) until the loop is cleared. */
  setLoop(start: number, end: number): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "loop", start, end }, "loopchange");
  }

  clearLoop(): Promise<Protocol.StatusEvent> {
    return this.transport({ action: "loop" }, "loopchange");
  }

  // ---- the end ---------------------------------------------------------------------------

  /** Asks the engine to end and resolves with its exit status. */
  async quit(): Promise<number | null> {
    if (!this.exitInfo) await this.enqueue(() => this.write({ action: "quit" })).catch(() => undefined);
    return (await this.exited).status;
  }

  /** Resolves when the engine has ended, for whatever reason. */
  whenExited(): Promise<ExitInfo> {
    return this.exited;
  }

  /** Ends the engine at once (SIGKILL). */
  kill(): void {
    if (!this.exitInfo) this.child.kill("SIGKILL");
  }
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

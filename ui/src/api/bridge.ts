// The program's bridge: commands over HTTP, program events and result channels
// over one WebSocket, and the window operations. Every request carries the
// per-launch secret. Pages never import this module: they call the typed
// wrappers of src/api, which are built on it.

import { clockNow, keptKey, requestHeaders, type KeptAsk, type KeptReply, type RawAnswer } from "./wire";

export type Unlisten = () => void;

export interface ProgramEvent<T> {
  event: string;
  payload: T;
}

type EventHandler = (event: ProgramEvent<unknown>) => void;

declare global {
  interface Window {
    __BREVANTO_SECRET__?: string;
  }
}

const SECRET_PATTERN = /^[0-9a-f]{64}$/;
// How long a command that streams over a channel waits, after its reply, for
// the channel's last messages to arrive over the socket.
const CHANNEL_GRACE_MS = 2000;
// How long a channel command waits for the socket to be ready. A channel is
// addressed to one socket by the id the bridge gave it, so a command that
// streams cannot run without one.
const SOCKET_READY_MS = 1500;
const RECONNECT_MIN_MS = 500;
const RECONNECT_MAX_MS = 5000;

/**
 * Reads the secret from the injected global (desktop window) or the address
 * fragment (browser), then removes it from both so that it appears in no
 * address bar, history entry or copied link.
 */
export function takeSecret(win: Window): { secret: string; fromFragment: boolean } {
  let secret = "";
  let fromFragment = false;
  try {
    const injected = win.__BREVANTO_SECRET__;
    if (typeof injected === "string" && SECRET_PATTERN.test(injected)) secret = injected;
    delete win.__BREVANTO_SECRET__;
  } catch {
    /* a read-only global keeps its value; the secret was read all the same */
  }
  const hash = win.location.hash;
  if (hash.includes("secret=")) {
    const params = new URLSearchParams(hash.slice(1));
    const fromHash = params.get("secret") ?? "";
    if (!secret && SECRET_PATTERN.test(fromHash)) {
      secret = fromHash;
      fromFragment = true;
    }
    params.delete("secret");
    const rest = params.toString();
    try {
      const url = win.location.pathname + win.location.search + (rest ? `#${rest}` : "");
      win.history.replaceState(win.history.state, "", url);
    } catch {
      /* the address keeps the fragment; nothing else depends on it */
    }
  }
  return { secret, fromFragment };
}

const taken = typeof window === "undefined" ? { secret: "", fromFragment: false } : takeSecret(window);
const secret = taken.secret;

/** Whether this page is the one the program's own window shows (it was handed the secret), not a browser's. */
export function inDesktopWindow(): boolean {
  return Boolean(secret) && !taken.fromFragment;
}

// ---- Session --------------------------------------------------------------

// The program refused the secret: this page belongs to an earlier launch (or
// never had the secret). Nothing it sends can succeed any more, so it stops
// sending; only reopening it from the program gives it a working secret.
let sessionLost = false;
const sessionLostListeners = new Set<() => void>();

export const SESSION_LOST_TEXT = "missing or wrong secret";

function loseSession(): void {
  if (sessionLost) return;
  sessionLost = true;
  events.stop();
  for (const listener of [...sessionLostListeners]) listener();
}

/** Whether the program has refused this page's secret. */
export function isSessionLost(): boolean {
  return sessionLost;
}

/** Calls `listener` once the program refuses this page's secret. */
export function onSessionLost(listener: () => void): Unlisten {
  sessionLostListeners.add(listener);
  return () => sessionLostListeners.delete(listener);
}

/** Turns any failure into the text shown to the user. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === undefined) return "undefined";
  try {
    const text = JSON.stringify(error);
    if (typeof text === "string") return text;
  } catch {
    /* fall through to String */
  }
  return String(error);
}

async function post<T>(path: string, body: unknown): Promise<T> {
  if (sessionLost) throw SESSION_LOST_TEXT;
  let response: Response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: requestHeaders(secret),
      // null is a body of its own (a size limit cleared); only a missing one means {}.
      body: JSON.stringify(body === undefined ? {} : body),
      cache: "no-store",
      credentials: "omit",
    });
  } catch (error) {
    throw `bridge unreachable: ${errorText(error)}`;
  }
  return answerOf<T>({ status: response.status, statusText: response.statusText, text: await response.text() });
}

/** A command's reply as its caller gets it: the parsed value, or the program's error text thrown. */
function answerOf<T>({ status, statusText, text }: RawAnswer): T {
  let value: unknown = null;
  let parsed = text.length === 0;
  if (!parsed) {
    try {
      value = JSON.parse(text);
      parsed = true;
    } catch {
      parsed = false;
    }
  }
  if (status === 401) loseSession();
  if (status < 200 || status > 299) {
    // The program sends its error text as a JSON string; anything else is shown as it came.
    if (parsed && typeof value === "string") throw value;
    throw text || `${status} ${statusText}`.trim();
  }
  if (!parsed) throw `invalid reply: ${text.slice(0, 200)}`;
  return value as T;
}

// ---- Large answers read away from the page's thread ----------------------

// A worker's reply as an ask settles: new bytes are parsed by then.
type Settled = { same: true } | { value: unknown } | { raw: RawAnswer } | { failure: string };

let answerWorker: Worker | null | undefined;
let lastAskId = 0;
const asks = new Map<number, { key: string; resolve: (settled: Settled) => void }>();
// The value of the last answer the worker handed over, per command and
// arguments: the worker's "same" refers to it. Replies are handled in the
// order the worker sent them, so the two always describe the same answer.
const keptValues = new Map<string, unknown>();
const answerDecoder = typeof TextDecoder === "undefined" ? null : new TextDecoder();

/** Takes a worker's reply in; new bytes are parsed and kept at once, before the next reply. */
function settle(key: string, reply: KeptReply): Settled {
  if (!("bytes" in reply)) return reply;
  const text = answerDecoder ? answerDecoder.decode(reply.bytes) : "";
  try {
    const value: unknown = JSON.parse(text);
    keptValues.set(key, value);
    return { value };
  } catch {
    // Nothing stands for this answer: a later "same" asks the program again.
    keptValues.delete(key);
    return { raw: { status: 200, statusText: "OK", text } };
  }
}

// Replies waiting for the page's thread to be free, in the order the worker
// sent them: one behind new bytes must wait for them, as its "same" refers
// to the answer they carry.
const waitingReplies: KeptReply[] = [];
// The longest new bytes wait for the page's thread to have nothing else to do.
const IDLE_WAIT_MS = 100;

function settleWaiting(): void {
  for (const reply of waitingReplies.splice(0)) {
    const ask = asks.get(reply.id);
    if (!ask) continue;
    asks.delete(reply.id);
    ask.resolve(settle(ask.key, reply));
  }
}

/**
 * Takes a worker's reply in. New bytes (megabytes, for the node list) are
 * parsed once the page's thread is idle: what a page has already been given
 * to show (its first screen of rows, a render under way) goes first, and
 * a parse of tens of milliseconds holds none of it up.
 */
function takeIn(reply: KeptReply): void {
  waitingReplies.push(reply);
  if (waitingReplies.length > 1) return;
  if (!("bytes" in reply)) return settleWaiting();
  if (typeof requestIdleCallback === "function") requestIdleCallback(settleWaiting, { timeout: IDLE_WAIT_MS });
  else setTimeout(settleWaiting, 0);
}

function keptWorker(): Worker | null {
  if (answerWorker !== undefined) return answerWorker;
  answerWorker = null;
  if (typeof Worker === "undefined") return null;
  try {
    const worker = new Worker(new URL("./answerWorker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (event: MessageEvent<KeptReply>) => takeIn(event.data);
    answerWorker = worker;
  } catch {
    /* no worker: commands are read on this thread */
  }
  return answerWorker;
}

/**
 * Runs a command whose large answer seldom changes, such as the whole node
 * list: the request and the reading of the answer happen in a worker, and an
 * answer equal to the last one is not parsed again: the same value comes back.
 * Calls made together may share one request; each is answered by a request
 * sent after it was made.
 * Callers must treat that value as read-only, since later calls share it.
 * Without workers (tests) this is `invoke`.
 */
export async function invokeKept<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const worker = keptWorker();
  if (!worker) return invoke<T>(command, args);
  if (sessionLost) throw SESSION_LOST_TEXT;
  const key = keptKey(command, args);
  const id = ++lastAskId;
  const reply = await new Promise<Settled>((resolve) => {
    asks.set(id, { key, resolve });
    const ask: KeptAsk = { id, command, args, secret, askedAt: clockNow() };
    worker.postMessage(ask);
  });
  if ("failure" in reply) throw `bridge unreachable: ${reply.failure}`;
  if ("raw" in reply) return answerOf<T>(reply.raw);
  if ("value" in reply) return reply.value as T;
  // The worker only says "same" after a value it has handed over.
  if (!keptValues.has(key)) return invoke<T>(command, args);
  return keptValues.get(key) as T;
}

/**
 * The value of the last answer read for a kept command and its arguments,
 * if any: a page may show it at once while it asks again. Read-only, as
 * every value `invokeKept` answers.
 */
export function lastKept<T>(command: string, args: Record<string, unknown> = {}): T | undefined {
  return keptValues.get(keptKey(command, args)) as T | undefined;
}

let lastChannelId = 0;

interface ChannelFrame {
  index?: number;
  message?: unknown;
  end?: boolean;
}

/** How a command's arguments name a result channel: the socket it streams to and its number there. */
export interface ChannelAddress {
  socket: string;
  channel: number;
}

/**
 * A result channel: while the command runs the program sends
 * `{"channel": n, "index": i, "message": m}` on the socket the channel names,
 * then `{"channel": n, "index": i, "end": true}`, i counting from 0 across
 * both. Messages are handed on in index order; early ones are held back.
 */
export class Channel<T> {
  readonly id = ++lastChannelId;
  /** The socket the program streams to; set by `invoke` once the socket is ready. */
  socket = "";
  onmessage: (message: T) => void;
  private next = 0;
  private readonly held = new Map<number, T>();
  private total: number | null = null;
  private resolveDone: () => void = () => {};
  private readonly done = new Promise<void>((resolve) => (this.resolveDone = resolve));

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
  }

  /** Sent in place of the channel in a command's arguments. */
  toJSON(): ChannelAddress {
    return { socket: this.socket, channel: this.id };
  }

  receive(frame: ChannelFrame): void {
    if (typeof frame.index !== "number" || !Number.isSafeInteger(frame.index) || frame.index < 0) return;
    if (frame.end === true) {
      // The end's index is the number of messages before it.
      this.total ??= frame.index;
    } else if (frame.index >= this.next && !this.held.has(frame.index)) {
      this.held.set(frame.index, frame.message as T);
    }
    while (this.held.has(this.next)) {
      const message = this.held.get(this.next) as T;
      this.held.delete(this.next);
      this.next += 1;
      try {
        this.onmessage(message);
      } catch (error) {
        console.error("channel handler failed", error);
      }
    }
    if (this.total !== null && this.next >= this.total) this.resolveDone();
  }

  /** Resolves when the stream has ended, or after the grace time. */
  finished(graceMs: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, graceMs);
      void this.done.then(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }
}

class EventSocket {
  private socket: WebSocket | null = null;
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly channels = new Map<number, Channel<unknown>>();
  /** The id the bridge gave this socket once it took the secret; empty until then. */
  private socketId = "";
  private readyWaiters: Array<() => void> = [];
  private retryMs = RECONNECT_MIN_MS;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  /** Closes the socket for good: it never reconnects. */
  stop(): void {
    this.stopped = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  listen(event: string, handler: EventHandler): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    this.ensure();
    return () => {
      const current = this.handlers.get(event);
      current?.delete(handler);
      if (current && current.size === 0) this.handlers.delete(event);
    };
  }

  addChannel(channel: Channel<unknown>): void {
    this.channels.set(channel.id, channel);
    this.ensure();
  }

  removeChannel(channel: Channel<unknown>): void {
    this.channels.delete(channel.id);
  }

  /** The socket's id once the bridge has accepted it, or "" when that takes longer than `timeoutMs`. */
  ready(timeoutMs: number): Promise<string> {
    this.ensure();
    if (this.socketId) return Promise.resolve(this.socketId);
    return new Promise((resolve) => {
      const wake = () => {
        clearTimeout(timer);
        resolve(this.socketId);
      };
      const timer = setTimeout(() => {
        this.readyWaiters = this.readyWaiters.filter((waiter) => waiter !== wake);
        resolve("");
      }, timeoutMs);
      this.readyWaiters.push(wake);
    });
  }

  private wanted(): boolean {
    return !this.stopped && (this.handlers.size > 0 || this.channels.size > 0);
  }

  private ensure(): void {
    if (this.socket || this.retryTimer || !this.wanted()) return;
    if (typeof WebSocket === "undefined") return;
    const url = new URL("/events", window.location.href);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    url.hash = "";
    url.search = "";
    let socket: WebSocket;
    try {
      socket = new WebSocket(url.href);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      // Browsers cannot set headers on a WebSocket: the secret is the first message.
      socket.send(JSON.stringify({ auth: secret }));
    };
    socket.onmessage = (message) => {
      if (this.socket === socket) this.receive(message.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.socketId = "";
      this.scheduleReconnect();
    };
    socket.onerror = () => {
      /* the close that follows schedules the reconnect */
    };
  }

  private scheduleReconnect(): void {
    if (!this.wanted() || this.retryTimer) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.ensure();
    }, this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RECONNECT_MAX_MS);
  }

  private markReady(socketId: string): void {
    this.socketId = socketId;
    this.retryMs = RECONNECT_MIN_MS;
    const waiters = this.readyWaiters;
    this.readyWaiters = [];
    waiters.forEach((wake) => wake());
  }

  private receive(data: unknown): void {
    if (typeof data !== "string") return;
    let message: Record<string, unknown>;
    try {
      const value: unknown = JSON.parse(data);
      if (!value || typeof value !== "object" || Array.isArray(value)) return;
      message = value as Record<string, unknown>;
    } catch {
      return;
    }
    if (message.ready === true) {
      if (typeof message.socket === "string" && message.socket) this.markReady(message.socket);
      return;
    }
    if (typeof message.channel === "number") {
      this.channels.get(message.channel)?.receive(message as ChannelFrame);
      return;
    }
    if (typeof message.event !== "string") return;
    const set = this.handlers.get(message.event);
    if (!set) return;
    const event: ProgramEvent<unknown> = { event: message.event, payload: message.payload };
    for (const handler of [...set]) {
      try {
        handler(event);
      } catch (error) {
        console.error(`handler of ${message.event} failed`, error);
      }
    }
  }
}

const events = new EventSocket();

// The answer worker starts with the page: the home page asks it for the node
// list at once, and a worker takes a moment to start.
if (typeof window !== "undefined") keptWorker();

function channelsIn(args: Record<string, unknown>): Channel<unknown>[] {
  return Object.values(args).filter((value): value is Channel<unknown> => value instanceof Channel);
}

/** Runs a program command; rejects with the program's error text. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const channels = channelsIn(args);
  try {
    if (channels.length > 0) {
      channels.forEach((channel) => events.addChannel(channel));
      const socket = await events.ready(SOCKET_READY_MS);
      if (!socket) throw "bridge unreachable: the event socket did not connect";
      channels.forEach((channel) => (channel.socket = socket));
    }
    const result = await post<T>(`/invoke/${encodeURIComponent(command)}`, args);
    // The messages precede the reply on the socket, but the reply comes over
    // another connection and may still overtake them.
    await Promise.all(channels.map((channel) => channel.finished(CHANNEL_GRACE_MS)));
    return result;
  } finally {
    channels.forEach((channel) => events.removeChannel(channel));
  }
}

/** Subscribes to a program event; resolves to the release operation. */
export function listen<T>(event: string, handler: (event: ProgramEvent<T>) => void): Promise<Unlisten> {
  return Promise.resolve(events.listen(event, handler as EventHandler));
}

/** One of the window operations the bridge offers the page; `args` null is sent as null. */
export function windowOp<T>(op: string, args: Record<string, unknown> | null = {}): Promise<T> {
  return post<T>(`/window/${encodeURIComponent(op)}`, args);
}

/** Loads the page again, keeping the secret that a browser got in the fragment. */
export function reloadPage(): void {
  if (taken.fromFragment && secret) {
    window.location.replace(`${window.location.pathname}#secret=${secret}`);
    window.location.reload();
  } else {
    window.location.reload();
  }
}

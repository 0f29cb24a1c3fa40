// The add-configuration dialog's state and the rules it applies to it: what
// the dialog opens with, which command kind the input stands for, when it may
// be sent, and the payload it hands its owner. Kept apart from the component
// so that the rules can be checked without rendering.

import { DEFAULT_AUTO_UPDATE_MIN } from "../../api/subscriptions";
import type { ManualNodeDraft } from "../../api/types";
import { defaultNodeDraft, isNodeDraftValid } from "../Nodes/NodeDraftFields";

export type AddType = "subscription" | "local" | "custom";
export type LocalKind = "node" | "multi";
export type InputMode = "paste" | "file";
export type IntervalChoice = "disabled" | "1h" | "12h" | "24h" | "custom";
export type PayloadKind = "url" | "node" | "text" | "custom";

/** What the dialog hands its owner on submit; the owner sends the command. */
export interface AddConfigPayload {
  name: string;
  kind: PayloadKind;
  viaProxy: boolean;
  autoUpdate: boolean;
  autoUpdateIntervalMin: number;
  url?: string;
  userAgent?: string;
  content?: string;
  node?: ManualNodeDraft;
}

/** A record to prefill the dialog with: a profile being edited, or a link handed to the program. */
export interface AddConfigInitial {
  kind?: "url" | "file" | "text" | "node" | "custom";
  name?: string;
  url?: string | null;
  content?: string | null;
  uri?: string | null;
  node?: ManualNodeDraft | null;
  viaProxy?: boolean | null;
  userAgent?: string | null;
  autoUpdate?: boolean | null;
  autoUpdateIntervalMin?: number | null;
}

export interface AddConfigState {
  type: AddType;
  localKind: LocalKind;
  name: string;
  url: string;
  content: string;
  inputMode: InputMode;
  draft: ManualNodeDraft;
  viaProxy: boolean;
  interval: IntervalChoice;
  customMinutes: string;
  userAgent: string;
  filePath: string;
  localError: string | null;
}

const MAX_INTERVAL_MIN = 4294967295;

const CHOICE_MINUTES: Record<Exclude<IntervalChoice, "disabled" | "custom">, number> = { "1h": 60, "12h": 720, "24h": 1440 };

function emptyState(): AddConfigState {
  return {
    type: "subscription",
    localKind: "node",
    name: "",
    url: "",
    content: "",
    inputMode: "paste",
    draft: defaultNodeDraft(),
    viaProxy: false,
    interval: "24h",
    customMinutes: "",
    userAgent: "",
    filePath: "",
    localError: null,
  };
}

function choiceFor(minutes: number): IntervalChoice {
  if (minutes === 60) return "1h";
  if (minutes === 720) return "12h";
  if (minutes === 1440) return "24h";
  return "custom";
}

/** The state the dialog opens with, from its owner's record or from nothing. */
export function initialAddConfigState(initial: AddConfigInitial | null | undefined): AddConfigState {
  const state = emptyState();
  if (!initial) return state;
  const server = initial.node?.server;
  const minutes = initial.autoUpdateIntervalMin ?? DEFAULT_AUTO_UPDATE_MIN;
  const autoUpdate = initial.autoUpdate !== false;
  return {
    ...state,
    type: initial.kind === "url" ? "subscription" : initial.kind === "custom" ? "custom" : "local",
    // A node given only as a link opens as pasted text.
    localKind: initial.kind === "node" && typeof server === "string" && server !== "" ? "node" : "multi",
    name: initial.name ?? "",
    url: initial.url ?? "",
    content: initial.content || initial.uri || "",
    draft: initial.node ?? defaultNodeDraft(),
    viaProxy: Boolean(initial.viaProxy),
    userAgent: initial.userAgent ?? "",
    interval: autoUpdate ? choiceFor(minutes) : "disabled",
    customMinutes: autoUpdate ? String(minutes) : "",
  };
}

export function payloadKind(state: Pick<AddConfigState, "type" | "localKind">): PayloadKind {
  if (state.type === "subscription") return "url";
  if (state.type === "custom") return "custom";
  return state.localKind === "node" ? "node" : "text";
}

/** Whole minutes from 1 to 2^32 - 1, written in decimal digits only; anything else is nothing. */
export function parseIntervalMinutes(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const minutes = Number(trimmed);
  return minutes >= 1 && minutes <= MAX_INTERVAL_MIN ? minutes : null;
}

export function intervalMinutes(choice: IntervalChoice, customText: string): number {
  if (choice === "custom") return parseIntervalMinutes(customText) ?? DEFAULT_AUTO_UPDATE_MIN;
  if (choice === "disabled") return DEFAULT_AUTO_UPDATE_MIN;
  return CHOICE_MINUTES[choice];
}

/** An http(s) address without its fragment, in its standard form; anything else is nothing. */
export function normalizeSubscriptionUrl(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  url.hash = "";
  return url.href;
}

/** Whether the address is already among the stored ones, as far as a subscription is concerned. */
export function isDuplicateUrl(url: string, existing: readonly string[]): boolean {
  if (url.trim() === "") return false;
  const mine = normalizeSubscriptionUrl(url);
  return mine !== null && existing.some((other) => normalizeSubscriptionUrl(other) === mine);
}

export type CustomConfigKind = "singbox" | "mihomo" | "xray" | null;

const MIHOMO_KEY = /^\s*(proxies|proxy-groups|mixed-port|port|socks-port|listeners|rules|external-controller|tun)\s*:/m;

/** A guess at which core a complete configuration was written for; only a hint, never a refusal. */
export function detectCustomConfigKind(content: string): CustomConfigKind {
  const trimmed = content.trim();
  if (!trimmed.startsWith("{")) return MIHOMO_KEY.test(trimmed) ? "mihomo" : null;
  let value: unknown;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  let singbox = false;
  let xray = false;
  for (const key of ["outbounds", "inbounds"]) {
    const list = record[key];
    if (!Array.isArray(list)) continue;
    for (const item of list) {
      if (typeof item !== "object" || item === null || Array.isArray(item)) continue;
      const entry = item as Record<string, unknown>;
      if (typeof entry.type === "string") singbox = true;
      if (typeof entry.protocol === "string") xray = true;
    }
  }
  if (singbox === xray) return null;
  return singbox ? "singbox" : "xray";
}

export function customIntervalInvalid(state: AddConfigState): boolean {
  return state.interval === "custom" && parseIntervalMinutes(state.customMinutes) === null;
}

export function canSubmit(state: AddConfigState, busy: boolean): boolean {
  if (busy) return false;
  const kind = payloadKind(state);
  switch (kind) {
    case "url":
      return !customIntervalInvalid(state) && state.url.trim() !== "";
    case "text":
    case "custom":
      return state.content.trim() !== "";
    case "node":
      return state.name.trim() !== "" && isNodeDraftValid(state.draft);
  }
}

export function buildPayload(state: AddConfigState): AddConfigPayload {
  const kind = payloadKind(state);
  const name = state.name.trim();
  const payload: AddConfigPayload = {
    name,
    kind,
    viaProxy: kind === "url" && state.viaProxy,
    autoUpdate: kind === "url" && state.interval !== "disabled",
    autoUpdateIntervalMin: intervalMinutes(state.interval, state.customMinutes),
  };
  if (kind === "url") {
    payload.url = state.url.trim();
    const agent = state.userAgent.trim();
    if (agent !== "") payload.userAgent = agent;
  } else if (kind === "node") {
    const node: ManualNodeDraft = { ...state.draft };
    const own = typeof node.name === "string" ? node.name.trim() : "";
    if (name !== "") node.name = name;
    else if (own !== "") node.name = own;
    else delete node.name;
    payload.node = node;
  } else {
    payload.content = state.content.trim();
  }
  return payload;
}

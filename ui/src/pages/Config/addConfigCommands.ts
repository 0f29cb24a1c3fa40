// Sends what the add dialog gathered as the one command its kind stands for.
// The Profiles page and the simple servers page add profiles the same way.

import { addSubscriptionCustom, addSubscriptionNode, addSubscriptionText, addSubscriptionUrl } from "../../api/subscriptions";
import type { ImportResult } from "../../api/types";
import type { AddConfigPayload } from "./AddConfigModal";

export function sendAddPayload(payload: AddConfigPayload): Promise<ImportResult> {
  const { name } = payload;
  switch (payload.kind) {
    case "url":
      return addSubscriptionUrl({
        name,
        url: payload.url ?? "",
        viaProxy: payload.viaProxy,
        autoUpdate: payload.autoUpdate,
        autoUpdateIntervalMin: payload.autoUpdateIntervalMin,
        userAgent: payload.userAgent ?? null,
      });
    case "text":
      return addSubscriptionText(name, payload.content ?? "");
    case "custom":
      return addSubscriptionCustom(name, payload.content ?? "");
    case "node":
      return addSubscriptionNode(name, null, payload.node ?? {});
  }
}

// Test environment: each test starts with empty storage and a clean root element.
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom knows <dialog> but not showModal() and close(): the open attribute
// stands in for both. What the browser adds (the top layer, the page behind
// made inert) is for the browser tests to see.
if (typeof HTMLDialogElement !== "undefined" && !HTMLDialogElement.prototype.showModal) {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.open = true;
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    if (!this.open) return;
    this.open = false;
    this.dispatchEvent(new Event("close"));
  };
}

// waitFor and findBy* give a loaded machine 5 s (1 s by default) before failing.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  const root = document.documentElement;
  root.removeAttribute("style");
  for (const name of ["data-theme", "data-ui-mode", "data-ui-scaled", "data-glass-frost"]) root.removeAttribute(name);
});

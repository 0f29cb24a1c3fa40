// Test environment: each test starts with empty storage and a clean root element.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  const root = document.documentElement;
  root.removeAttribute("style");
  for (const name of ["data-theme", "data-ui-mode", "data-ui-scaled", "data-glass-frost"]) root.removeAttribute(name);
});

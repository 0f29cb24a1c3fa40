// Test environment: each test starts with empty storage and a clean root element.
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// waitFor and findBy* give a loaded machine 5 s (1 s by default) before failing.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  const root = document.documentElement;
  root.removeAttribute("style");
  for (const name of ["data-theme", "data-ui-mode", "data-ui-scaled", "data-glass-frost"]) root.removeAttribute(name);
});

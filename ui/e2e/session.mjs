// The program and a browser on a profile of its own, brought up and taken down
// together: what every browser test starts from.

import { openBrowser } from "./browser.mjs";
import { startProgram } from "./program.mjs";

/**
 * Starts the program (`options` as for startProgram; `options.browserArgs`
 * go to Chromium) and opens the browser
 * whose screenshots go under `shotsName`. When the browser fails to open, the
 * program is stopped before the failure is passed on.
 */
export async function startSession(shotsName, options = {}) {
  const program = await startProgram(options);
  try {
    const browser = await openBrowser(program.profileDir, shotsName, options.browserArgs);
    return { program, browser, page: browser.page, driver: browser.driver };
  } catch (error) {
    await program.stop();
    throw error;
  }
}

// How long closing the browser may take. Playwright's close can wait for
// ever on a browser that went away underneath it; the tests have reported by
// then, so the program is stopped and the file ends all the same.
const CLOSE_MS = 20_000;

/** Closes what startSession brought up, whichever part of it did come up. */
export async function endSession({ program, browser }) {
  try {
    if (browser) {
      let timer;
      const late = new Promise((resolve) => {
        timer = setTimeout(() => resolve("late"), CLOSE_MS);
      });
      const closed = await Promise.race([browser.context.close().then(() => "closed"), late]);
      clearTimeout(timer);
      if (closed === "late") process.stderr.write(`the browser did not close within ${CLOSE_MS} ms; going on\n`);
    }
  } finally {
    await program?.stop();
  }
}

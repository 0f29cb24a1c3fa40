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

/** Closes what startSession brought up, whichever part of it did come up. */
export async function endSession({ program, browser }) {
  await browser?.context.close();
  await program?.stop();
}

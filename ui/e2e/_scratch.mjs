import { openBrowser } from "./browser.mjs";
import { startProgram } from "./program.mjs";
const program = await startProgram(process.env.FAKE ? { fake: true } : { storeText: process.env.STORE ? (await import(process.env.STORE)).default() : (await import("./fixtures.mjs")).providerStoreText([], []) });
const b = await openBrowser(program.profileDir, "_scratch");
const page = b.page;
try {
  const fn = (await import(process.argv[2])).default;
  await fn({ program, page, driver: b.driver });
} finally {
  await b.context.close();
  await program.stop();
}

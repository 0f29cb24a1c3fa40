// CONNECT tunnels through a running core's mixed port, for the browser tests
// that need live connections on the program's pages.

import { connect } from "node:net";
import { STEP_MS } from "./browser.mjs";

/**
 * A tunnel through the mixed port to `host`:`port`. It stays open (and is
 * pushed onto `keep`) until the test destroys it.
 */
export function openTunnel(mixed, host, port, keep) {
  return new Promise((resolve, reject) => {
    const socket = connect(mixed, "127.0.0.1");
    socket.setTimeout(STEP_MS, () => socket.destroy(new Error("tunnel timed out")));
    socket.once("error", reject);
    let head = "";
    const onData = (chunk) => {
      head += chunk.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      socket.off("data", onData);
      if (!head.startsWith("HTTP/1.1 200")) return reject(new Error(`CONNECT refused: ${head}`));
      keep.push(socket);
      resolve(socket);
    };
    socket.on("data", onData);
    socket.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
  });
}

// A release host for the core download tests, served on loopback: its API,
// its release pages and a download mirror holding one sing-box archive.

import { createHash, randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { gzipSync } from "node:zlib";

export const RELEASE = "v1.12.0";
export const PLATFORM = process.arch === "arm64" ? "linux-arm64" : "linux-amd64";

/** A gzipped tar holding one executable file. */
function tarGz(name, text) {
  const body = Buffer.from(text);
  const header = Buffer.alloc(512);
  const put = (value, at, length) => header.write(value, at, length, "ascii");
  put(name, 0, 100);
  put("0000755\0", 100, 8);
  put("0000000\0", 108, 8);
  put("0000000\0", 116, 8);
  put(`${body.length.toString(8).padStart(11, "0")}\0`, 124, 12);
  put(`${Math.floor(Date.now() / 1000).toString(8).padStart(11, "0")}\0`, 136, 12);
  put("        ", 148, 8);
  put("0", 156, 1);
  put("ustar\0", 257, 6);
  put("00", 263, 2);
  let sum = 0;
  for (const byte of header) sum += byte;
  put(`${sum.toString(8).padStart(6, "0")}\0 `, 148, 8);
  const padding = Buffer.alloc((512 - (body.length % 512)) % 512);
  return gzipSync(Buffer.concat([header, body, padding, Buffer.alloc(1024)]));
}

/**
 * The release host, its API and the download mirror: the latest sing-box
 * release is RELEASE, its archive holds a script that prints that version
 * (with noise that does not compress away), and everything else is missing.
 * Each request's path is pushed to `requests`. With `slowMs` the archive
 * comes in four slices that many milliseconds apart, so that a download can
 * be watched while it runs. While `publishDigest()` is true the API names the
 * archive's size and digest (else it answers 404).
 */
export function serveReleases(requests, { slowMs = 0, publishDigest = () => false } = {}) {
  const noise = Array.from({ length: 100 }, () => `# ${randomBytes(32).toString("hex")}\n`).join("");
  const archive = tarGz(`sing-box-${RELEASE.slice(1)}/sing-box`, `#!/bin/sh\necho 'sing-box version ${RELEASE.slice(1)}'\n${noise}`);
  const assetName = `sing-box-${RELEASE.slice(1)}-${PLATFORM}.tar.gz`;
  const digest = createHash("sha256").update(archive).digest("hex");
  const server = createServer((request, response) => {
    requests.push(request.url);
    if (publishDigest() && request.url === `/api/repos/SagerNet/sing-box/releases/tags/${RELEASE}`) {
      const details = { tag_name: RELEASE, assets: [{ name: assetName, size: archive.length, digest: `sha256:${digest}` }] };
      response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(details));
    } else if (request.url === "/SagerNet/sing-box/releases/latest") {
      response.writeHead(302, { location: `/SagerNet/sing-box/releases/tag/${RELEASE}` }).end();
    } else if (request.url.startsWith("/mirror/") && request.url.endsWith(assetName)) {
      response.writeHead(200, { "content-type": "application/gzip", "content-length": archive.length });
      if (!slowMs) {
        response.end(archive);
        return;
      }
      // Four slices, slowMs apart: the download reports its progress on the way.
      const slice = Math.ceil(archive.length / 4);
      const send = (at) => {
        if (at + slice >= archive.length) response.end(archive.subarray(at));
        else {
          response.write(archive.subarray(at, at + slice));
          setTimeout(() => send(at + slice), slowMs);
        }
      };
      send(0);
    } else {
      response.writeHead(404).end("not here");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

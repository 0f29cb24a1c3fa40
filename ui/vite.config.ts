/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { availableParallelism } from "node:os";

// The page may load and contact nothing but the program's own origin. The bridge
// sends the same policy as a header; the meta copy keeps a page opened from the
// built files just as closed. Pictures may be inline data (tray style previews).
export const contentSecurityPolicy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "font-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

function cspMeta(): Plugin {
  return {
    name: "brevanto-csp-meta",
    apply: "build",
    transformIndexHtml(html) {
      return html.replace(
        "<head>",
        `<head>\n    <meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy}" />`,
      );
    },
  };
}

export default defineConfig({
  plugins: [react(), cspMeta()],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2021",
    sourcemap: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  // The tray previews are drawn from the program's own icon sources.
  server: { host: "127.0.0.1", port: 1420, strictPort: true, fs: { allow: [".", "../src/icons/art"] } },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A loaded two-core machine renders slowly; a fault still fails, only later.
    testTimeout: 20_000,
    // One worker per core: vitest's own default leaves one core out, which on
    // a two-core machine ran every file in one worker (77 s against 50 s).
    maxWorkers: Math.max(2, availableParallelism()),
  },
});

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { errorText, logFrontend } from "./api/client";
import { App } from "./shell/App";
import { installFastTooltip } from "./shell/fastTooltip";
import { followCoreDownloads } from "./state/coreDownloadStore";
import "./styles/index.css";

installFastTooltip();

// The webview's own context menu (reload, inspect, back) has no place in the app.
document.addEventListener("contextmenu", (event) => event.preventDefault(), true);

window.addEventListener("error", (event) => {
  void logFrontend(`uncaught: ${event.message} @ ${event.filename || "?"}:${event.lineno || "?"}`);
});
window.addEventListener("unhandledrejection", (event) => {
  void logFrontend(`unhandled rejection: ${errorText(event.reason)}`);
});

followCoreDownloads();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

import { useEffect, useRef, useState } from "react";
import { restartProxy } from "../api/proxy";
import { CoreDownloadToast } from "../components/CoreDownloadToast";
import { useGlobalShortcuts } from "../hooks/useGlobalShortcuts";
import { DashboardPage } from "../pages/Dashboard/DashboardPage";
import { requestAddProfile } from "../state/addProfileRequest";
import { usePendingImport } from "../state/pendingImport/PendingImportProvider";
import {
  ConfigPage,
  LogsPage,
  NodesPage,
  preloadNodesPage,
  proTabs,
  SettingsPage,
  TrafficPage,
  type ProPageId,
} from "./pages";
import { QuickMenu } from "./QuickMenu";
import { StatusPill } from "./StatusPill";
import { ThemeSwitch } from "./ThemeSwitch";
import { TopNav } from "./TopNav";

function ProFallback() {
  return (
    <div className="page page-fallback" aria-busy="true">
      <div className="skel skel-line skel-w-40" />
      <div className="skel skel-block" />
      <div className="skel skel-line skel-w-60" />
      <div className="skel skel-line skel-w-50" />
    </div>
  );
}

function ProPage({ id, go }: { id: ProPageId; go: (id: ProPageId) => void }) {
  const fallback = <ProFallback />;
  switch (id) {
    case "dashboard":
      return (
        <DashboardPage
          onOpenConfig={() => go("config")}
          onAddProfile={() => {
            requestAddProfile();
            go("config");
          }}
          onOpenNodes={() => go("nodes")}
          onOpenTraffic={() => go("traffic")}
        />
      );
    case "nodes":
      return <NodesPage fallback={fallback} />;
    case "config":
      return <ConfigPage fallback={fallback} />;
    case "traffic":
      return <TrafficPage fallback={fallback} />;
    case "logs":
      return <LogsPage fallback={fallback} />;
    case "settings":
      return <SettingsPage fallback={fallback} />;
  }
}

export function ProShell() {
  const [page, setPage] = useState<ProPageId>("dashboard");
  const { prefill, token } = usePendingImport();

  // A new import link opens the profiles page, whose dialog takes the prefill.
  const seenToken = useRef(token);
  useEffect(() => {
    if (token !== seenToken.current && prefill) setPage("config");
    seenToken.current = token;
  }, [token, prefill]);

  // After the first paint, so that the home view never waits for it.
  useEffect(() => preloadNodesPage(), []);

  const table: Record<string, () => void> = { r: () => void restartProxy() };
  for (const tab of proTabs) table[tab.shortcut] = () => setPage(tab.id);
  useGlobalShortcuts(table);

  return (
    <div className="app-shell">
      <TopNav
        tabs={proTabs}
        active={page}
        onSelect={setPage}
        tools={
          <>
            <ThemeSwitch />
            <StatusPill />
            <QuickMenu />
          </>
        }
      />
      <main className="main">
        <div key={page} className={`page-enter${page === "settings" ? " settings-enter" : ""}`}>
          <ProPage id={page} go={setPage} />
        </div>
      </main>
      <CoreDownloadToast />
    </div>
  );
}

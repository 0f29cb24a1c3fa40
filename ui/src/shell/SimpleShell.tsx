import { useEffect, useRef, useState } from "react";
import { restartProxy } from "../api/proxy";
import { useGlobalShortcuts } from "../hooks/useGlobalShortcuts";
import { SimpleConnectView } from "../pages/SimpleConnect/SimpleConnectView";
import { usePendingImport } from "../state/pendingImport/PendingImportProvider";
import { simpleTabs, SimpleServersPage, SimpleSettingsPage, SimpleTrafficPage, type SimplePageId } from "./pages";
import { QuickMenu } from "./QuickMenu";
import { TopNav } from "./TopNav";

function SimpleFallback() {
  return (
    <div className="simple-page" aria-busy="true">
      <div className="skel skel-block" />
      <div className="skel skel-line skel-w-60" />
      <div className="skel skel-line skel-w-40" />
    </div>
  );
}

function SimplePage({ id, go }: { id: SimplePageId; go: (id: SimplePageId) => void }) {
  const fallback = <SimpleFallback />;
  switch (id) {
    case "connect":
      return <SimpleConnectView onOpenServers={() => go("servers")} onOpenTraffic={() => go("traffic")} />;
    case "servers":
      return <SimpleServersPage fallback={fallback} />;
    case "traffic":
      return <SimpleTrafficPage fallback={fallback} />;
    case "settings":
      return <SimpleSettingsPage fallback={fallback} />;
  }
}

export function SimpleShell() {
  const [page, setPage] = useState<SimplePageId>("connect");
  const { prefill, token } = usePendingImport();

  const seenToken = useRef(token);
  useEffect(() => {
    if (token !== seenToken.current && prefill) setPage("servers");
    seenToken.current = token;
  }, [token, prefill]);

  const table: Record<string, () => void> = { r: () => void restartProxy() };
  for (const tab of simpleTabs) table[tab.shortcut] = () => setPage(tab.id);
  useGlobalShortcuts(table);

  return (
    <div className={`app-shell simple-shell${page === "connect" ? " dashboard-shell" : ""}`}>
      <TopNav tabs={simpleTabs} active={page} onSelect={setPage} simple tools={<QuickMenu />} />
      <main className="main simple-main">
        <div key={page} className="page-enter">
          <SimplePage id={page} go={setPage} />
        </div>
      </main>
    </div>
  );
}

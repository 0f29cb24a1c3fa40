import type { ReactNode } from "react";
import { useHiddenTabs } from "../hooks/useHiddenTabs";
import { useTabIndicator } from "../hooks/useTabIndicator";
import { useI18n } from "../i18n/LocaleProvider";
import type { TabDef } from "./pages";

interface TopNavProps<Id extends string> {
  tabs: ReadonlyArray<TabDef<Id>>;
  active: Id;
  onSelect: (id: Id) => void;
  simple?: boolean;
  tools: ReactNode;
}

/** The top bar of both shells: brand, tabs with a sliding indicator, tools. */
export function TopNav<Id extends string>({ tabs, active, onSelect, simple = false, tools }: TopNavProps<Id>) {
  const { t } = useI18n();
  const { rowRef, indicatorStyle } = useTabIndicator(active, simple);
  const { hidden, scroll } = useHiddenTabs(rowRef, active);
  // The arrows only show that more tabs are there and scroll to them with the
  // pointer; from the keyboard Tab reaches every tab and scrolls it into sight.
  const more = (direction: 1 | -1) => (
    <span className={`topnav-more ${direction < 0 ? "before" : "after"}`} aria-hidden="true" onClick={() => scroll(direction)}>
      {direction < 0 ? "‹" : "›"}
    </span>
  );
  // The bar is a plain box around its named navigation, not a <header>: as a
  // banner it would be a second nameless landmark beside <main>, and Orca
  // tells two landmarks of the same name apart by asking the page for screen
  // coordinates whenever focus moves from one to the other (see Field).
  return (
    <div className={`topnav-wrap${simple ? " simple-topnav-wrap" : ""}`}>
      <nav className={`topnav${simple ? " simple-topnav" : ""}`} aria-label={t(simple ? "names.navSimple" : "names.navMain")}>
        {!simple && <span className="topnav-glow" aria-hidden="true" />}
        <span className={`topnav-brand${simple ? " simple-brand" : ""}`} title="Brevanto">
          <span className="topnav-mark" aria-hidden="true">
            ◈
          </span>
          {!simple && <span className="topnav-brand-text">BREVANTO</span>}
        </span>
        <span className="topnav-divider" aria-hidden="true" />
        {hidden.before && more(-1)}
        <div className={`topnav-items${simple ? " simple-topnav-items" : ""}`} ref={rowRef}>
          <span className="topnav-indicator" aria-hidden="true" style={indicatorStyle} />
          {tabs.map((tab) => (
            <button
              key={tab.id}
              type="button"
              data-tab-id={tab.id}
              className={`topnav-item${tab.id === active ? " active" : ""}`}
              aria-current={tab.id === active ? "page" : undefined}
              onClick={() => onSelect(tab.id)}
            >
              {t(tab.label)}
            </button>
          ))}
        </div>
        {hidden.after && more(1)}
        <div className={`topnav-tools${simple ? " simple-topnav-tools" : ""}`}>{tools}</div>
      </nav>
    </div>
  );
}

// Small pieces the chain tab and the chain editor share.

import { menuTrigger } from "../../../hooks/useMenuKeyboard";
import { useI18n } from "../../../i18n/LocaleProvider";

/** Three stacked layers: the mark of a pool wherever a hop may be a pool. */
export function PoolGlyph({ className }: { className?: string }) {
  return (
    <svg className={className} width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" fill="none">
      <path d="M6 1 L11 3.5 L6 6 L1 3.5 Z" stroke="currentColor" strokeWidth="1.1" strokeLinejoin="round" />
      <path d="M1 6 L6 8.5 L11 6" stroke="currentColor" strokeWidth="1.1" strokeLinejoin="round" />
      <path d="M1 8.5 L6 11 L11 8.5" stroke="currentColor" strokeWidth="1.1" strokeLinejoin="round" />
    </svg>
  );
}

export interface RowMenuItem {
  key: string;
  label: string;
  danger?: boolean;
  action: () => void;
}

/** A row's "⋮" menu; the tab keeps which one is open, so one is open at a time. */
export function RowActionMenu({
  id,
  openId,
  setOpenId,
  items,
  up,
}: {
  id: string;
  openId: string | null;
  setOpenId: (id: string | null) => void;
  items: ReadonlyArray<RowMenuItem>;
  up: boolean;
}) {
  const { t } = useI18n();
  const open = openId === id;
  return (
    <div className="rule-menu chain-menu" data-chain-menu>
      <button
        type="button"
        className="rule-menu-trigger"
        aria-label={t("common.actions")}
        {...menuTrigger(open)}
        onClick={() => setOpenId(open ? null : id)}
      >
        ⋮
      </button>
      {open && (
        <div className={`rule-menu-pop chain-menu-pop${up ? " up" : ""}`} role="menu">
          {items.map((item) => (
            <button
              key={item.key}
              type="button"
              role="menuitem"
              className={`rule-menu-item${item.danger ? " danger" : ""}`}
              onClick={() => {
                setOpenId(null);
                item.action();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

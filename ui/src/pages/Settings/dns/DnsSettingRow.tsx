import type { ReactNode, RefObject } from "react";
import { Dialog } from "../../../components/Dialog";

/** One setting: its title and description on the left, its control on the right. */
export function DnsSettingRow({ title, desc, children }: { title: string; desc?: string; children: ReactNode }) {
  return (
    <div className="dns-setting-row">
      <div className="dns-setting-text">
        <div className="dns-setting-title">{title}</div>
        {desc ? <div className="dns-setting-desc">{desc}</div> : null}
      </div>
      <div className="dns-setting-control">{children}</div>
    </div>
  );
}

/** A dialog of the DNS tabs: a click on the backdrop or on "×" closes it. */
export function DnsModal({
  title,
  className,
  onClose,
  initialFocus,
  children,
}: {
  title: string;
  className: string;
  onClose: () => void;
  initialFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
}) {
  return (
    <Dialog className={className} title={title} onClose={onClose} closeOnBackdrop initialFocus={initialFocus} onBody>
      {children}
    </Dialog>
  );
}

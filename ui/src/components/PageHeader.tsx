import type { ReactNode } from "react";

export function PageHeader({
  title,
  desc,
  actions,
  className,
}: {
  title: ReactNode;
  desc?: ReactNode;
  actions?: ReactNode;
  className?: string;
}) {
  return (
    <div className={className ? `page-header ${className}` : "page-header"}>
      <div>
        <h1>{title}</h1>
        {desc !== undefined && desc !== null && <div className="page-desc">{desc}</div>}
      </div>
      {actions && <div className="header-actions">{actions}</div>}
    </div>
  );
}

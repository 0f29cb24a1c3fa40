// The Nodes page's rows and cards, and the window of them that is rendered.
// A row renders again only when something it shows changed: scrolling mounts
// the rows that come into view and leaves the others alone.

import { Fragment, memo, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import type { NodeView } from "../../api/types";
import { menuTrigger } from "../../hooks/useMenuKeyboard";
import { useVirtualRange } from "../../hooks/useVirtualRange";
import { useI18n } from "../../i18n/LocaleProvider";
import type { Translate } from "../../i18n/translate";
import { nodeBadges, nodeTooltipAttrs } from "../../lib/nodeText";
import { Spinner } from "../../components/Spinner";

export type TestKind = "real" | "ping";

/** What a row's latency cell shows besides the node's own latency. */
export type LatencyMark = "testing" | "unsupported" | null;

/** The page's handlers; one object for the page's life, so that rows never render again for them. */
export interface RowActions {
  select: (node: NodeView) => void;
  toggleFavorite: (event: MouseEvent, node: NodeView) => void;
  setMenu: (id: string | null) => void;
  showDetail: (node: NodeView) => void;
  edit: (node: NodeView) => void;
  test: (node: NodeView, kind: TestKind) => void;
}

interface RowProps {
  node: NodeView;
  active: boolean;
  /** Custom mode: the nodes of a hand-written configuration, which cannot be chosen or starred. */
  readonly: boolean;
  mark: LatencyMark;
  testKind: TestKind;
  sidecar: string | undefined;
  actions: RowActions;
}

interface ListRowProps extends RowProps {
  /** The one row of the list that Tab stops at; the arrow keys move between rows. */
  tabbable: boolean;
}

interface CardProps extends RowProps {
  menuOpen: boolean;
  selecting: boolean;
  coreIsXray: boolean;
  /** The grid's one Tab stop: the page moves focus between cards with the arrow keys. */
  tabbable: boolean;
  /** Where the card stands among the nodes of its group (all nodes when not grouped), from 1. */
  position: number;
  /** How many nodes that group holds. */
  of: number;
}

function latencyClass(ms: number): string {
  return ms < 200 ? "lat-good" : ms < 300 ? "lat-ok" : "lat-slow";
}

/** What a latency cell says to assistive technology: the figure, or a word where the cell shows a glyph. */
function latencyWords(node: NodeView, mark: LatencyMark, testKind: TestKind, t: Translate): string {
  if (mark === "testing") return t("nodes.testingAria");
  if (mark === "unsupported") return t(testKind === "ping" ? "nodes.pingUnsupported" : "nodes.latencyNeedsCore");
  if (typeof node.latency_ms === "number" && node.latency_ms >= 0) return `${node.latency_ms}ms`;
  if (node.latency_at !== null && node.latency_at !== undefined) return "timeout";
  return t("nodes.notTested");
}

function LatencyBadge({ node, mark, testKind }: { node: NodeView; mark: LatencyMark; testKind: TestKind }) {
  const { t } = useI18n();
  if (mark === "testing") return <Spinner label={t("nodes.testingAria")} />;
  if (mark === "unsupported") {
    const text = latencyWords(node, mark, testKind, t);
    return (
      <span className="lat lat-none" title={text}>
        {text}
      </span>
    );
  }
  if (typeof node.latency_ms === "number" && node.latency_ms >= 0) {
    return <span className={`lat mono ${latencyClass(node.latency_ms)}`}>{node.latency_ms}ms</span>;
  }
  if (node.latency_at !== null && node.latency_at !== undefined) return <span className="lat mono lat-timeout">timeout</span>;
  // The dash is read as words.
  return (
    <span className="lat mono lat-none" role="img" aria-label={t("nodes.notTested")}>
      —
    </span>
  );
}

function Heart({ node, actions }: { node: NodeView; actions: RowActions }) {
  const { t } = useI18n();
  return (
    <button
      type="button"
      className={`node-fav-btn${node.favorite ? " on" : ""}`}
      title={t("nodes.favoriteToggleHint")}
      aria-label={t(node.favorite ? "names.favoriteRemove" : "names.favoriteAdd", { name: node.name })}
      // The row or card is the Tab stop and the arrow keys reach the heart.
      tabIndex={-1}
      onClick={(event) => actions.toggleFavorite(event, node)}
    >
      {node.favorite ? "♥" : "♡"}
    </button>
  );
}

/** The protocol with its badges, as the tags show them. */
function protoWords(node: NodeView, sidecar: string | undefined): string {
  return [node.protocol, ...nodeBadges(node), ...(sidecar ? [sidecarName(sidecar)] : [])].join(" ");
}

function sidecarName(sidecar: string): string {
  return sidecar === "xray" ? "Xray" : "mihomo";
}

function ProtoTags({ node, sidecar, cell = false }: { node: NodeView; sidecar: string | undefined; cell?: boolean }) {
  return (
    <span
      className="node-proto-tags"
      role={cell ? "gridcell" : undefined}
      aria-label={cell ? protoWords(node, sidecar) : undefined}
    >
      {/* The spaces lay nothing out between the chips; they keep the words apart where the text is read. */}
      <code>{node.protocol}</code>
      {nodeBadges(node).map((badge) => (
        <Fragment key={badge}>
          {" "}
          <span className="node-proto-feat">{badge}</span>
        </Fragment>
      ))}
      {sidecar && (
        <>
          {" "}
          <span className="sidecar-tag">{sidecarName(sidecar)}</span>
        </>
      )}
    </span>
  );
}

/**
 * A row of the list view: a row of the node grid that the keyboard reaches
 * (the page moves focus between rows with the arrow keys), chosen with Enter
 * or Space as with a click.
 */
export const NodeListRow = memo(function NodeListRow({ node, active, readonly, mark, testKind, sidecar, actions, tabbable }: ListRowProps) {
  const { t } = useI18n();
  // Each cell and the row are named in so many words: the desktop window's
  // accessibility bridge names neither from their text, and a reader there
  // would meet an unnamed row.
  const favorite = t(node.favorite ? "names.favoriteRemove" : "names.favoriteAdd", { name: node.name });
  const cells = {
    sub: node.subscription_name ?? "",
    proto: protoWords(node, sidecar),
    host: node.server,
    port: String(node.port),
    latency: latencyWords(node, mark, testKind, t),
  };
  const rowName = [node.name, node.favorite ? t("nodes.favoriteMark") : "", ...Object.values(cells)].filter(Boolean).join(", ");
  return (
    <div
      className={`node-list-row node-virtual-row${active ? " row-active" : ""}${readonly ? " readonly" : ""}`}
      role="row"
      aria-label={rowName}
      aria-selected={active}
      tabIndex={tabbable ? 0 : -1}
      data-row-key={node.id}
      {...nodeTooltipAttrs(node, t)}
      onClick={readonly ? undefined : () => actions.select(node)}
      onKeyDown={(event: KeyboardEvent) => {
        if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
        event.preventDefault();
        if (!readonly) actions.select(node);
      }}
    >
      <span className="node-list-lead" role="gridcell" aria-label={readonly ? undefined : favorite}>
        {!readonly && <Heart node={node} actions={actions} />}
        <span className="node-dot" aria-hidden="true">
          {active ? "●" : "○"}
        </span>
      </span>
      <span className="node-list-name" role="gridcell" aria-label={node.name}>
        {node.name}
      </span>
      <span className="node-list-sub" role="gridcell" aria-label={cells.sub || undefined}>
        <span className="node-sub-label">{cells.sub}</span>
      </span>
      <ProtoTags node={node} sidecar={sidecar} cell />
      <span className="node-list-host mono" role="gridcell" aria-label={cells.host}>
        {node.server}
      </span>
      <span className="node-list-port mono" role="gridcell" aria-label={cells.port}>
        {node.port}
      </span>
      <span className="node-list-latency" role="gridcell" aria-label={cells.latency}>
        <LatencyBadge node={node} mark={mark} testKind={testKind} />
      </span>
    </div>
  );
});

function CardMenu({ node, open, readonly, testing, coreIsXray, actions, tabbable }: {
  node: NodeView;
  open: boolean;
  readonly: boolean;
  testing: boolean;
  coreIsXray: boolean;
  actions: RowActions;
  tabbable: boolean;
}) {
  const { t } = useI18n();
  const act = (event: MouseEvent, action: () => void) => {
    event.stopPropagation();
    actions.setMenu(null);
    action();
  };
  return (
    <div className="sub-menu" data-node-menu onClick={(e) => e.stopPropagation()}>
      <button
        type="button"
        className="sub-menu-trigger"
        tabIndex={tabbable ? 0 : -1}
        aria-label={t("names.nodeActions", { name: node.name })}
        {...menuTrigger(open)}
        onClick={() => actions.setMenu(open ? null : node.id)}
      >
        ⋮
      </button>
      {open && (
        <div className="sub-menu-pop" role="menu">
          <button type="button" role="menuitem" className="sub-menu-item" onClick={(e) => act(e, () => actions.showDetail(node))}>
            {t("nodes.ctxDetails")}
          </button>
          {!readonly && node.protocol !== "unknown" && (
            <button type="button" role="menuitem" className="sub-menu-item" onClick={(e) => act(e, () => actions.edit(node))}>
              {t("nodes.ctxEdit")}
            </button>
          )}
          <button
            type="button"
            role="menuitem"
            className="sub-menu-item"
            disabled={testing || coreIsXray}
            title={coreIsXray ? t("nodes.realLatencyXrayUnsupported") : undefined}
            onClick={(e) => act(e, () => actions.test(node, "real"))}
          >
            {t("nodes.ctxTestReal")}
          </button>
          <button
            type="button"
            role="menuitem"
            className="sub-menu-item"
            disabled={testing}
            onClick={(e) => act(e, () => actions.test(node, "ping"))}
          >
            {t("nodes.ctxTestPing")}
          </button>
        </div>
      )}
    </div>
  );
}

export const NodeCard = memo(function NodeCard(props: CardProps) {
  const { node, active, readonly, mark, testKind, sidecar, actions, menuOpen, selecting, coreIsXray, tabbable, position, of } = props;
  const { t } = useI18n();
  const disabled = readonly || selecting;
  return (
    <div
      className={`node-card${active ? " active" : ""}${disabled ? " disabled" : ""}`}
      // Only the cards in sight are drawn: each says where it stands itself.
      role="listitem"
      aria-posinset={position}
      aria-setsize={of}
      data-row-key={node.id}
      {...nodeTooltipAttrs(node, t)}
      onClick={disabled ? undefined : () => actions.select(node)}
    >
      <div className="node-card-top">
        <span className="node-dot">{active ? "●" : "○"}</span>
        <span className="node-card-meta">
          <ProtoTags node={node} sidecar={sidecar} />
        </span>
        <span className="node-card-corner">
          {!readonly && <Heart node={node} actions={actions} />}
          <CardMenu
            tabbable={tabbable && readonly}
            node={node}
            open={menuOpen}
            readonly={readonly}
            testing={mark === "testing"}
            coreIsXray={coreIsXray}
            actions={actions}
          />
        </span>
      </div>
      {/* A click anywhere on the card chooses the node; from the keyboard its
          name is the button, so that no control sits inside another. */}
      <div className="node-card-name">
        <button
          type="button"
          className="node-card-pick"
          aria-pressed={active}
          // While the choice is under way it keeps focus: aria-disabled, not disabled.
          disabled={readonly}
          aria-disabled={selecting || undefined}
          tabIndex={tabbable ? 0 : -1}
          onClick={(event) => {
            event.stopPropagation();
            if (!selecting) actions.select(node);
          }}
        >
          {node.name}
        </button>
      </div>
      <div className="node-card-footer">
        <span className="node-sub-label">{node.subscription_name ?? ""}</span>
        <span className="node-card-latency">
          <LatencyBadge node={node} mark={mark} testKind={testKind} />
        </span>
      </div>
    </div>
  );
});

/** The first index whose item ends below `offset` (running sums in `prefix`). */
function firstBelow(prefix: readonly number[], offset: number): number {
  let lo = 0;
  let hi = prefix.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (prefix[mid + 1] > offset) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The rendered window moves in steps of eight rows, not of a pixel: between
// steps a scrolled frame renders nothing at all. The window reaches one step
// beyond the visible part on each side. Each step also repaints the list, so
// fewer, larger steps scroll smoother than steps of two or four rows.
const STEP_PX = 392;
const OVERSCAN_STEPS = 1;

export interface ItemWindow<I> {
  containerRef: (element: HTMLElement | null) => void;
  shown: readonly I[];
  topPad: number;
  bottomPad: number;
}

/**
 * The items near the visible part of the page's scroller (all of them when
 * `virtual` is off), with the heights of the spacers that stand for the rest.
 * `prefix` holds the running sums of the items' heights. Only this part
 * renders again while the page scrolls.
 */
export function VirtualItems<I>({
  items,
  prefix,
  virtual,
  children,
}: {
  items: readonly I[];
  prefix: readonly number[];
  virtual: boolean;
  children: (view: ItemWindow<I>) => ReactNode;
}) {
  const totalHeight = prefix[prefix.length - 1];
  const band = useVirtualRange({
    itemCount: Math.max(1, Math.ceil(totalHeight / STEP_PX)),
    itemSize: STEP_PX,
    overscanRows: OVERSCAN_STEPS,
    enabled: virtual,
  });
  const first = virtual ? firstBelow(prefix, band.start * STEP_PX) : 0;
  let last = items.length;
  if (virtual) {
    const end = Math.min(totalHeight, band.end * STEP_PX);
    last = first;
    while (last < items.length && prefix[last] < end) last += 1;
  }
  return children({
    containerRef: band.containerRef,
    shown: items.slice(first, last),
    topPad: prefix[first],
    bottomPad: totalHeight - prefix[last],
  });
}

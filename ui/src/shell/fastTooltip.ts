// A quick tooltip of the page's own in place of the webview's slow native one.
// Every `title` attribute moves into `data-fast-tip`; the tip shows its text
// (as text, never markup) near the pointer.

const TIP_ID = "brevanto-fast-tip";

export function installFastTooltip(nodeDelayMs = 120, otherDelayMs = 400): void {
  if (document.getElementById(TIP_ID)) return;

  const tip = document.createElement("div");
  tip.id = TIP_ID;
  tip.setAttribute("role", "tooltip");
  Object.assign(tip.style, {
    position: "fixed",
    left: "0px",
    top: "0px",
    zIndex: "9999",
    pointerEvents: "none",
    background: "var(--panel-solid)",
    color: "var(--text)",
    border: "1px solid var(--border)",
    borderRadius: "6px",
    padding: "6px 10px",
    fontSize: "0.78rem",
    lineHeight: "1.55",
    whiteSpace: "pre-line",
    maxWidth: "26rem",
    overflowWrap: "anywhere",
    boxShadow: "0 6px 20px rgba(0, 0, 0, 0.35)",
    visibility: "hidden",
    opacity: "0",
    transition: "opacity 0.12s ease",
  } satisfies Partial<CSSStyleDeclaration>);
  document.body.appendChild(tip);

  const moveTitle = (element: Element) => {
    const title = element.getAttribute("title");
    if (title === null) return;
    element.setAttribute("data-fast-tip", title);
    element.removeAttribute("title");
  };
  const sweep = (root: Element) => {
    moveTitle(root);
    root.querySelectorAll("[title]").forEach(moveTitle);
  };
  sweep(document.documentElement);
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes") {
        if (record.target instanceof Element) moveTitle(record.target);
      } else {
        record.addedNodes.forEach((node) => {
          if (node instanceof Element) sweep(node);
        });
      }
    }
  }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ["title"] });

  let tracked: Element | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let pointerX = 0;
  let pointerY = 0;

  const hide = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    tracked = null;
    tip.style.visibility = "hidden";
    tip.style.opacity = "0";
  };

  const show = (text: string) => {
    timer = null;
    tip.textContent = text;
    // The root may be zoomed; pointer positions are not.
    const zoom = Number.parseFloat(document.documentElement.style.getPropertyValue("zoom")) || 1;
    const x = pointerX / zoom;
    const y = pointerY / zoom;
    const viewWidth = window.innerWidth / zoom;
    const { width, height } = tip.getBoundingClientRect();
    const w = width / zoom;
    const h = height / zoom;
    let left = x + 14;
    let top = y - h - 12;
    if (top < 6) top = y + 18;
    if (left + w > viewWidth - 6) left = Math.max(6, x - w - 14);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
    tip.style.visibility = "visible";
    tip.style.opacity = "1";
  };

  document.addEventListener(
    "pointermove",
    (event) => {
      pointerX = event.clientX;
      pointerY = event.clientY;
    },
    { capture: true, passive: true },
  );
  document.addEventListener(
    "pointerover",
    (event) => {
      pointerX = event.clientX;
      pointerY = event.clientY;
      const target = event.target instanceof Element ? event.target : null;
      const element = target?.closest("[data-fast-tip]") ?? null;
      const text = element?.getAttribute("data-fast-tip") ?? "";
      if (!element || !text.trim()) {
        hide();
        return;
      }
      if (tracked && tracked.getAttribute("data-fast-tip") === text) {
        tracked = element;
        return;
      }
      hide();
      tracked = element;
      const delay = element.getAttribute("data-tip-kind") === "node" ? nodeDelayMs : otherDelayMs;
      timer = setTimeout(() => show(text), delay);
    },
    true,
  );
  document.addEventListener(
    "pointerout",
    (event) => {
      if (!tracked) return;
      const to = event.relatedTarget instanceof Node ? event.relatedTarget : null;
      if (!to || !tracked.contains(to)) hide();
    },
    true,
  );
  document.addEventListener("scroll", hide, { capture: true, passive: true });
  document.addEventListener("pointerdown", hide, true);
  window.addEventListener("blur", hide);
}

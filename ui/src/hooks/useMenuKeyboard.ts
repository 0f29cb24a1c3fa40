import { useEffect } from "react";

const ITEMS = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

/** The enabled items of `menu` itself, not those of a submenu inside it. */
function itemsOf(menu: Element): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>(ITEMS)].filter(
    (item) => item.closest('[role="menu"]') === menu && !item.matches(":disabled, [aria-disabled=true]"),
  );
}

/** The button that opens `menu`: the one beside it that announces a pop-up. */
function triggerOf(menu: Element): HTMLElement | null {
  const holder = menu.parentElement;
  if (!holder) return null;
  return [...holder.querySelectorAll<HTMLElement>("[aria-haspopup], [aria-expanded]")].find((el) => !menu.contains(el)) ?? null;
}

function isTrigger(el: Element | null): el is HTMLElement {
  return el instanceof HTMLElement && (el.getAttribute("aria-haspopup") === "menu" || el.getAttribute("aria-haspopup") === "true");
}

/**
 * The keyboard of every pop-up menu (role "menu") in the page, whichever
 * component draws it: a menu that opens from its button takes focus on its
 * first item; Up, Down, Home and End move between its items; Down on a closed
 * menu's button opens it; when Escape closes a menu, focus goes back to its
 * button. Other keys (the Ctrl shortcuts among them) pass on untouched.
 */
export function useMenuKeyboard(): void {
  useEffect(() => {
    const enter = (menu: Element) => {
      const active = document.activeElement;
      const trigger = triggerOf(menu);
      // Only a menu opened from the control that has focus takes it.
      if (!active || !(active === trigger || menu.parentElement?.contains(active))) return;
      if (menu.contains(active)) return;
      itemsOf(menu)[0]?.focus();
    };
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (!(node instanceof Element)) continue;
          const menus = node.matches('[role="menu"]') ? [node] : [...node.querySelectorAll('[role="menu"]')];
          for (const menu of menus) enter(menu);
        }
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const target = event.target instanceof HTMLElement ? event.target : null;
      if (!target) return;
      const menu = target.closest('[role="menu"]');
      if (!menu) {
        if (event.key === "ArrowDown" && isTrigger(target) && target.getAttribute("aria-expanded") !== "true") {
          event.preventDefault();
          target.click();
        }
        return;
      }
      if (event.key === "Escape") {
        const trigger = triggerOf(menu);
        // The menu's own listener closes it; focus follows to its button once it has gone.
        requestAnimationFrame(() => {
          if (!menu.isConnected || !menu.contains(document.activeElement)) {
            if (trigger?.isConnected && (document.activeElement === document.body || document.activeElement === null)) trigger.focus();
          }
        });
        return;
      }
      const items = itemsOf(menu);
      if (items.length === 0) return;
      const at = items.indexOf(target);
      let next: HTMLElement | undefined;
      if (event.key === "ArrowDown") next = items[(at + 1) % items.length];
      else if (event.key === "ArrowUp") next = items[(at - 1 + items.length) % items.length];
      else if (event.key === "Home") next = items[0];
      else if (event.key === "End") next = items[items.length - 1];
      if (!next) return;
      event.preventDefault();
      next.focus();
    };
    // Seen first, while the menu that Escape is about to close is still in place.
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      observer.disconnect();
      window.removeEventListener("keydown", onKeyDown, true);
    };
  }, []);
}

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

/** The submenu an item of a menu opens: the menu beside it in the element that holds both. */
function submenuOf(item: HTMLElement): HTMLElement | null {
  const holder = item.parentElement;
  if (!holder) return null;
  return [...holder.children].find((el): el is HTMLElement => el instanceof HTMLElement && el.matches('[role="menu"]')) ?? null;
}

/**
 * What a button that opens a pop-up menu carries: whether the menu is open,
 * and a mark for this hook. Not aria-haspopup: the desktop window's web view
 * tells every button that has it to screen readers as a combo box, which
 * promises a list of values to choose from.
 */
export function menuTrigger(open: boolean) {
  return { "aria-expanded": open, "data-menu-trigger": "" } as const;
}

/** A menu's button, or a menu item that opens a submenu. */
function isTrigger(el: Element | null): el is HTMLElement {
  return (
    el instanceof HTMLElement &&
    (el.hasAttribute("data-menu-trigger") || el.getAttribute("aria-haspopup") === "menu" || el.getAttribute("aria-haspopup") === "true")
  );
}

const isExpanded = (el: Element) => el.getAttribute("aria-expanded") === "true";

/**
 * Focus onto the first item of the submenu `item` opens, once the click that
 * opened it has been drawn: an item still hidden takes no focus, and a
 * submenu that is added appears after its owner's render.
 */
function enterSubmenu(item: HTMLElement, framesLeft = 2) {
  const submenu = submenuOf(item);
  const first = submenu ? itemsOf(submenu)[0] : undefined;
  first?.focus();
  if (first && document.activeElement === first) return;
  if (framesLeft > 0) requestAnimationFrame(() => enterSubmenu(item, framesLeft - 1));
}

/**
 * The keyboard of every pop-up menu (role "menu") in the page, whichever
 * component draws it: a menu that opens from its button takes focus on its
 * first item; Up, Down, Home and End move between its items; Down on a closed
 * menu's button opens it; when Escape closes a menu, focus goes back to its
 * button. An item that opens a submenu (aria-haspopup "menu", the submenu a
 * role "menu" beside it) opens it on Right, Enter or Space, and focus moves to
 * the submenu's first item; Left or Escape in a submenu closes only it (a
 * click on its expanded item, which its owner takes as "close") and puts focus
 * back on that item. Other keys (the Ctrl shortcuts among them) pass on untouched.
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
      // A submenu: a menu inside another menu, opened by the item beside it.
      const parentItem = menu.parentElement?.closest('[role="menu"]') ? triggerOf(menu) : null;
      if (parentItem && (event.key === "ArrowLeft" || event.key === "Escape")) {
        // Taken here, so that the owner's Escape does not close the whole menu.
        event.preventDefault();
        event.stopPropagation();
        parentItem.focus();
        if (isExpanded(parentItem)) parentItem.click();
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
      if (isTrigger(target) && target.matches(ITEMS) && (event.key === "ArrowRight" || event.key === "Enter" || event.key === " ")) {
        event.preventDefault();
        if (!isExpanded(target)) target.click();
        enterSubmenu(target);
        return;
      }
      // Left and Right belong to the menu: a page's own arrow shortcuts leave them alone.
      if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
        event.preventDefault();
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

import { useEffect, useRef } from "react";
import { zoomChangedRecently } from "../state/uiMode/zoom";

const MIN_FONT_PX = 12;

/**
 * Shrinks a one-line heading's font in 1 px steps until its text fits its box
 * (not below 12 px). Runs when the text changes and on window resizes, except
 * while the page zoom is settling, when the measures are not final yet.
 */
export function useFitText<T extends HTMLElement>(text: string) {
  const ref = useRef<T | null>(null);
  useEffect(() => {
    const fit = () => {
      const el = ref.current;
      if (!el || zoomChangedRecently()) return;
      el.style.fontSize = "";
      let size = parseFloat(getComputedStyle(el).fontSize);
      while (Number.isFinite(size) && size > MIN_FONT_PX && el.scrollWidth > el.clientWidth) {
        size -= 1;
        el.style.fontSize = `${size}px`;
      }
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [text]);
  return ref;
}

// The page may be zoomed to fill a large window. Bounding boxes then come in
// viewport pixels while offsets, scroll positions, heights set in style and
// transforms stay in the page's own (CSS) pixels; code that mixes the two
// converts through this factor.

/** Viewport pixels per CSS pixel at `element`: the zoom in effect there, 1 when it cannot be told. */
export function layoutScale(element: HTMLElement): number {
  const box = element.getBoundingClientRect();
  if (element.offsetHeight > 0 && box.height > 0) return box.height / element.offsetHeight;
  if (element.offsetWidth > 0 && box.width > 0) return box.width / element.offsetWidth;
  return 1;
}

/** The element's top and bottom edges in CSS pixels of the viewport, for a given scale. */
export function cssBox(element: HTMLElement, scale: number): { top: number; bottom: number; height: number } {
  const box = element.getBoundingClientRect();
  return { top: box.top / scale, bottom: box.bottom / scale, height: box.height / scale };
}

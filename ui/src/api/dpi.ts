// Logical and physical window sizes. A logical pixel is a physical pixel
// divided by the scale factor.

export interface Size {
  width: number;
  height: number;
}

export function toLogical(physical: Size, scaleFactor: number | null | undefined): Size {
  const scale = scaleFactor && scaleFactor > 0 ? scaleFactor : 1;
  return { width: physical.width / scale, height: physical.height / scale };
}

export function toPhysical(logical: Size, scaleFactor: number | null | undefined): Size {
  const scale = scaleFactor && scaleFactor > 0 ? scaleFactor : 1;
  return { width: logical.width * scale, height: logical.height * scale };
}

export function devicePixelRatio(): number {
  const ratio = typeof window === "undefined" ? 1 : window.devicePixelRatio;
  return ratio && ratio > 0 ? ratio : 1;
}

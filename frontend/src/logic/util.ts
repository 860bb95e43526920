export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export function validBaud(baud: number): boolean {
  return Number.isSafeInteger(baud) && baud > 0;
}

// The UI scale is a page zoom: pointer positions and bounding boxes come in zoomed pixels, CSS
// lengths in unzoomed ones. Divide the former by this to get the latter.
export function pageZoom(): number {
  if (typeof document === 'undefined') return 1;
  const z = parseFloat(getComputedStyle(document.documentElement).zoom);
  return Number.isFinite(z) && z > 0 ? z : 1;
}

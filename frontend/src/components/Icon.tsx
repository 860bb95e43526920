// A few stroke icons drawn inline so the page needs no icon font or extra file.
const PATHS: Record<string, string> = {
  plus: 'M12 5v14M5 12h14',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
  expand: 'M9 6l6 6-6 6',
  collapse: 'M15 6l-6 6 6 6',
  library: 'M4 5h5v14H4zM10 5h5v14h-5zM16 6l4 1-3 13-4-1',
  settings: 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1',
  serial: 'M4 8h16v8H4zM7 11h.01M10 11h.01M13 11h.01M16 11h.01M8.5 13.5h.01M11.5 13.5h.01M14.5 13.5h.01',
  ble: 'M7 7l10 10-5 4V3l5 4L7 17',
  loopback: 'M17 7H8a4 4 0 0 0 0 8h9M14 12l3 3-3 3',
  sim: 'M5 5h14v14H5zM9 9h6v6H9zM9 2v3M15 2v3M9 19v3M15 19v3M2 9h3M2 15h3M19 9h3M19 15h3',
  panel: 'M4 5h16v14H4zM15 5v14',
  grip: 'M9 6h.01M15 6h.01M9 12h.01M15 12h.01M9 18h.01M15 18h.01',
  reset: 'M4 12a8 8 0 1 0 3-6.2M4 4v4h4',
  up: 'M12 19V5M6 11l6-6 6 6',
  down: 'M12 5v14M6 13l6 6 6-6',
};

export function kindIcon(kind: string): string {
  if (kind === 'ble') return 'ble';
  if (kind === 'loopback') return 'loopback';
  if (kind === 'sim-at' || kind === 'sim-binary') return 'sim';
  return 'serial';
}

export function Icon({ name }: { name: string }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" focusable="false">
      <path d={PATHS[name] ?? ''} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export function validBaud(baud: number): boolean {
  return Number.isSafeInteger(baud) && baud > 0;
}

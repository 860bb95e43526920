// What the screens read from a stored package text: its identity, capabilities and the command
// table the encoder needs. Anything the page cannot represent exactly disables the encoder.

export interface CommandArg {
  name: string;
  min: number;
  max: number;
}

export interface CommandDef {
  id: string;
  args: CommandArg[];
}

export interface PackageView {
  id: string;
  version: string;
  provenance: string;
  capabilities: string[];
  // Null when the sequence range or a command cannot be represented safely.
  sequence: { min: number; max: number } | null;
  commands: CommandDef[] | null;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const safe = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v);

function readCommands(v: unknown): CommandDef[] | null {
  if (!Array.isArray(v) || v.length === 0) return null;
  const out: CommandDef[] = [];
  for (const c of v) {
    if (!isObject(c) || typeof c.id !== 'string' || !Array.isArray(c.args)) return null;
    const args: CommandArg[] = [];
    for (const a of c.args) {
      if (!isObject(a) || typeof a.name !== 'string' || !safe(a.min) || !safe(a.max) || a.min > a.max) return null;
      args.push({ name: a.name, min: a.min, max: a.max });
    }
    out.push({ id: c.id, args });
  }
  return out;
}

// Returns null when the text is not a readable package object.
export function readPackage(text: string): PackageView | null {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(doc)) return null;
  const caps = Array.isArray(doc.capabilities) && doc.capabilities.every((c) => typeof c === 'string') ? (doc.capabilities as string[]) : null;
  if (typeof doc.id !== 'string' || typeof doc.version !== 'string' || caps === null) return null;
  const seq = isObject(doc.sequence) && safe(doc.sequence.min) && safe(doc.sequence.max) && doc.sequence.min <= doc.sequence.max ? { min: doc.sequence.min, max: doc.sequence.max } : null;
  const commands = readCommands(doc.commands);
  return {
    id: doc.id,
    version: doc.version,
    provenance: typeof doc.provenance === 'string' ? doc.provenance : '',
    capabilities: caps,
    sequence: seq && commands ? seq : null,
    commands: seq ? commands : null,
  };
}

export function encoderUsable(v: PackageView | null): v is PackageView & { sequence: { min: number; max: number }; commands: CommandDef[] } {
  return v !== null && v.sequence !== null && v.commands !== null;
}

function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (isObject(v)) {
    const keys = Object.keys(v).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v) ?? 'null';
}

// Top-level keys whose values differ after sorting object keys recursively; null when either
// text is not a JSON object.
export function changedTopLevel(baseline: string, candidate: string): string[] | null {
  let a: unknown;
  let b: unknown;
  try {
    a = JSON.parse(baseline);
    b = JSON.parse(candidate);
  } catch {
    return null;
  }
  if (!isObject(a) || !isObject(b)) return null;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  const out: string[] = [];
  for (const k of keys) {
    const inA = Object.prototype.hasOwnProperty.call(a, k);
    const inB = Object.prototype.hasOwnProperty.call(b, k);
    if (inA !== inB || canonical(a[k]) !== canonical(b[k])) out.push(k);
  }
  return out.sort();
}

export const UTF8 = new TextEncoder();
export const PACKAGE_LIMIT = 262144;
export const FIXTURE_LIMIT = 4194304;

export function utf8Length(text: string): number {
  return UTF8.encode(text).length;
}

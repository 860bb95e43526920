// A whole-number input kept within [min, max]. While the field has focus the typed text stays
// as typed (an emptied field is not forced back to the minimum mid-edit); each parsable entry
// is passed on clamped, and leaving the field shows the value in force.
import { useState, type InputHTMLAttributes } from 'react';

// The largest value the program's integer fields take.
export const INT_MAX = 2147483647;

// The whole number a typed text stands for, clamped; null when it is not a number yet.
export function clampInt(text: string, min: number, max: number): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  if (Number.isNaN(n)) return null;
  return Math.max(min, Math.min(max, Math.floor(n)));
}

interface Props extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'min' | 'max' | 'type'> {
  value: number;
  min: number;
  max?: number;
  onValue(value: number): void;
}

export function NumberField({ value, min, max = INT_MAX, onValue, onFocus, onBlur, className, ...rest }: Props) {
  const [editing, setEditing] = useState<string | null>(null);
  return (
    <input
      {...rest}
      type="number"
      inputMode="numeric"
      min={min}
      max={max}
      step={1}
      className={className ?? 'num'}
      value={editing ?? String(value)}
      onFocus={(e) => {
        setEditing(String(value));
        onFocus?.(e);
      }}
      onChange={(e) => {
        setEditing(e.target.value);
        const v = clampInt(e.target.value, min, max);
        if (v !== null && v !== value) onValue(v);
      }}
      onBlur={(e) => {
        setEditing(null);
        onBlur?.(e);
      }}
    />
  );
}

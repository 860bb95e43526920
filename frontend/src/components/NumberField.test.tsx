// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { clampInt, INT_MAX, NumberField } from './NumberField';
import { mount, type Mounted, type } from './protocol/testkit';

describe('clampInt', () => {
  it.each([
    ['500', 1, INT_MAX, 500],
    ['12.7', 0, INT_MAX, 12],
    ['-3', 0, INT_MAX, 0],
    ['0', 1, INT_MAX, 1],
    // Beyond what the program takes: the maximum, never Infinity (which JSON would send as null).
    ['1e999', 0, INT_MAX, INT_MAX],
    ['9999999', 0, 3600000, 3600000],
    ['', 0, INT_MAX, null],
    [' ', 0, INT_MAX, null],
    ['abc', 0, INT_MAX, null],
  ] as const)('%j in %d..%d', (text, min, max, want) => {
    expect(clampInt(text, min, max)).toBe(want);
  });
});

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

function Harness({ seen }: { seen: number[] }) {
  const [v, setV] = useState(500);
  return (
    <NumberField
      aria-label="Interval"
      min={1}
      value={v}
      onValue={(x) => {
        seen.push(x);
        setV(x);
      }}
    />
  );
}

describe('NumberField', () => {
  it('keeps what is typed while editing and shows the value in force when left', async () => {
    const seen: number[] = [];
    m = await mount(<Harness seen={seen} />);
    const input = m.el.querySelector('input')!;
    await act(async () => input.focus());
    // Emptying the field to type a new number does not force the minimum in.
    await type(input, '');
    expect(input.value).toBe('');
    await type(input, '2');
    await type(input, '25');
    expect(input.value).toBe('25');
    await type(input, '0');
    expect(input.value).toBe('0');
    expect(seen).toEqual([2, 25, 1]);
    await act(async () => input.blur());
    expect(input.value).toBe('1');
    // Left empty: the last value stays.
    await act(async () => input.focus());
    await type(input, '');
    await act(async () => input.blur());
    expect(input.value).toBe('1');
    expect(seen).toEqual([2, 25, 1]);
  });
});

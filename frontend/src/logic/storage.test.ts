import { describe, expect, it } from 'vitest';
import { parseRatio } from './storage';

describe('stored TEXT/HEX ratio', () => {
  it.each([
    [null, 0.28],
    ['0.95', 0.28],
    ['0.09', 0.28],
    ['abc', 0.28],
    ['', 0.28],
    ['0.1', 0.1],
    ['0.5', 0.5],
    ['0.9', 0.9],
  ])('%j reads as %d', (stored, want) => expect(parseRatio(stored)).toBe(want));
});

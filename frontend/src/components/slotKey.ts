// Keys for rows drawn while a log follows its newest data. A poll then usually moves every
// drawn row (at 1,000 records a second the log moves by more than a screen), so rows are keyed
// by their place counted from the bottom: the elements stay and only their texts change,
// instead of a screenful of rows being torn down and built again, and the newest row keeps its
// elements (a focused element in it keeps its focus). Elsewhere rows keep their own keys, so
// scrolling and selection move elements with the data they show.
const keys: string[] = [];

// The key of the row `fromBottom` places above the last one.
export function slotKey(fromBottom: number): string {
  while (keys.length <= fromBottom) keys.push(`slot:${keys.length}`);
  return keys[fromBottom];
}

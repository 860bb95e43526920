import { useCallback, useLayoutEffect, useRef } from 'react';

// Keeps a scrolling log at its bottom while the user has not scrolled away (4 px tolerance).
// Changing `armKey` (session or generation) sticks to the bottom again.
export function useSticky(
  armKey: string,
  content: unknown,
  autoScroll: boolean,
  onAtBottom: (atBottom: boolean) => void,
) {
  const ref = useRef<HTMLDivElement>(null);
  const sticking = useRef(true);
  const lastKey = useRef(armKey);

  useLayoutEffect(() => {
    if (lastKey.current !== armKey) {
      lastKey.current = armKey;
      sticking.current = true;
    }
    const el = ref.current;
    if (el && sticking.current && autoScroll) el.scrollTop = el.scrollHeight;
    if (el) onAtBottom(el.scrollHeight - el.scrollTop - el.clientHeight <= 4);
  }, [armKey, content, autoScroll, onAtBottom]);

  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
    sticking.current = atBottom;
    onAtBottom(atBottom);
  }, [onAtBottom]);

  // Whether the commit of this render will stick to the bottom (a changed key re-arms it).
  const willStick = autoScroll && (lastKey.current !== armKey || sticking.current);
  return { ref, onScroll, sticking, willStick };
}

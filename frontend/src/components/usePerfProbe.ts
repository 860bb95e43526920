import { useLayoutEffect } from 'react';

// Performance probe for the browser tests: once the log has laid out what a poll brought
// ("tw-poll-applied" is marked when the poll's answer is applied), measures "tw-render".
// Does nothing unless the page was opened with `window.__twPerf` set.
export function usePerfProbe(content: unknown) {
  useLayoutEffect(() => {
    if (!(window as { __twPerf?: boolean }).__twPerf || performance.getEntriesByName('tw-poll-applied').length === 0) return;
    performance.measure('tw-render', 'tw-poll-applied');
    performance.clearMarks('tw-poll-applied');
  }, [content]);
}

import { useEffect, useState } from 'react';
import type { Bridge } from '../../api/bridge';
import type { ProtocolInspection } from '../../api/protocol';
import { errorText } from '../../logic/util';

export interface InspectionResult {
  inspection: ProtocolInspection | null;
  error: string;
}

// Inspects a candidate and keeps the answer only when its package hash is the expected one;
// answers for an earlier id or hash are dropped.
export function useInspection(bridge: Bridge, id: string, hash: string, version: number): InspectionResult {
  const [result, setResult] = useState<InspectionResult & { key: string }>({ inspection: null, error: '', key: '' });
  const key = `${id}:${hash}:${version}`;
  useEffect(() => {
    if (!id || !hash || bridge.kind === 'none') return;
    let current = true;
    bridge.call<ProtocolInspection>('InspectProtocolCandidate', id).then(
      (insp) => {
        if (!current) return;
        if (insp?.summary?.packageHash === hash) setResult({ inspection: insp, error: '', key });
        else setResult({ inspection: null, error: '', key });
      },
      (e) => current && setResult({ inspection: null, error: errorText(e), key }),
    );
    return () => {
      current = false;
    };
  }, [bridge, id, hash, key]);
  return result.key === key ? result : { inspection: null, error: '' };
}

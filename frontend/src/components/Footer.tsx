import type { Bridge } from '../api/bridge';
import type { Encoding, SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import { formatBytes } from '../logic/lines';
import { Icon } from './Icon';

const PARITY: Record<string, string> = { none: 'N', odd: 'O', even: 'E', mark: 'M', space: 'S' };

export function lineSettings(s: SessionSnapshot | undefined): string {
  if (!s) return '';
  const c = s.config;
  if (c.kind === 'ble') return t('BLE GATT');
  if (c.kind === 'loopback') return t('Loopback');
  return `${c.baud} · ${c.dataBits}${PARITY[c.parity] ?? '?'}${c.stopBits}`;
}

interface Props {
  session: SessionSnapshot | undefined;
  preview: boolean;
  encoding: Encoding;
  bridge: Bridge;
  runAction<T>(fn: () => Promise<T>): Promise<T | undefined>;
}

export function Footer({ session, preview, encoding, bridge, runAction }: Props) {
  let status = t('Ready');
  if (session?.jobRunning) status = t('Send task running');
  else if (session?.state === 'connected') status = t('Connection ready');
  return (
    <footer className="footer">
      <span>{preview ? t('Browser preview') : t('Local workspace')}</span>
      <span className="sep" aria-hidden="true" />
      <span>{status}</span>
      <span className="spacer" />
      {session && (
        <>
          <span className="counter rx">RX {formatBytes(session.rx)}</span>
          <span className="counter tx">TX {formatBytes(session.tx)}</span>
          <button
            type="button"
            className="ghost icon-btn small"
            aria-label={t('Reset counters')}
            title={t('Reset counters')}
            onClick={() => void runAction(() => bridge.call('ResetCounters', session.id))}
          >
            <Icon name="reset" />
          </button>
          <span className="sep" aria-hidden="true" />
          <span>{lineSettings(session)}</span>
          <span className="sep" aria-hidden="true" />
        </>
      )}
      <span>{encoding === 'utf8' ? 'UTF-8' : encoding.toUpperCase()}</span>
    </footer>
  );
}

import { useEffect, useId, useRef, useState } from 'react';
import type { Bridge } from '../api/bridge';
import type { BLEDevice, BLEService, Config, Port, SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';

export const BAUD_RATES = [110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1000000, 2000000];

// The baud text as typed: a positive whole number, or 0 with the message shown.
export function parseBaud(text: string): number {
  if (!/^\d+$/.test(text.trim())) return 0;
  const n = Number(text.trim());
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
}

interface Props {
  bridge: Bridge;
  session: SessionSnapshot | undefined;
  config: Config;
  setConfig(c: Config): void;
  busy: string | null;
  connectionOp<T>(label: string, fn: () => Promise<T>, opts?: { device?: boolean }): Promise<T | undefined>;
  onSave(): void;
}

const KIND_LABELS: Record<string, string> = {
  serial: 'RS232 / TTL · UART',
  ble: 'Bluetooth · BLE GATT',
  loopback: 'Loopback · Local test',
  'sim-at': 'AT text temperature sensor',
  'sim-binary': 'Binary temperature sensor',
};

export function ConnectionEditor({ bridge, session, config, setConfig, busy, connectionOp, onSave }: Props) {
  const id = useId();
  const [baudText, setBaudText] = useState(String(config.baud || ''));
  const [baudOpen, setBaudOpen] = useState(false);
  const [baudActive, setBaudActive] = useState(-1);
  const [ports, setPorts] = useState<string[]>([]);
  const [devices, setDevices] = useState<BLEDevice[] | null>(null);
  const [services, setServices] = useState<BLEService[] | null>(null);
  // Discovered services belong to one device: they go when the address or session changes, and
  // an answer for an address no longer being edited is dropped.
  const address = useRef(config.bleAddress);
  address.current = config.bleAddress;
  useEffect(() => setServices(null), [config.bleAddress, session?.id]);

  // Follow the configuration when it is replaced from outside (session switch, reload).
  useEffect(() => {
    if (parseBaud(baudText) !== config.baud) setBaudText(config.baud ? String(config.baud) : baudText);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [config.baud, session?.id]);

  const locked = !!session && (session.state === 'connected' || session.state === 'connecting');
  const set = (patch: Partial<Config>) => setConfig({ ...config, ...patch });
  const baudInvalid = config.kind === 'serial' && parseBaud(baudText) === 0;
  const kinds = ['serial', 'ble', 'loopback'];
  if (!kinds.includes(config.kind)) kinds.push(config.kind);

  const typeBaud = (text: string) => {
    setBaudText(text);
    set({ baud: parseBaud(text) });
  };
  const pickBaud = (rate: number) => {
    typeBaud(String(rate));
    setBaudOpen(false);
  };

  const refreshPorts = () =>
    connectionOp(
      'ports',
      async () => {
        const list = await bridge.call<Port[]>('Ports');
        setPorts(Array.isArray(list) ? list.map((p) => p?.name).filter((n): n is string => typeof n === 'string') : []);
      },
      { device: true },
    );
  const scan = () =>
    connectionOp(
      'scan',
      async () => {
        const list = await bridge.call<BLEDevice[]>('ScanBLE', 5);
        setDevices(Array.isArray(list) ? list : []);
      },
      { device: true },
    );
  const discover = () =>
    connectionOp(
      'discover',
      async () => {
        const asked = config.bleAddress;
        const list = await bridge.call<BLEService[]>('DiscoverBLE', asked);
        if (address.current === asked) setServices(Array.isArray(list) ? list : []);
      },
      { device: true },
    );
  const chooseAddress = (address: string) =>
    set({ bleAddress: address, serviceUUID: '', writeUUID: '', notifyUUID: '', writeWithoutResponse: false });

  return (
    <form
      className="editor"
      onSubmit={(e) => {
        e.preventDefault();
        if (!locked && busy === null) onSave();
      }}
    >
      {locked && <p className="note">{t('Disconnect to edit connection settings.')}</p>}
      {busy !== null && (
        <p className="note busy" role="status">
          {t('Device operation in progress…')}
        </p>
      )}
      <fieldset disabled={locked}>
        <label className="field">
          <span>{t('Session name')}</span>
          <input value={config.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label className="field">
          <span>{t('Interface')}</span>
          <select value={config.kind} onChange={(e) => set({ kind: e.target.value })}>
            {kinds.map((k) => (
              <option key={k} value={k}>
                {t(KIND_LABELS[k] ?? k)}
              </option>
            ))}
          </select>
        </label>

        {config.kind === 'serial' && (
          <>
            <div className="field">
              <label htmlFor={`${id}-port`}>{t('Port')}</label>
              <div className="with-button">
                <input id={`${id}-port`} list={`${id}-ports`} value={config.port} placeholder="/dev/ttyUSB0" onChange={(e) => set({ port: e.target.value })} />
                <button type="button" onClick={() => void refreshPorts()} disabled={busy !== null}>
                  {t('Refresh ports')}
                </button>
              </div>
              <datalist id={`${id}-ports`}>
                {ports.map((p) => (
                  <option key={p} value={p} />
                ))}
              </datalist>
            </div>
            <div className="field combo">
              <label htmlFor={`${id}-baud`}>{t('Baud rate')}</label>
              <div className="with-button">
                <input
                  id={`${id}-baud`}
                  inputMode="numeric"
                  role="combobox"
                  aria-expanded={baudOpen}
                  aria-controls={`${id}-baudlist`}
                  aria-activedescendant={baudOpen && baudActive >= 0 ? `${id}-baud-${baudActive}` : undefined}
                  aria-invalid={baudInvalid}
                  aria-describedby={baudInvalid ? `${id}-bauderr` : undefined}
                  value={baudText}
                  onChange={(e) => typeBaud(e.target.value)}
                  onBlur={() => setBaudOpen(false)}
                  onKeyDown={(e) => {
                    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                      e.preventDefault();
                      const n = BAUD_RATES.length;
                      const cur = baudOpen ? baudActive : BAUD_RATES.indexOf(parseBaud(baudText));
                      const step = e.key === 'ArrowDown' ? 1 : -1;
                      const next = cur < 0 ? (step > 0 ? 0 : n - 1) : (cur + step + n) % n;
                      setBaudOpen(true);
                      setBaudActive(next);
                    } else if (e.key === 'Enter' && baudOpen) {
                      e.preventDefault();
                      if (baudActive >= 0) pickBaud(BAUD_RATES[baudActive]);
                      else setBaudOpen(false);
                    } else if (e.key === 'Escape' && baudOpen) {
                      e.preventDefault();
                      e.stopPropagation();
                      setBaudOpen(false);
                    }
                  }}
                />
                <button
                  type="button"
                  aria-label={t('Show baud rates')}
                  tabIndex={-1}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => {
                    setBaudOpen((o) => !o);
                    setBaudActive(BAUD_RATES.indexOf(parseBaud(baudText)));
                  }}
                >
                  ▾
                </button>
              </div>
              {baudOpen && (
                <ul className="combo-list" role="listbox" id={`${id}-baudlist`} aria-label={t('Baud rate')}>
                  {BAUD_RATES.map((rate, i) => (
                    <li
                      key={rate}
                      id={`${id}-baud-${i}`}
                      role="option"
                      aria-selected={i === baudActive}
                      className={i === baudActive ? 'active' : ''}
                      onMouseDown={(e) => {
                        e.preventDefault();
                        pickBaud(rate);
                      }}
                    >
                      {rate}
                    </li>
                  ))}
                </ul>
              )}
              {baudInvalid && (
                <span className="field-error" id={`${id}-bauderr`} role="alert">
                  {t('Enter a positive whole-number baud rate.')}
                </span>
              )}
            </div>
            <div className="field-row">
              <label className="field">
                <span>{t('Data bits')}</span>
                <select value={config.dataBits} onChange={(e) => set({ dataBits: Number(e.target.value) })}>
                  {[5, 6, 7, 8].map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span>{t('Parity')}</span>
                <select value={config.parity} onChange={(e) => set({ parity: e.target.value })}>
                  {['none', 'odd', 'even', 'mark', 'space'].map((p) => (
                    <option key={p} value={p}>
                      {t(p)}
                    </option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span>{t('Stop bits')}</span>
                <select value={config.stopBits} onChange={(e) => set({ stopBits: e.target.value })}>
                  {['1', '1.5', '2'].map((s) => (
                    <option key={s} value={s}>
                      {s}
                    </option>
                  ))}
                </select>
              </label>
            </div>
          </>
        )}

        {config.kind === 'ble' && (
          <>
            <label className="field">
              <span>{t('Device address')}</span>
              <input value={config.bleAddress} placeholder="AA:BB:CC:DD:EE:FF" onChange={(e) => chooseAddress(e.target.value)} />
            </label>
            <div className="row-buttons">
              <button type="button" onClick={() => void scan()} disabled={busy !== null}>
                {t('Scan nearby devices')}
              </button>
              <button type="button" className="ghost" onClick={() => set({ serviceUUID: '', writeUUID: '', notifyUUID: '', writeWithoutResponse: false })}>
                {t('Reset automatic channel (clear UUIDs)')}
              </button>
            </div>
            {devices && (
              <ul className="pick-list" aria-label={t('Nearby devices')}>
                {devices.length === 0 && <li className="empty-note">{t('No devices found.')}</li>}
                {devices.map((d) => (
                  <li key={d.address}>
                    <button type="button" className={`pick${d.address === config.bleAddress ? ' on' : ''}`} onClick={() => chooseAddress(d.address)}>
                      <span>{d.name || t('Unnamed device')}</span>
                      <span className="mono muted">{d.address}</span>
                      <span className="muted">{d.rssi} dBm</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <details className="advanced">
              <summary>{t('Advanced: service discovery and manual UUIDs')}</summary>
              <div className="row-buttons">
                <button type="button" onClick={() => void discover()} disabled={busy !== null || config.bleAddress === ''}>
                  {t('Discover services and characteristics')}
                </button>
              </div>
              {services &&
                services.map((s) => (
                  <div key={s.uuid} className="service">
                    <button type="button" className="ghost mono" onClick={() => set({ serviceUUID: s.uuid })}>
                      {t('Use service {uuid}', { uuid: s.uuid })}
                    </button>
                    {(s.candidates ?? []).map((c) => (
                      <div key={`${c.writeUUID}/${c.notifyUUID}`} className="candidate">
                        <span className="muted">{c.profile}</span>
                        <button
                          type="button"
                          onClick={() =>
                            set({ serviceUUID: c.serviceUUID, writeUUID: c.writeUUID, notifyUUID: c.notifyUUID, writeWithoutResponse: c.writeWithoutResponse })
                          }
                        >
                          {t('Use this channel')}
                        </button>
                      </div>
                    ))}
                    {(s.details ?? []).map((ch) => (
                      <div key={ch.uuid} className="characteristic">
                        <span className="mono">{ch.uuid}</span>
                        <button type="button" className="ghost" onClick={() => set({ serviceUUID: s.uuid, writeUUID: ch.uuid })}>
                          {t('Use for writing')}
                        </button>
                        <button type="button" className="ghost" onClick={() => set({ serviceUUID: s.uuid, notifyUUID: ch.uuid })}>
                          {t('Use for notifications')}
                        </button>
                      </div>
                    ))}
                  </div>
                ))}
              <label className="field">
                <span>{t('Service UUID')}</span>
                <input className="mono" value={config.serviceUUID} onChange={(e) => set({ serviceUUID: e.target.value })} />
              </label>
              <label className="field">
                <span>{t('Write characteristic UUID')}</span>
                <input className="mono" value={config.writeUUID} onChange={(e) => set({ writeUUID: e.target.value })} />
              </label>
              <label className="field">
                <span>{t('Notify characteristic UUID')}</span>
                <input className="mono" value={config.notifyUUID} onChange={(e) => set({ notifyUUID: e.target.value })} />
              </label>
              <label className="check">
                <input type="checkbox" checked={config.writeWithoutResponse} onChange={(e) => set({ writeWithoutResponse: e.target.checked })} />
                {t('Write without response')}
              </label>
            </details>
          </>
        )}

        {config.kind === 'loopback' && <p className="note">{t('Loopback echoes every byte you send back as received data. No device is needed.')}</p>}
        {(config.kind === 'sim-at' || config.kind === 'sim-binary') && <p className="note">{t('A simulated device inside the program answers this connection.')}</p>}
      </fieldset>
      <div className="row-buttons end">
        <button type="submit" className="primary" disabled={locked || busy !== null}>
          {session ? t('Save connection settings') : t('Save connection')}
        </button>
      </div>
    </form>
  );
}

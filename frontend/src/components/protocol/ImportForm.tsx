import { useState } from 'react';
import type { Bridge } from '../../api/bridge';
import { list, type ProtocolImport, type Summary } from '../../api/protocol';
import { t } from '../../i18n/i18n';
import { FIXTURE_LIMIT, PACKAGE_LIMIT, utf8Length } from '../../logic/packageView';
import { errorText } from '../../logic/util';
import { DiagnosticLines } from './Lists';

interface Props {
  bridge: Bridge;
  busy: boolean;
  run<T>(fn: () => Promise<T>): Promise<T | undefined>;
  onStaged(summary: Summary): void;
}

export const SIZE_LIMIT_TEXT = 'File exceeds the size limit.';

function TextSource({ label, value, limit, onChange, onError }: { label: string; value: string; limit: number; onChange(v: string): void; onError(msg: string): void }) {
  const over = utf8Length(value) > limit;
  return (
    <div className="field">
      <span>{label}</span>
      <input
        type="file"
        accept=".json,application/json"
        aria-label={t('{label} file', { label })}
        onChange={async (e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (!file) return;
          if (file.size > limit) {
            onError(t(SIZE_LIMIT_TEXT));
            return;
          }
          try {
            onChange(await file.text());
            onError('');
          } catch (err) {
            onError(errorText(err));
          }
        }}
      />
      <textarea className={`mono import-text${over ? ' invalid' : ''}`} rows={5} spellCheck={false} aria-label={label} aria-invalid={over} value={value} onChange={(e) => onChange(e.target.value)} />
      {over && <span className="field-error">{t(SIZE_LIMIT_TEXT)}</span>}
    </div>
  );
}

// Import and verify: a package and its fixtures, staged only when the program's replay passes.
export function ImportForm({ bridge, busy, run, onStaged }: Props) {
  const [pkg, setPkg] = useState('');
  const [fixtures, setFixtures] = useState('');
  const [error, setError] = useState('');
  const [result, setResult] = useState<ProtocolImport | null>(null);
  const ready = pkg !== '' && fixtures !== '' && utf8Length(pkg) <= PACKAGE_LIMIT && utf8Length(fixtures) <= FIXTURE_LIMIT;

  const stage = async () => {
    setError('');
    setResult(null);
    let failed = '';
    const res = await run(async () => {
      try {
        return await bridge.call<ProtocolImport>('ImportProtocolCandidate', pkg, fixtures);
      } catch (e) {
        failed = errorText(e);
        return undefined;
      }
    });
    if (failed) {
      setError(failed);
      return;
    }
    if (!res) return;
    setResult(res);
    if (res.status === 'staged' && res.summary && res.summary.id) {
      setPkg('');
      setFixtures('');
      onStaged(res.summary);
    } else {
      setError(res.message || res.status || t('Import failed.'));
    }
  };

  return (
    <section className="import-form" aria-label={t('Import and verify')}>
      <h3>{t('Import and verify')}</h3>
      <TextSource label={t('Package JSON')} value={pkg} limit={PACKAGE_LIMIT} onChange={setPkg} onError={setError} />
      <TextSource label={t('Fixture JSON')} value={fixtures} limit={FIXTURE_LIMIT} onChange={setFixtures} onError={setError} />
      {error && (
        <div className="field-error" role="alert">
          {error}
        </div>
      )}
      {result && <DiagnosticLines diagnostics={list(result.diagnostics)} />}
      <div className="row-buttons">
        <button type="button" className="primary" disabled={!ready || busy} onClick={() => void stage()}>
          {t('Validate, test and stage')}
        </button>
      </div>
    </section>
  );
}

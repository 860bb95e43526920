import { useEffect, useId, useState, useSyncExternalStore } from 'react';
import type { Bridge } from '../../api/bridge';
import { t } from '../../i18n/i18n';
import { MCPPanelModel } from '../../logic/mcpPanel';
import type { MCPSettingsState } from '../../logic/mcp';

async function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error('clipboard unavailable');
  await navigator.clipboard.writeText(text);
}

function actualService(s: MCPSettingsState): string {
  if (s.status === 'stopping') return t('Stopping');
  return s.running ? t('Running') : t('Stopped');
}

function Facts({ state }: { state: MCPSettingsState }) {
  return (
    <>
      <dl className="mcp-facts">
        <dt>{t('Saved configuration')}</dt>
        <dd>
          {state.configuredEnabled ? t('Enabled') : t('Off')} · {t('Port')} <span className="mono">{state.port}</span>
        </dd>
        <dt>{t('Actual service')}</dt>
        <dd className={`mcp-service ${state.status}`}>{actualService(state)}</dd>
        <dt>{t('URL')}</dt>
        <dd className="mono">{state.actualURL || '—'}</dd>
      </dl>
      {state.error && (
        <div className="mcp-error" role="alert">
          <span>{state.error}</span>
          {state.running && <span> {t('The new configuration did not start; the previous service is still running at the actual URL above.')}</span>}
        </div>
      )}
    </>
  );
}

// The in-app MCP endpoint's switch, port and connection information. Polls the program while
// shown.
export function McpPanel({ bridge }: { bridge: Bridge }) {
  const id = useId();
  const [model] = useState(() => new MCPPanelModel(bridge, writeClipboard));
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  const v = useSyncExternalStore(model.subscribe, model.getView);
  const portInvalid = !model.portValid();
  const preview = v.phase === 'preview';
  const showPortError = portInvalid && (v.form.port !== '' || v.state !== null);

  return (
    <section className="settings-section mcp-panel">
      <h3>{t('Local HTTP MCP service')}</h3>
      {v.phase === 'preview' && <p className="notice-line">{t('Service settings require the desktop app.')}</p>}
      {v.phase === 'reading' && <p className="notice-line muted">{t('Reading service state…')}</p>}
      {v.phase === 'unavailable' && (
        <p className="notice-line warn" role="status">
          {v.missing || t('Service state is temporarily unavailable.')}
        </p>
      )}
      <form
        className="mcp-form"
        onSubmit={(e) => {
          e.preventDefault();
          void model.apply();
        }}
      >
        <label className="check">
          <input type="checkbox" checked={v.form.enabled} disabled={preview} onChange={(e) => model.setEnabled(e.target.checked)} />
          {t('Enable local HTTP MCP')}
        </label>
        <label className="inline-field">
          <span>{t('Port')}</span>
          <input
            className="num mono"
            inputMode="numeric"
            value={v.form.port}
            disabled={preview}
            aria-invalid={showPortError}
            aria-describedby={showPortError ? `${id}-port` : undefined}
            onChange={(e) => model.setPort(e.target.value)}
          />
        </label>
        <button type="submit" className="primary" disabled={preview || v.applying || portInvalid} aria-busy={v.applying}>
          {t('Apply')}
        </button>
      </form>
      {showPortError && (
        <p className="field-error" id={`${id}-port`} role="alert">
          {t('Port must be an integer from 1 to 65535.')}
        </p>
      )}
      {v.applyError && (
        <p className="field-error" role="alert">
          {v.applyError}
        </p>
      )}
      {v.state && <Facts state={v.state} />}
      <div className="row-buttons">
        <button type="button" disabled={!model.canCopy()} aria-busy={v.copying} onClick={() => void model.copy()}>
          {t('Copy connection information')}
        </button>
      </div>
      {v.copyResult === 'copied' && (
        <p className="notice-line ok" role="status">
          {t('Connection information copied. It contains an access token; paste only into a trusted client.')}
        </p>
      )}
      {v.copyResult === 'failed' && (
        <p className="field-error" role="alert">
          {t('Could not get connection information. Check the actual service state before retrying.')}
        </p>
      )}
      {v.held !== null && (
        <div className="held-config">
          <p className="muted small">{t('The clipboard is not available. Copy the configuration from this box; it contains an access token.')}</p>
          <textarea
            className="mono"
            readOnly
            rows={v.revealed ? 8 : 2}
            aria-label={t('Connection information')}
            value={v.revealed ? v.held : '•'.repeat(24)}
            onFocus={(e) => v.revealed && e.currentTarget.select()}
          />
          <button type="button" onClick={() => model.reveal(!v.revealed)}>
            {v.revealed ? t('Hide configuration') : t('Reveal configuration')}
          </button>
        </div>
      )}
      <details className="stdio-note">
        <summary>
          <strong>stdio</strong> · {t('Managed by the MCP client')}
        </summary>
        <p>
          {t('The stdio transport uses no port. The MCP client starts the separate console program tarnwick-mcp itself; nothing here needs to be switched on for it.')}
        </p>
      </details>
    </section>
  );
}

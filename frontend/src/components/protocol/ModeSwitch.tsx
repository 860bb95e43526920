import { t } from '../../i18n/i18n';

interface Props {
  mode: 'raw' | 'protocol';
  onMode(mode: 'raw' | 'protocol'): void;
}

// Raw bytes or the session's protocol commands.
export function ModeSwitch({ mode, onMode }: Props) {
  return (
    <div className="segmented mode-switch" role="group" aria-label={t('Composer mode')}>
      {(
        [
          ['raw', 'Raw'],
          ['protocol', 'Protocol'],
        ] as const
      ).map(([m, label]) => (
        <button key={m} type="button" className={mode === m ? 'on' : ''} aria-pressed={mode === m} onClick={() => onMode(m)}>
          {t(label)}
        </button>
      ))}
    </div>
  );
}

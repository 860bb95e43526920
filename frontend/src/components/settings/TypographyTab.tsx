import { useEffect, useId, useState } from 'react';
import { t } from '../../i18n/i18n';
import {
  DEFAULT_FAMILY,
  defaultFont,
  FAMILY_MAX,
  fontStack,
  parseSizeText,
  PRESET_FAMILIES,
  validFamily,
  type FontChoice,
} from '../../logic/appearance';
import { SYSTEM_MONO, type AppearanceControls } from './useAppearance';

const CUSTOM = '\u0000custom';
const PREVIEW = 'AT+TEMP? → +TEMP: 23.5  01 03 00 0A  0O 1lI';

function FontEditor({ title, font, onChange }: { title: string; font: FontChoice; onChange(f: FontChoice): void }) {
  const id = useId();
  const preset = PRESET_FAMILIES.includes(font.family);
  const [customMode, setCustomMode] = useState(!preset);
  const [family, setFamily] = useState(preset ? '' : font.family);
  const [size, setSize] = useState(String(font.size));
  // Values changed elsewhere (a reset) replace what is typed.
  useEffect(() => {
    if (PRESET_FAMILIES.includes(font.family)) setCustomMode(false);
    else {
      setCustomMode(true);
      setFamily(font.family);
    }
  }, [font.family]);
  useEffect(() => {
    setSize((s) => (parseSizeText(s) === font.size ? s : String(font.size)));
  }, [font.size]);

  const familyInvalid = customMode && !validFamily(family);
  const sizeInvalid = parseSizeText(size) === null;
  return (
    <fieldset className="font-editor">
      <legend>{title}</legend>
      <div className="font-grid">
        <label className="field">
          <span>{t('Local font')}</span>
          <select
            value={customMode ? CUSTOM : font.family}
            onChange={(e) => {
              if (e.target.value === CUSTOM) {
                setCustomMode(true);
                if (validFamily(family)) onChange({ ...font, family });
              } else {
                setCustomMode(false);
                onChange({ ...font, family: e.target.value });
              }
            }}
          >
            {PRESET_FAMILIES.map((f) => (
              <option key={f} value={f}>
                {f === DEFAULT_FAMILY ? t('Monospace default') : f}
              </option>
            ))}
            <option value={CUSTOM}>{t('Custom local font name')}</option>
          </select>
        </label>
        <label className="field">
          <span>{t('Size (10–32 px)')}</span>
          <input
            className="num"
            inputMode="decimal"
            value={size}
            aria-invalid={sizeInvalid}
            aria-describedby={sizeInvalid ? `${id}-size` : undefined}
            onChange={(e) => {
              setSize(e.target.value);
              const n = parseSizeText(e.target.value);
              if (n !== null) onChange({ ...font, size: n });
            }}
          />
        </label>
      </div>
      {customMode && (
        <label className="field">
          <span>{t('Custom local font name')}</span>
          <input
            value={family}
            maxLength={FAMILY_MAX}
            spellCheck={false}
            aria-invalid={familyInvalid}
            aria-describedby={familyInvalid ? `${id}-family` : undefined}
            onChange={(e) => {
              setFamily(e.target.value);
              if (validFamily(e.target.value)) onChange({ ...font, family: e.target.value });
            }}
          />
        </label>
      )}
      {familyInvalid && (
        <p className="field-error" id={`${id}-family`} role="alert">
          {t('Use a local font name (letters, numbers, spaces, dot, hyphen or underscore; up to 80 characters).')}
        </p>
      )}
      {sizeInvalid && (
        <p className="field-error" id={`${id}-size`} role="alert">
          {t('Enter a size from 10 to 32.')}
        </p>
      )}
      <div className="font-preview" style={{ fontFamily: fontStack(font.family, SYSTEM_MONO), fontSize: `${font.size}px` }}>
        {PREVIEW}
      </div>
    </fieldset>
  );
}

export function TypographyTab({ look }: { look: AppearanceControls }) {
  const a = look.appearance;
  return (
    <section className="settings-section">
      <FontEditor title={t('Input font')} font={a.input} onChange={(input) => look.setAppearance({ ...a, input })} />
      <FontEditor title={t('Output font')} font={a.output} onChange={(output) => look.setAppearance({ ...a, output })} />
      <div className="row-buttons">
        <button type="button" onClick={() => look.setAppearance({ ...a, input: defaultFont(), output: defaultFont() })}>
          {t('Reset fonts')}
        </button>
      </div>
    </section>
  );
}

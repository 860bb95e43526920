import { useMemo, useState } from 'react';
import { t } from '../../i18n/i18n';
import { axisRange, label6, type AxisMode } from '../../logic/chart';
import { argsText, type Series } from '../../logic/series';
import { stats } from '../../logic/stats';
import { CurveChart } from './CurveChart';

export const CARD_W = 320;
export const CARD_H = 160;

export function seriesTitle(s: Series): string {
  const args = argsText(s.args);
  return `${s.command}${args ? ` (${args})` : ''} · ${s.series} · G${s.generation}`;
}

// One curve with its axis controls and statistics over the latest 300 valid samples.
export function CurveCard({ series }: { series: Series }) {
  const [mode, setMode] = useState<AxisMode>('auto');
  const [minText, setMinText] = useState('');
  const [maxText, setMaxText] = useState('');
  const [showMedian, setShowMedian] = useState(false);
  const values = useMemo(() => series.points.slice(-300).map((p) => p.v), [series]);
  const st = useMemo(() => stats(values), [values]);
  const customMin = minText.trim() === '' ? NaN : Number(minText);
  const customMax = maxText.trim() === '' ? NaN : Number(maxText);
  const range = axisRange(values, mode, customMin, customMax);
  const clipped = mode === 'custom' && range.error === '' && values.some((v) => v < range.lo || v > range.hi);
  const unit = series.unit;
  const withUnit = (v: number) => `${label6(v)}${unit ? ` ${unit}` : ''}`;
  return (
    <div className="curve-card">
      <div className="curve-title mono">{seriesTitle(series)}</div>
      <CurveChart
        points={series.points.slice(-300)}
        width={CARD_W}
        height={CARD_H}
        mode={mode}
        customMin={customMin}
        customMax={customMax}
        medianLine={showMedian && st ? st.median : undefined}
        label={seriesTitle(series)}
      />
      <div className="curve-controls">
        <div className="segmented" role="group" aria-label={t('Value axis')}>
          {(
            [
              ['auto', 'Auto'],
              ['zero', 'Include zero'],
              ['custom', 'Custom'],
            ] as [AxisMode, string][]
          ).map(([m, l]) => (
            <button key={m} type="button" className={mode === m ? 'on' : ''} aria-pressed={mode === m} onClick={() => setMode(m)}>
              {t(l)}
            </button>
          ))}
        </div>
        <label className="check">
          <input type="checkbox" checked={showMedian} onChange={(e) => setShowMedian(e.target.checked)} />
          {t('Median line')}
        </label>
      </div>
      {mode === 'custom' && (
        <div className="curve-controls">
          <label className="inline-field">
            {t('Minimum')}
            <input className="num" inputMode="decimal" value={minText} onChange={(e) => setMinText(e.target.value)} />
          </label>
          <label className="inline-field">
            {t('Maximum')}
            <input className="num" inputMode="decimal" value={maxText} onChange={(e) => setMaxText(e.target.value)} />
          </label>
        </div>
      )}
      {range.error && <div className="field-error">{t(range.error)}</div>}
      {clipped && <div className="note busy">{t('Points outside the custom range are clipped; original values are retained.')}</div>}
      {st && (
        <dl className="curve-stats mono">
          <dt>n</dt>
          <dd>{st.n}</dd>
          <dt>{t('min')}</dt>
          <dd>{withUnit(st.min)}</dd>
          <dt>{t('max')}</dt>
          <dd>{withUnit(st.max)}</dd>
          <dt>{t('mean')}</dt>
          <dd>{withUnit(st.mean)}</dd>
          <dt>{t('variance')}</dt>
          <dd>{Number.isFinite(st.variance) ? `${label6(st.variance)}${unit ? ` ${unit}²` : ''}` : t('Not representable')}</dd>
          {showMedian && (
            <>
              <dt>{t('median')}</dt>
              <dd>{withUnit(st.median)}</dd>
            </>
          )}
        </dl>
      )}
    </div>
  );
}

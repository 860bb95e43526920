import { axisRange, label6, plotArea, plotPoints, type AxisMode } from '../../logic/chart';
import type { Point } from '../../logic/series';

interface Props {
  points: readonly Point[];
  width: number;
  height: number;
  mode?: AxisMode;
  customMin?: number;
  customMax?: number;
  medianLine?: number;
  label: string;
}

// One series as an SVG line chart: the value range written above and below the plot, time
// running left to right with its first and last values underneath.
export function CurveChart({ points, width, height, mode = 'auto', customMin, customMax, medianLine, label }: Props) {
  const a = plotArea(width, height);
  const range = axisRange(
    points.map((p) => p.v),
    mode,
    customMin,
    customMax,
  );
  const valid = range.error === '';
  const plotted = valid ? plotPoints(points, range.lo, range.hi, a) : [];
  const single = plotted.length === 1;
  const path = plotted.map((p, i) => `${i === 0 ? 'M' : 'L'}${p.x.toFixed(1)},${p.y.toFixed(1)}`).join('');
  const tFirst = points.length ? points[0].t : 0;
  const tLast = points.length ? points[points.length - 1].t : 0;
  const medianY = valid && medianLine !== undefined && Number.isFinite(medianLine) ? plotPoints([{ t: 0, v: medianLine }], range.lo, range.hi, a)[0] : null;
  return (
    <svg className="curve" width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label={label}>
      <rect className="curve-plot" x={a.x0} y={a.y0} width={Math.max(0, a.x1 - a.x0)} height={Math.max(0, a.y1 - a.y0)} />
      {valid && (
        <>
          <text className="curve-axis" x={a.x0} y={a.y0 - 5}>
            {label6(range.hi)}
          </text>
          <text className="curve-axis" x={a.x0} y={a.y1 + 11}>
            {label6(range.lo)}
          </text>
        </>
      )}
      {points.length > 0 && (
        <>
          <text className="curve-axis time" x={a.x0} y={a.y1 + 24}>
            {label6(tFirst)} ms
          </text>
          <text className="curve-axis time" x={a.x1} y={a.y1 + 24} textAnchor="end">
            {label6(tLast)} ms
          </text>
        </>
      )}
      {medianY && <line className="curve-median" x1={a.x0} x2={a.x1} y1={medianY.y} y2={medianY.y} />}
      {!single && path && <path className="curve-line" d={path} />}
      {plotted.map((p, i) => (
        <circle key={i} className={`curve-point${p.clipped ? ' clipped' : ''}`} cx={p.x} cy={p.y} r={single ? 4 : 1.8} />
      ))}
    </svg>
  );
}

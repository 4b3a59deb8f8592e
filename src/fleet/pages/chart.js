// Line charts on a canvas for the fleet's pages: time in seconds since the
// start of the run along x, one or more named series along y, and a gap
// wherever a value is null. No library and nothing loaded: the build inlines
// this file into both pages.
//
//   TavrinChart.draw(figure, {
//     x: [t0, t1, ...],                       // seconds, ascending
//     series: [{name, values: [v0, v1, ...],  // as long as x; null: no value
//               color, dash: [on, off]}],     // both optional
//     yMin: 0, yMax: undefined,               // the y range grows to fit
//     xMin: undefined,                        // x starts there or at x[0]
//     height: 190,                            // CSS pixels
//     legendValues: false,                    // show each series' last value
//     format: v => text,                      // values in legend and tooltip
//     empty: 'no data yet'})
//
// `figure` is any block element; the chart makes its canvas, legend and
// tooltip inside it once and redraws them on each call and when the window
// is resized. The figure's data-series and data-points attributes name the
// series drawn and count the values plotted, for tests.
const TavrinChart = (() => {
  'use strict';

  // Distinct on both a light and a dark background.
  const PALETTE = ['#3b7ddd', '#e8772e', '#2ca25f', '#d6456f', '#8e6bd8',
                   '#b8901b', '#1fa3b3', '#7f8b99', '#a0522d', '#5d9c2f'];
  const FONT = '11px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
  const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600,
                      7200, 10800, 21600, 43200, 86400];
  const charts = new Set();

  // "m:ss" below an hour, "h:mm:ss" from there on.
  function formatTime(seconds) {
    const s = Math.max(0, Math.round(seconds));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, '0');
    return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
  }

  // A compact number: thousands as k and millions as M, a few significant
  // digits, no trailing zeros.
  function formatNumber(v) {
    if (v === null || v === undefined || !Number.isFinite(v)) return '–';
    const a = Math.abs(v);
    if (a >= 1e6) return trim((v / 1e6).toFixed(a >= 1e7 ? 1 : 2)) + 'M';
    if (a >= 1e4) return trim((v / 1e3).toFixed(a >= 1e5 ? 0 : 1)) + 'k';
    if (a >= 100) return String(Math.round(v));
    if (a >= 10) return trim(v.toFixed(1));
    if (a >= 1) return trim(v.toFixed(2));
    if (a === 0) return '0';
    return trim(v.toPrecision(2));
  }

  function trim(text) {
    return text.includes('.') ? text.replace(/\.?0+$/, '') : text;
  }

  // Round steps (1, 2, 2.5, 5 times a power of ten) from lo to hi, about
  // `count` of them; hi is raised to the last step.
  function valueTicks(lo, hi, count) {
    const raw = (hi - lo) / Math.max(1, count);
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 2.5, 5, 10].map(f => f * power).find(s => s >= raw) || 10 * power;
    const first = Math.floor(lo / step) * step;
    const ticks = [];
    for (let v = first; v < hi + step * 0.5; v += step) ticks.push(Number(v.toPrecision(12)));
    if (ticks[ticks.length - 1] < hi) ticks.push(Number((first + ticks.length * step).toPrecision(12)));
    return { ticks, step };
  }

  function tickLabel(v, step) {
    if (step >= 1e6 || Math.abs(v) >= 1e6) return trim((v / 1e6).toFixed(step >= 1e6 ? 0 : 1)) + 'M';
    if (step >= 1e3 || Math.abs(v) >= 1e4) return trim((v / 1e3).toFixed(step >= 1e3 ? 0 : 1)) + 'k';
    let decimals = 0;
    while (decimals < 6 && Math.abs(step * 10 ** decimals - Math.round(step * 10 ** decimals)) > 1e-6) {
      decimals++;
    }
    return v.toFixed(decimals);
  }

  function timeTicks(lo, hi, count) {
    const step = TIME_STEPS.find(s => (hi - lo) / s <= count) || TIME_STEPS[TIME_STEPS.length - 1];
    const ticks = [];
    for (let t = Math.ceil(lo / step) * step; t <= hi + 1e-9; t += step) ticks.push(t);
    return ticks;
  }

  function colours(element) {
    const style = getComputedStyle(element);
    const pick = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
    return {
      axis: pick('--chart-axis', '#8c959f'),
      grid: pick('--chart-grid', '#e6e9ed'),
      text: pick('--chart-text', '#57606a'),
      cursor: pick('--chart-cursor', '#57606a'),
    };
  }

  function parts(figure) {
    if (figure._chart) return figure._chart;
    const legend = document.createElement('ul');
    legend.className = 'chart-legend';
    const frame = document.createElement('div');
    frame.className = 'chart-frame';
    frame.style.position = 'relative';
    const canvas = document.createElement('canvas');
    canvas.style.display = 'block';
    canvas.style.width = '100%';
    const tip = document.createElement('div');
    tip.className = 'chart-tip';
    tip.hidden = true;
    frame.append(canvas, tip);
    figure.append(legend, frame);
    const state = { legend, frame, canvas, tip, view: null, cursor: null, layout: null };
    canvas.addEventListener('mousemove', event => {
      const box = canvas.getBoundingClientRect();
      state.cursor = event.clientX - box.left;
      paint(figure, state);
    });
    canvas.addEventListener('mouseleave', () => {
      state.cursor = null;
      paint(figure, state);
    });
    figure._chart = state;
    charts.add(figure);
    return state;
  }

  function draw(figure, view) {
    const state = parts(figure);
    state.view = view;
    const series = view.series.map((s, i) => ({ ...s, color: s.color || PALETTE[i % PALETTE.length] }));
    state.series = series;
    figure.dataset.series = series.map(s => s.name).join(',');
    legend(state, view, series);
    paint(figure, state);
  }

  function lastValue(values) {
    for (let i = values.length - 1; i >= 0; i--) {
      if (values[i] !== null && values[i] !== undefined) return values[i];
    }
    return null;
  }

  function legend(state, view, series) {
    const format = view.format || formatNumber;
    const items = series.map(s => {
      const item = document.createElement('li');
      const swatch = document.createElement('span');
      swatch.className = 'swatch' + (s.dash ? ' dashed' : '');
      swatch.style.borderColor = s.color;
      const name = document.createElement('span');
      name.textContent = s.name;
      item.append(swatch, name);
      if (view.legendValues) {
        const value = document.createElement('b');
        value.textContent = format(lastValue(s.values));
        item.append(value);
      }
      return item;
    });
    state.legend.replaceChildren(...items);
  }

  function paint(figure, state) {
    const { canvas, view } = state;
    const series = state.series;
    const width = Math.max(120, state.frame.clientWidth);
    const height = view.height || 190;
    const ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    canvas.style.height = height + 'px';
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = FONT;
    const c = colours(figure);

    const x = view.x || [];
    let plotted = 0;
    // Zero stays in sight unless the caller sets the floor.
    let lo = view.yMin !== undefined ? view.yMin : 0;
    let hi = view.yMax !== undefined ? view.yMax : -Infinity;
    for (const s of series) {
      for (let i = 0; i < x.length; i++) {
        const v = s.values[i];
        if (v === null || v === undefined || !Number.isFinite(v)) continue;
        plotted++;
        if (view.yMax === undefined) hi = Math.max(hi, v);
        if (view.yMin === undefined) lo = Math.min(lo, v);
      }
    }
    figure.dataset.points = String(plotted);
    if (plotted === 0 || x.length === 0) {
      g.fillStyle = c.text;
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText(view.empty || 'no data', width / 2, height / 2);
      state.tip.hidden = true;
      state.layout = null;
      return;
    }
    if (!(hi > lo)) hi = lo + (Math.abs(lo) > 0 ? Math.abs(lo) : 1);
    const { ticks: yTicks, step: yStep } = valueTicks(lo, hi, Math.max(2, Math.floor(height / 45)));
    lo = yTicks[0];
    hi = yTicks[yTicks.length - 1];

    let x0 = x[0];
    let x1 = x[x.length - 1];
    if (view.xMin !== undefined) x0 = Math.min(x0, view.xMin);
    if (!(x1 > x0)) x1 = x0 + 1;

    const labels = yTicks.map(v => tickLabel(v, yStep));
    const left = Math.ceil(Math.max(...labels.map(l => g.measureText(l).width))) + 10;
    const top = 8;
    const right = 12;
    const bottom = 20;
    const plotW = width - left - right;
    const plotH = height - top - bottom;
    const px = t => left + ((t - x0) / (x1 - x0)) * plotW;
    const py = v => top + plotH - ((v - lo) / (hi - lo)) * plotH;

    // Grid and value ticks.
    g.lineWidth = 1;
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    yTicks.forEach((v, i) => {
      const y = Math.round(py(v)) + 0.5;
      g.strokeStyle = i === 0 ? c.axis : c.grid;
      g.beginPath();
      g.moveTo(left, y);
      g.lineTo(left + plotW, y);
      g.stroke();
      g.fillStyle = c.text;
      g.fillText(labels[i], left - 6, y);
    });
    // Time ticks.
    g.textAlign = 'center';
    g.textBaseline = 'top';
    for (const t of timeTicks(x0, x1, Math.max(2, Math.floor(plotW / 70)))) {
      const xx = Math.round(px(t)) + 0.5;
      g.strokeStyle = c.axis;
      g.beginPath();
      g.moveTo(xx, top + plotH);
      g.lineTo(xx, top + plotH + 4);
      g.stroke();
      g.fillStyle = c.text;
      g.fillText(formatTime(t), Math.min(Math.max(xx, left + 12), left + plotW - 12), top + plotH + 6);
    }

    // The series, clipped to the plot, broken at each missing value; a
    // value alone between two gaps is a dot.
    g.save();
    g.beginPath();
    g.rect(left, top - 2, plotW + 2, plotH + 4);
    g.clip();
    g.lineJoin = 'round';
    g.lineCap = 'round';
    for (const s of series) {
      g.strokeStyle = s.color;
      g.fillStyle = s.color;
      g.lineWidth = 1.6;
      g.setLineDash(s.dash || []);
      const present = i => {
        const v = s.values[i];
        return v !== null && v !== undefined && Number.isFinite(v);
      };
      let open = false;
      g.beginPath();
      for (let i = 0; i < x.length; i++) {
        if (!present(i)) {
          open = false;
          continue;
        }
        const xx = px(x[i]);
        const yy = py(s.values[i]);
        if (open) {
          g.lineTo(xx, yy);
        } else {
          g.moveTo(xx, yy);
          open = true;
        }
      }
      g.stroke();
      g.setLineDash([]);
      for (let i = 0; i < x.length; i++) {
        if (present(i) && !(i > 0 && present(i - 1)) && !(i + 1 < x.length && present(i + 1))) {
          g.beginPath();
          g.arc(px(x[i]), py(s.values[i]), 2.2, 0, 2 * Math.PI);
          g.fill();
        }
      }
    }
    g.restore();
    state.layout = { left, plotW, top, plotH, px, x0, x1 };
    cursor(state, g, c, x, series);
  }

  // The values at the sample nearest the pointer, beside a vertical line.
  function cursor(state, g, c, x, series) {
    const { tip, layout, view } = state;
    if (state.cursor === null || !layout || state.cursor < layout.left ||
        state.cursor > layout.left + layout.plotW) {
      tip.hidden = true;
      return;
    }
    const t = layout.x0 + ((state.cursor - layout.left) / layout.plotW) * (layout.x1 - layout.x0);
    let nearest = 0;
    for (let i = 1; i < x.length; i++) {
      if (Math.abs(x[i] - t) < Math.abs(x[nearest] - t)) nearest = i;
    }
    const xx = Math.round(layout.px(x[nearest])) + 0.5;
    g.strokeStyle = c.cursor;
    g.lineWidth = 1;
    g.setLineDash([2, 3]);
    g.beginPath();
    g.moveTo(xx, layout.top);
    g.lineTo(xx, layout.top + layout.plotH);
    g.stroke();
    g.setLineDash([]);
    const format = view.format || formatNumber;
    const rows = series.map(s => {
      const row = document.createElement('div');
      const swatch = document.createElement('span');
      swatch.className = 'swatch' + (s.dash ? ' dashed' : '');
      swatch.style.borderColor = s.color;
      const name = document.createElement('span');
      name.textContent = s.name;
      const value = document.createElement('b');
      value.textContent = format(s.values[nearest]);
      row.append(swatch, name, value);
      return row;
    });
    const head = document.createElement('div');
    head.className = 'chart-tip-time';
    head.textContent = formatTime(x[nearest]);
    tip.replaceChildren(head, ...rows);
    tip.hidden = false;
    const room = state.frame.clientWidth;
    const wide = tip.offsetWidth;
    tip.style.left = (xx + 12 + wide > room ? Math.max(0, xx - 12 - wide) : xx + 12) + 'px';
    tip.style.top = layout.top + 'px';
  }

  let pending = false;
  window.addEventListener('resize', () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      for (const figure of charts) {
        if (figure.isConnected) paint(figure, figure._chart);
        else charts.delete(figure);
      }
    });
  });

  return { draw, formatTime, formatNumber, palette: PALETTE };
})();

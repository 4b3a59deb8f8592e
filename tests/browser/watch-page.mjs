// Opens one page in headless chromium and prints, as one JSON object, what
// a person would see of it over time and what went wrong on the way:
//
//   node watch-page.mjs URL|FILE [--samples N] [--every MS] [--until ID=REGEX]
//                    [--then MS] [--timeout MS] [--screenshot FILE]
//                    [--width W] [--height H] [--dark]
//
// It takes a sample every MS milliseconds (1000) until it has N (1) and,
// with --until, the text of the element data-testid=ID matches REGEX, or
// until --timeout (30000) has passed; with --then, one more sample MS later.
// A sample holds the text (a table row's cells joined by tabs) and the data-
// attributes of every element with a data-testid. Beside the samples: console errors and warnings, uncaught
// exceptions, every request the page made, failed requests, answers with an
// error status, and each chart's canvas with how many of its pixels are in
// colour (the series; axes, grid and labels are grey) and in how many
// stretches, left to right, those lie.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from './browser.mjs';

function options(argv) {
  const o = { samples: 1, every: 1000, then: null, timeout: 30000, until: null,
              screenshot: null, width: 1280, height: 900, dark: false, target: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--samples') o.samples = Number(value());
    else if (a === '--every') o.every = Number(value());
    else if (a === '--then') o.then = Number(value());
    else if (a === '--timeout') o.timeout = Number(value());
    else if (a === '--screenshot') o.screenshot = value();
    else if (a === '--width') o.width = Number(value());
    else if (a === '--height') o.height = Number(value());
    else if (a === '--dark') o.dark = true;
    else if (a === '--until') {
      const text = value();
      const at = text.indexOf('=');
      if (at < 1) throw new Error('--until takes ID=REGEX');
      o.until = { id: text.slice(0, at), pattern: new RegExp(text.slice(at + 1)) };
    } else if (!a.startsWith('--') && o.target === null) o.target = a;
    else throw new Error(`unknown argument ${a}`);
  }
  if (o.target === null) throw new Error('usage: watch-page.mjs URL|FILE [options]');
  if (!/^[a-z]+:/.test(o.target)) o.target = pathToFileURL(path.resolve(o.target)).href;
  return o;
}

// Runs in the page.
function snapshot() {
  const texts = {};
  const data = {};
  for (const e of document.querySelectorAll('[data-testid]')) {
    const id = e.dataset.testid;
    // A table row's cells apart, by tabs.
    if (e.tagName === 'TR') texts[id] = [...e.cells].map(c => c.textContent.trim()).join('\t');
    else if (e.tagName !== 'FIGURE') texts[id] = e.textContent.trim();
    const rest = { ...e.dataset };
    delete rest.testid;
    if (Object.keys(rest).length) data[id] = rest;
  }
  return { texts, data };
}

// Runs in the page.
function canvases() {
  return [...document.querySelectorAll('figure[data-testid]')].map(figure => {
    const canvas = figure.querySelector('canvas');
    if (!canvas) return { testid: figure.dataset.testid, canvas: false };
    const { width, height } = canvas;
    let coloured = 0;
    let painted = 0;
    // Stretches of columns with colour in them, left to right: a line
    // broken by a gap makes two.
    let runs = 0;
    if (width && height) {
      const pixels = canvas.getContext('2d').getImageData(0, 0, width, height).data;
      const columns = new Uint8Array(width);
      for (let i = 0; i < pixels.length; i += 4) {
        if (pixels[i + 3] === 0) continue;
        painted++;
        // Colour that shows: the nearly clear edges of smoothed grey text
        // can hold any hue.
        const r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
        if (pixels[i + 3] >= 64 && Math.max(r, g, b) - Math.min(r, g, b) > 40) {
          coloured++;
          columns[(i / 4) % width] = 1;
        }
      }
      // A few columns apart is one stretch (a dashed line, a faint edge of
      // a line's smoothing).
      let last = -Infinity;
      columns.forEach((c, x) => {
        if (!c) return;
        if (x - last > 4) runs++;
        last = x;
      });
    }
    return { testid: figure.dataset.testid, canvas: true, width, height, painted, coloured, runs,
             points: Number(figure.dataset.points || 0) };
  });
}

const o = options(process.argv.slice(2));
const result = { url: o.target, samples: [], console: [], pageErrors: [], requests: [],
                 failedRequests: [], badResponses: [], canvases: [], reachedUntil: null };
const browser = await launch({ width: o.width, height: o.height, colorScheme: o.dark ? 'dark' : 'light' });
try {
  const page = await browser.context.newPage();
  page.on('console', m => {
    if (m.type() === 'error' || m.type() === 'warning') result.console.push({ type: m.type(), text: m.text() });
  });
  page.on('pageerror', e => result.pageErrors.push(String(e && e.stack || e)));
  page.on('request', r => result.requests.push({ url: r.url(), method: r.method(), type: r.resourceType() }));
  page.on('requestfailed', r => result.failedRequests.push({ url: r.url(), error: r.failure() && r.failure().errorText }));
  page.on('response', r => {
    if (r.status() >= 400) result.badResponses.push({ url: r.url(), status: r.status() });
  });
  await page.goto(o.target, { waitUntil: 'load', timeout: o.timeout });
  const deadline = Date.now() + o.timeout;
  for (;;) {
    const sample = await page.evaluate(snapshot);
    result.samples.push(sample);
    const met = !o.until || o.until.pattern.test(sample.texts[o.until.id] ?? '');
    if (o.until) result.reachedUntil = met;
    if ((result.samples.length >= o.samples && met) || Date.now() + o.every > deadline) break;
    await page.waitForTimeout(o.every);
  }
  if (o.then !== null) {
    await page.waitForTimeout(o.then);
    result.samples.push(await page.evaluate(snapshot));
  }
  result.canvases = await page.evaluate(canvases);
  if (o.screenshot) await page.screenshot({ path: o.screenshot, fullPage: true });
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(result) + '\n');

// Drives one page in headless chromium through a list of steps, the way a
// person would use it, and prints what happened as one JSON object on the
// last line of standard output:
//
//   node control-drive.mjs URL STEPS [--user U --password P]
//                          [--timeout MS] [--screenshot FILE]
//
// STEPS is a JSON array; each step is one of
//
//   {"wait": ID, "match": REGEX}     until the text of data-testid=ID matches
//   {"visible": ID}                  until data-testid=ID is shown
//   {"fill": ID, "value": TEXT}      types TEXT into the input ID
//   {"select": ID, "value": VALUE}   chooses VALUE in the select ID
//   {"click": ID, "css": SELECTOR}   clicks ID, or SELECTOR inside ID
//   {"snapshot": LABEL}              records what the page shows
//   {"signal": WORD}                 prints {"signal": WORD} on a line
//   {"await": WORD}                  reads lines from standard input until WORD
//
// A wait gives up after --timeout (20000) ms. A snapshot holds the text (a
// table row's cells joined by tabs) and the data- attributes of every
// element with a data-testid, and the ids of those hidden. Beside the
// snapshots: the step that failed, if one did, with a snapshot of that
// moment; console errors and warnings; uncaught exceptions; every request
// the page made; failed requests; answers with an error status. With
// --user, the browser answers the server's request for credentials.
import readline from 'node:readline';
import { launch } from './browser.mjs';

function options(argv) {
  const o = { url: null, steps: null, user: null, password: '', timeout: 20000, screenshot: null };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--user') o.user = value();
    else if (a === '--password') o.password = value();
    else if (a === '--timeout') o.timeout = Number(value());
    else if (a === '--screenshot') o.screenshot = value();
    else if (a.startsWith('--')) throw new Error(`unknown argument ${a}`);
    else rest.push(a);
  }
  if (rest.length !== 2) throw new Error('usage: control-drive.mjs URL STEPS [options]');
  [o.url, o.steps] = [rest[0], JSON.parse(rest[1])];
  return o;
}

// Runs in the page.
function snapshot() {
  const texts = {};
  const data = {};
  const hidden = [];
  for (const e of document.querySelectorAll('[data-testid]')) {
    const id = e.dataset.testid;
    if (e.tagName === 'TR') texts[id] = [...e.cells].map(c => c.textContent.trim()).join('\t');
    else if (e.tagName === 'INPUT' || e.tagName === 'SELECT') texts[id] = e.value;
    else texts[id] = e.textContent.trim();
    const rest = { ...e.dataset };
    delete rest.testid;
    if (Object.keys(rest).length) data[id] = rest;
    if (!e.checkVisibility()) hidden.push(id);
  }
  return { texts, data, hidden };
}

const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

async function awaitWord(word) {
  for (;;) {
    const { value, done } = await lines.next();
    if (done) throw new Error(`standard input ended before ${word}`);
    if (value.trim() === word) return;
  }
}

const testid = id => `[data-testid="${id}"]`;

async function run(page, step, o) {
  if ('wait' in step) {
    const pattern = new RegExp(step.match);
    await page.waitForFunction(([selector, source]) => {
      const e = document.querySelector(selector);
      return e !== null && new RegExp(source).test(e.textContent);
    }, [testid(step.wait), pattern.source], { timeout: o.timeout, polling: 50 });
  } else if ('visible' in step) {
    await page.locator(testid(step.visible)).waitFor({ state: 'visible', timeout: o.timeout });
  } else if ('fill' in step) {
    await page.locator(testid(step.fill)).fill(step.value, { timeout: o.timeout });
  } else if ('select' in step) {
    await page.locator(testid(step.select)).selectOption(step.value, { timeout: o.timeout });
  } else if ('click' in step) {
    const target = page.locator(testid(step.click));
    await (step.css ? target.locator(step.css) : target).click({ timeout: o.timeout });
  } else if ('snapshot' in step) {
    result.snapshots.push({ label: step.snapshot, ...(await page.evaluate(snapshot)) });
  } else if ('signal' in step) {
    process.stdout.write(JSON.stringify({ signal: step.signal }) + '\n');
  } else if ('await' in step) {
    await awaitWord(step.await);
  } else {
    throw new Error(`unknown step ${JSON.stringify(step)}`);
  }
}

const o = options(process.argv.slice(2));
const result = { url: o.url, snapshots: [], failed: null, console: [], pageErrors: [], requests: [],
                 failedRequests: [], badResponses: [] };
const browser = await launch();
try {
  if (o.user !== null) {
    await browser.context.setHTTPCredentials({ username: o.user, password: o.password });
  }
  const page = await browser.context.newPage();
  page.on('console', m => {
    if (m.type() === 'error' || m.type() === 'warning') result.console.push({ type: m.type(), text: m.text() });
  });
  page.on('pageerror', e => result.pageErrors.push(String(e && e.stack || e)));
  page.on('request', r => result.requests.push({ url: r.url(), method: r.method(), type: r.resourceType(),
                                                 body: r.postData() }));
  page.on('requestfailed', r => result.failedRequests.push({ url: r.url(), error: r.failure() && r.failure().errorText }));
  page.on('response', r => {
    if (r.status() >= 400) result.badResponses.push({ url: r.url(), status: r.status() });
  });
  await page.goto(o.url, { waitUntil: 'load', timeout: o.timeout });
  for (const [index, step] of o.steps.entries()) {
    try {
      await run(page, step, o);
    } catch (error) {
      result.failed = { index, step, error: String(error && error.message || error),
                        snapshot: await page.evaluate(snapshot) };
      break;
    }
  }
  if (o.screenshot) await page.screenshot({ path: o.screenshot, fullPage: true });
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(result) + '\n');
process.exit(0);

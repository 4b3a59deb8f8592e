// The virtual terminal: the messages the terminal receives and sends as
// they happen, the request at hand and whether its replies went out, and
// the answers queued for the next requests. It asks its own server only,
// relative to the page's address: api/status every 2 s; api/messages once
// for what came before the page, then api/events as messages happen;
// api/next to queue an answer or take one back; api/settlement for an STTL.
// Every text from the server goes in as text, never as markup.
(() => {
  'use strict';
  const POLL_MS = 2000;
  const ANSWER_MS = 5000;  // a question that takes longer counts as failed
  const GIVE_UP = 3;       // failed polls in a row before the page stops asking
  const KEEP_ROWS = 1000;  // messages on show, the newest
  const REPLIES = {
    PAY: ['PAYACK', 'PAYADV'],
    REFUND: ['REFUNDACK', 'REFUNDADV'],
    VOID: ['VOIDACK', 'VOIDADV'],
    RESEND: ['RESENDADV'],
    IRIS: ['IRISACK'],
  };
  // Members of a message worth a glance in the list; the rest is in its text.
  const GLANCE = ['amount', 'tip', 'totalamount', 'result', 'responsecode', 'response'];

  const byId = id => document.querySelector(`[data-testid="${id}"]`);

  function element(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === 'class') e.className = value;
      else if (name === 'testid') e.dataset.testid = value;
      else e.setAttribute(name, value);
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      e.append(child instanceof Node ? child : String(child));
    }
    return e;
  }

  function text(id, value) {
    byId(id).textContent = value;
  }

  // --- questions to the server ---------------------------------------------

  class Refused extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // The JSON answer of METHOD PATH; throws Refused with the server's own
  // words for an error status, or the fetch's error.
  async function call(method, path, body) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), ANSWER_MS);
    try {
      const init = { method, cache: 'no-store', signal: abort.signal };
      if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers = { 'Content-Type': 'application/json' };
      }
      const response = await fetch(path, init);
      const raw = await response.text();
      let answer = null;
      try {
        answer = raw ? JSON.parse(raw) : null;
      } catch (_) {
        answer = null;
      }
      if (!response.ok) {
        const words = answer && typeof answer.error === 'string' ? answer.error
                                                                 : 'HTTP status ' + response.status;
        throw new Refused(response.status, words);
      }
      return answer;
    } catch (error) {
      if (error.name === 'AbortError') throw new Error('no answer within ' + ANSWER_MS / 1000 + ' s');
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  // --- the connection state ------------------------------------------------

  let failures = 0;
  let stopped = false;
  let source = null;

  function setState(name, label, detail) {
    const badge = byId('state');
    badge.dataset.state = name;
    badge.textContent = label;
    badge.className = 'badge ' + ({ connected: 'ok', disconnected: 'warn', retrying: 'warn',
                                    gone: 'bad', locked: 'bad' }[name] || 'neutral');
    text('state-detail', detail || '');
  }

  function stop() {
    stopped = true;
    if (source) source.close();
    setStream('stopped', 'stopped');
  }

  async function poll() {
    const asked = ++queueAsked;
    let status;
    try {
      status = await call('GET', 'api/status');
    } catch (error) {
      if (error.status === 401) {
        setState('locked', 'not signed in', 'the control token is needed: reload the page to give it');
        stop();
        return;
      }
      failures++;
      if (failures >= GIVE_UP) {
        setState('gone', 'tavrin gone',
                 `no answer after ${failures} tries (${error.message}): tavrin has ended or cannot ` +
                 'be reached; reload the page once it runs again');
        stop();
        return;
      }
      setState('retrying', 'no answer', `${error.message}; trying again`);
      setTimeout(poll, POLL_MS);
      return;
    }
    failures = 0;
    text('tid', status.tid || '–');
    text('mid', status.mid || '–');
    if (status.connected) setState('connected', 'connected', 'to the gateway');
    else setState('disconnected', 'not connected', 'no gateway connection at the moment');
    const requests = status.requests || {};
    for (const type of Object.keys(REPLIES)) {
      text('count-' + type, typeof requests[type] === 'number' ? requests[type].toLocaleString('en-US') : '–');
    }
    if (Array.isArray(status.queued)) showQueue(status.queued, asked);
    if (status.gateway) showGateway(status.gateway);
    setTimeout(poll, POLL_MS);
  }

  // --- the gateway's side ---------------------------------------------------

  // What waits for the gateway's answer, oldest first; its last reply time
  // per exchange; what its answers broke.
  function showGateway(gateway) {
    const pending = Array.isArray(gateway.pending) ? gateway.pending : [];
    byId('gateway-pending').replaceChildren(...pending.map((e, i) => element('tr',
      { testid: 'gateway-pending-' + i, class: e.overdue ? 'late' : null },
      element('td', { class: 'code' }, e.type),
      element('td', { class: 'code' }, e.id === null || e.id === undefined ? '–' : e.id),
      element('td', null, clock(e.sent)),
      element('td', { class: 'meta' }, e.overdue ? 'past the time-out' : ''))));
    byId('gateway-pending-empty').hidden = pending.length > 0;
    const last = gateway.lastReplyMs || {};
    byId('gateway-last').replaceChildren(...Object.entries(last).map(([exchange, ms]) =>
      element('tr', { testid: 'gateway-last-' + exchange, class: typeof ms === 'number' ? null : 'zero' },
        element('td', { class: 'code' }, exchange),
        element('td', null, typeof ms === 'number' ? ms.toFixed(3) : '–'))));
    const found = Object.entries(gateway.checks || {}).filter(([, n]) => n > 0);
    text('gateway-checks', found.length ? found.map(([name, n]) => `${name} ${n}`).join(', ') : 'none');
  }

  // --- the queue of next answers ------------------------------------------

  // Answers arrive out of order; only one asked later than the one on show
  // replaces it.
  let queueAsked = 0;
  let queueShown = 0;
  let queueTimer = null;

  async function refreshQueue() {
    const asked = ++queueAsked;
    try {
      const answer = await call('GET', 'api/next');
      if (answer && Array.isArray(answer.queued)) showQueue(answer.queued, asked);
    } catch (_) {
      // The status poll reports a server in trouble.
    }
  }

  // Many messages in a burst ask once.
  function refreshQueueSoon() {
    if (queueTimer !== null || stopped) return;
    queueTimer = setTimeout(() => {
      queueTimer = null;
      refreshQueue();
    }, 100);
  }

  function quoted(value) {
    return typeof value === 'string' ? JSON.stringify(value) : String(value);
  }

  // Which requests a rule waits for: "PAY", "any", with its amount match.
  function target(rule) {
    const parts = [];
    const type = rule.type;
    parts.push(Array.isArray(type) ? type.join(', ') : type || 'any');
    if (rule.amount !== undefined) parts.push('amount ' + quoted(rule.amount));
    if (rule.amountEndsWith !== undefined) parts.push('amount ending ' + quoted(rule.amountEndsWith));
    return parts.join(', ');
  }

  // What a rule does, in the words of the trace's "Scenario ... applies" line.
  function effects(rule) {
    const parts = [];
    for (const [key, value] of Object.entries(rule)) {
      if (key === 'type' || key === 'amount' || key === 'amountEndsWith') continue;
      if (value === true) parts.push(key);
      else if (key === 'responseCode') parts.push(key + ' ' + quoted(value));
      else parts.push(key + ' ' + (typeof value === 'string' ? value : JSON.stringify(value)));
    }
    return parts.length ? parts.join(', ') : 'the usual answer';
  }

  function showQueue(queued, asked) {
    if (asked < queueShown) return;
    queueShown = asked;
    const rows = queued.map(({ id, rule }) => {
      const remove = element('button', { type: 'button', class: 'small', testid: 'delete-' + id,
                                         title: 'Take this answer back' }, 'Remove');
      remove.addEventListener('click', () => unqueue(id, remove));
      return element('tr', { testid: 'queue-' + id, 'data-id': id },
        element('td', { class: 'code' }, '#' + id),
        element('td', { class: 'code' }, target(rule || {})),
        element('td', { class: 'code' }, effects(rule || {})),
        element('td', { class: 'end' }, remove));
    });
    byId('queue').replaceChildren(...rows);
    byId('queue-empty').hidden = rows.length > 0;
    text('queue-count', rows.length ? String(rows.length) : '');
  }

  function notice(state, words) {
    const n = byId('notice');
    n.dataset.state = state;
    n.textContent = words;
  }

  // The answers the buttons queue: a rule with the members of a
  // `scenarios` entry, and how the notice names it.
  const ANSWERS = {
    approve: () => [{ result: 'SUCCESS' }, 'approve'],
    decline: () => {
      const code = byId('decline-code').value.trim();
      if (!code) throw new Error('a decline needs a response code');
      return [{ result: 'ERROR', responseCode: code }, 'decline with response code ' + code];
    },
    error: () => [{ result: 'ERROR' }, 'error'],
    cancel: () => [{ result: 'CANCELLED', reduced: true }, 'cancelled'],
    'no-answer': () => [{ ack: 'none', advice: 'none' }, 'no answer'],
    slow: () => {
      const seconds = Number(byId('slow-seconds').value);
      if (!(seconds > 0)) throw new Error('a slow answer needs a number of seconds above 0');
      const which = byId('slow-which').value;
      return [{ [which]: seconds + 's' },
              `the ${which === 'ackDelay' ? 'acknowledgement' : 'advice'} ${seconds} s late`];
    },
    drop: () => [{ disconnect: 'afterAck' }, 'drop the connection after the acknowledgement'],
  };

  async function enqueue(name, button) {
    let rule;
    let label;
    try {
      [rule, label] = ANSWERS[name]();
    } catch (error) {
      notice('bad', error.message);
      return;
    }
    const type = byId('rule-type').value;
    if (type) rule = { type, ...rule };
    button.disabled = true;
    try {
      const answer = await call('POST', 'api/next', rule);
      notice('ok', `Queued #${answer.id}: ${label}, for the next ${type || 'request'}`);
    } catch (error) {
      notice('bad', `Not queued: ${error.message}`);
    } finally {
      button.disabled = false;
      refreshQueue();
    }
  }

  async function unqueue(id, button) {
    button.disabled = true;
    try {
      await call('DELETE', 'api/next/' + id);
      notice('ok', `Removed #${id}`);
    } catch (error) {
      notice('bad', error.status === 404 ? `#${id} was used or removed already` : `Not removed: ${error.message}`);
    } finally {
      refreshQueue();
    }
  }

  async function settle(button) {
    button.disabled = true;
    try {
      const answer = await call('POST', 'api/settlement');
      if (answer && answer.sent) {
        notice('ok', `Settlement sent: ${answer.sent}${answer.id ? ' ' + answer.id : ''}`);
      } else {
        notice('ok', 'Settlement asked for: it goes out once the request at hand is answered');
      }
    } catch (error) {
      notice('bad', `No settlement: ${error.message}`);
    } finally {
      button.disabled = false;
    }
  }

  // --- the messages ------------------------------------------------------

  let lastSeq = 0;
  let current = null;  // the request at hand and what went out for it

  function setStream(state, words) {
    const s = byId('stream');
    s.dataset.state = state;
    s.textContent = words;
  }

  function parse(raw) {
    try {
      const message = JSON.parse(raw);
      return message && typeof message === 'object' && !Array.isArray(message) ? message : null;
    } catch (_) {
      return null;
    }
  }

  // A member as the terminal reads it: keys without regard to case, the
  // later duplicate wins.
  function member(message, name) {
    if (!message) return undefined;
    let found;
    for (const [key, value] of Object.entries(message)) {
      if (key.toLowerCase() === name) found = value;
    }
    return found;
  }

  function clock(iso) {
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return String(iso);
    const p = (n, w = 2) => String(n).padStart(w, '0');
    return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
  }

  function glance(message) {
    const parts = [];
    for (const name of GLANCE) {
      const value = member(message, name);
      if (value !== undefined && value !== '') parts.push(`${name} ${typeof value === 'string' ? value : JSON.stringify(value)}`);
    }
    return parts.join(' · ');
  }

  // How much text an entry holds: a message past the log's bound is cut.
  function size(entry) {
    const shown = `${entry.raw.length} characters`;
    if (typeof entry.truncated !== 'number') return shown;
    return `the first ${shown} of ${entry.truncated.toLocaleString('en-US')} bytes`;
  }

  function row(entry, message) {
    const id = member(message, 'id');
    const raw = element('pre', { testid: 'raw-' + entry.seq }, entry.raw);
    return element('tr', { testid: 'message-' + entry.seq, 'data-seq': entry.seq,
                           'data-direction': entry.direction, 'data-type': entry.type },
      element('td', { class: 'end' }, String(entry.seq)),
      element('td', { class: 'time', title: entry.time }, clock(entry.time)),
      element('td', { class: 'dir', 'data-direction': entry.direction }, entry.direction),
      element('td', { class: 'code' }, entry.type || '?'),
      element('td', { class: 'code' }, typeof id === 'string' ? id : ''),
      element('td', null,
        element('details', null,
          element('summary', null, glance(message) || size(entry)),
          raw)));
  }

  function showMessage(entry, message) {
    const body = byId('messages');
    body.prepend(row(entry, message));
    while (body.rows.length > KEEP_ROWS) body.lastElementChild.remove();
    byId('messages-empty').hidden = true;
  }

  function follow(entry, message) {
    if (entry.direction === 'in' && REPLIES[entry.type]) {
      current = { entry, message, id: member(message, 'id'), sent: {}, advice: null };
      showCurrent();
      return;
    }
    if (entry.direction !== 'out' || !current || !REPLIES[current.entry.type].includes(entry.type)) return;
    if (member(message, 'id') !== current.id) return;
    current.sent[entry.type] = (current.sent[entry.type] || 0) + 1;
    if (!entry.type.endsWith('ACK') || current.entry.type === 'IRIS') current.advice = message;
    showCurrent();
  }

  function showCurrent() {
    const { entry, message, sent } = current;
    const expected = REPLIES[entry.type];
    byId('current-empty').hidden = true;
    byId('current-body').hidden = false;
    text('current-type', entry.type);
    const amount = member(message, 'amount');
    const tip = member(message, 'tip');
    text('current-amount', (amount !== undefined ? String(amount) : '') +
                           (tip !== undefined && tip !== '' && tip !== '0' ? ` + tip ${tip}` : ''));
    text('current-id', typeof current.id === 'string' ? current.id : '–');
    text('current-time', clock(entry.time));
    // A reply is missing once a later one went out without it.
    const last = expected.reduce((at, type, i) => (sent[type] ? i : at), -1);
    const chips = expected.map((type, i) => {
      const n = sent[type] || 0;
      const state = n ? 'sent' : i < last ? 'missing' : 'waiting';
      const words = n ? `${type} sent${n > 1 ? ' ×' + n : ''}` : `${type} ${state === 'missing' ? 'not sent' : 'waiting'}`;
      return element('li', { class: 'chip', 'data-state': state, 'data-type': type, testid: 'reply-' + type }, words);
    });
    byId('current-replies').replaceChildren(...chips);
    const box = byId('current');
    box.dataset.state = last === expected.length - 1 ? 'answered' : 'waiting';
    box.dataset.type = entry.type;
    text('current-outcome', current.advice ? glance(current.advice) : '');
  }

  function accept(entry) {
    if (!entry || typeof entry.seq !== 'number' || entry.seq <= lastSeq) return;
    lastSeq = entry.seq;
    const message = parse(entry.raw);
    showMessage(entry, message);
    follow(entry, message);
    refreshQueueSoon();
  }

  function openStream(since) {
    if (stopped) return;
    source = new EventSource('api/events?since=' + since);
    source.addEventListener('open', () => setStream('live', 'live'));
    source.addEventListener('message', e => {
      try {
        accept(JSON.parse(e.data));
      } catch (_) {
        // Not an entry: nothing to show.
      }
    });
    source.addEventListener('error', () => {
      if (stopped) return;
      if (source.readyState === EventSource.CLOSED) {
        // Refused outright: the browser does not try again by itself.
        setStream('retrying', 'trying again');
        source.close();
        setTimeout(() => openStream(lastSeq), POLL_MS);
      } else {
        setStream('retrying', 'reconnecting');
      }
    });
  }

  async function history() {
    if (stopped) return;
    try {
      const answer = await call('GET', 'api/messages?since=' + lastSeq);
      for (const entry of answer.messages || []) accept(entry);
      openStream(typeof answer.next === 'number' ? Math.max(answer.next, lastSeq) : lastSeq);
    } catch (error) {
      setStream('retrying', 'no history yet: ' + error.message);
      setTimeout(history, POLL_MS);
    }
  }

  // --- wiring ------------------------------------------------------------

  for (const name of Object.keys(ANSWERS)) {
    const button = byId(name);
    button.addEventListener('click', () => enqueue(name, button));
  }
  const onEnter = (id, name) => byId(id).addEventListener('keydown', e => {
    if (e.key === 'Enter') {
      e.preventDefault();
      enqueue(name, byId(name));
    }
  });
  onEnter('decline-code', 'decline');
  onEnter('slow-seconds', 'slow');
  byId('controls').addEventListener('submit', e => e.preventDefault());
  const settleButton = byId('settle');
  settleButton.addEventListener('click', () => settle(settleButton));

  poll();
  history();
})();

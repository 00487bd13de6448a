/*
 * The extension's background script: checks text with the local model server and relays usage
 * reports. In the application it runs in the hidden runtime page (see host.js there); it uses
 * only the small WebExtension interface that page provides.
 *
 * Checks arrive on ports named "vrel" as {"type": "check", "fieldId", "items", "urgent"} and
 * are answered on the same port with "results", "failed" and "status" messages; the shapes are
 * written down once, at the top of the application's runtime/sentence-store.js (CHECK PROTOCOL).
 * Each item is one sentence; the model is asked for the corrected sentence, and the difference
 * between the two, word by word, becomes the item's fixes.
 */
'use strict';

(function () {
  const boot = self.__qivBoot || {};
  const host = self.__qivHost || null;
  const api = self.browser || self.chrome;
  const MODEL = (boot.allowedOrigins && boot.allowedOrigins[0]) || 'http://127.0.0.1:47311';
  const MAX_FIXES = 64;
  // Items kept waiting for the model; older ones are dropped for newer requests.
  const MAX_QUEUE = 200;
  const TIMEOUT_MS = 60000;
  // How often a queue that waits for the model tries again.
  const RETRY_MS = 3000;
  const EVENTS_EVERY_MS = 10 * 60 * 1000;

  function log(level, text) {
    if (host) host.log(level, text);
  }

  // ---- the model ----

  function instructions(chat) {
    return (
      'You correct spelling, grammar and punctuation. Reply with the corrected text only, ' +
      'without quotes or explanations. Keep the meaning, the wording and the language of the ' +
      'text; change only what is wrong. If nothing is wrong, reply with the text unchanged.' +
      (chat ? ' The text is a chat message: keep its casual tone.' : '')
    );
  }

  async function corrected(item) {
    const messages = [{role: 'system', content: instructions(item.chat)}];
    if (item.before) messages.push({role: 'system', content: 'The preceding sentence, for context only: ' + item.before});
    messages.push({role: 'user', content: item.text.trim()});
    return ask(messages, Math.min(1024, 32 + item.text.length * 2));
  }

  // One chat completion; its text, or an error whose reason is "unavailable" while the model
  // cannot be reached or is still loading.
  async function ask(messages, maxTokens) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    try {
      const response = await fetch(MODEL + '/v1/chat/completions', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({
          messages,
          temperature: 0,
          max_tokens: maxTokens,
          stream: false,
        }),
        signal: controller.signal,
      });
      if (response.status === 503) throw Object.assign(new Error('model loading'), {reason: 'unavailable'});
      if (!response.ok) throw new Error('model answered ' + response.status);
      const answer = await response.json();
      const content = answer && answer.choices && answer.choices[0] && answer.choices[0].message &&
          answer.choices[0].message.content;
      // An empty answer is no correction: taken as one it would delete the whole sentence.
      if (typeof content !== 'string' || content.trim() === '') throw new Error('model gave no text');
      return content;
    } catch (e) {
      if (e && e.name === 'AbortError') throw new Error('model timed out');
      if (e instanceof TypeError) throw Object.assign(new Error('model unreachable'), {reason: 'unavailable'});
      throw e;
    } finally {
      clearTimeout(timer);
    }
  }

  // Strips what models add around an answer: white space, quotes, a leading label.
  function cleaned(answer, original) {
    let text = answer.trim().replace(/^(corrected( text)?|correction)\s*:\s*/i, '');
    const quoted = /^(["'“”«])([\s\S]*)(["'“”»])$/.exec(text);
    if (quoted && !/^["'“”«]/.test(original.trim())) text = quoted[2];
    return text;
  }

  // ---- fixes: the word-by-word difference between the sentence and its correction ----

  function tokens(text) {
    return text.match(/\s+|[\p{L}\p{N}\p{M}'’_-]+|[^\s\p{L}\p{N}\p{M}]/gu) || [];
  }

  function fixesBetween(original, better, keep) {
    const lead = original.length - original.trimStart().length;
    const core = original.trim();
    if (better === core) return [];
    const a = tokens(core);
    const b = tokens(better);
    // Longest common subsequence of tokens; sentences are short, so the table is small.
    if (a.length * b.length > 250000) return [];
    const n = a.length;
    const m = b.length;
    const table = Array.from({length: n + 1}, () => new Uint16Array(m + 1));
    for (let i = n - 1; i >= 0; i--)
      for (let j = m - 1; j >= 0; j--)
        table[i][j] = a[i] === b[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);

    const fixes = [];
    let i = 0;
    let j = 0;
    let offset = lead;
    let open = null;
    const flush = () => {
      if (!open) return;
      // A change that only touches white space is not worth a card.
      if (open.original.trim() !== '' || open.replacement.trim() !== '') fixes.push(open);
      open = null;
    };
    while (i < n || j < m) {
      if (i < n && j < m && a[i] === b[j]) {
        flush();
        offset += a[i].length;
        i++;
        j++;
        continue;
      }
      if (!open) open = {start: offset, length: 0, original: '', replacement: ''};
      if (j < m && (i === n || table[i][j + 1] >= table[i + 1][j])) {
        open.replacement += b[j++];
      } else {
        open.original += a[i];
        open.length += a[i].length;
        offset += a[i].length;
        i++;
      }
    }
    flush();
    return fixes
        .map(tidy)
        .filter((fix) => !touches(fix, keep))
        .slice(0, MAX_FIXES)
        .map((fix) => Object.assign(fix, {category: category(fix)}));
  }

  // Moves white space shared by both sides out of the fix, so the card shows the words alone.
  function tidy(fix) {
    while (fix.original.length && fix.replacement.length && /\s/.test(fix.original[0]) && fix.original[0] === fix.replacement[0]) {
      fix.original = fix.original.slice(1);
      fix.replacement = fix.replacement.slice(1);
      fix.start++;
      fix.length--;
    }
    while (fix.original.length && fix.replacement.length && /\s/.test(fix.original.slice(-1)) &&
           fix.original.slice(-1) === fix.replacement.slice(-1)) {
      fix.original = fix.original.slice(0, -1);
      fix.replacement = fix.replacement.slice(0, -1);
      fix.length--;
    }
    return fix;
  }

  function touches(fix, keep) {
    for (const span of keep || []) {
      if (!Array.isArray(span) || span.length !== 2) continue;
      if (fix.start < span[1] && span[0] < fix.start + Math.max(fix.length, 1)) return true;
    }
    return false;
  }

  function category(fix) {
    const letters = (s) => s.replace(/[^\p{L}\p{N}]/gu, '');
    if (letters(fix.original) === letters(fix.replacement)) return 'punctuation';
    if (!/\s/.test(fix.original) && !/\s/.test(fix.replacement) && fix.original && fix.replacement) return 'spelling';
    return 'grammar';
  }

  // ---- checking on the ports ----

  const checkPorts = new Set();
  let queue = [];  // {port, fieldId, item}
  let busy = false;
  let unavailable = null;
  let retry = null;

  function postTo(port, message) {
    if (checkPorts.has(port)) port.postMessage(message);
  }

  function setUnavailable(fieldId, value) {
    if (unavailable === value) return;
    unavailable = value;
    for (const p of checkPorts) postTo(p, {type: 'status', fieldId, unavailable: value});
  }

  // Tells each port which of its items will not be answered.
  function fail(entries, reason) {
    const byPort = new Map();
    for (const entry of entries) {
      if (!byPort.has(entry.port)) byPort.set(entry.port, {fieldId: entry.fieldId, ids: []});
      byPort.get(entry.port).ids.push(entry.item.id);
    }
    for (const [port, {fieldId, ids}] of byPort) postTo(port, {type: 'failed', fieldId, ids, reason});
  }

  function accept(port, request) {
    const fieldId = typeof request.fieldId === 'string' ? request.fieldId : 'native-field';
    const items = Array.isArray(request.items) ? request.items.filter((it) => it && typeof it.id === 'string' && typeof it.text === 'string') : [];
    const urgent = Math.max(0, Math.min(items.length, Number.isFinite(request.urgent) ? Math.trunc(request.urgent) : 0));
    // What the user looks at now comes first, then what still waits from earlier requests, then
    // the rest of this one. Earlier items are kept: the application does not ask for them again
    // while they wait, so dropping them would leave their sentences unchecked.
    const next = items.map((item) => ({port, fieldId, item}));
    queue = next.slice(0, urgent).concat(queue, next.slice(urgent));
    if (queue.length > MAX_QUEUE) fail(queue.splice(MAX_QUEUE), 'cancelled');
    pump();
  }

  // Without a model nothing can be checked: the queue waits and is tried again now and then,
  // and the application shows checking as off meanwhile.
  function retryLater() {
    if (retry !== null) return;
    retry = setTimeout(() => {
      retry = null;
      pump();
    }, RETRY_MS);
  }

  async function pump() {
    if (busy) return;
    busy = true;
    try {
      while (queue.length) {
        const entry = queue[0];
        if (!checkPorts.has(entry.port)) {
          queue.shift();
          continue;
        }
        try {
          const answer = await corrected(entry.item);
          if (queue[0] === entry) queue.shift();
          else queue = queue.filter((e) => e !== entry);
          const fixes = fixesBetween(entry.item.text, cleaned(answer, entry.item.text), entry.item.keep);
          setUnavailable(entry.fieldId, false);
          postTo(entry.port, {type: 'results', fieldId: entry.fieldId, results: [{id: entry.item.id, fixes}]});
        } catch (e) {
          if (e && e.reason === 'unavailable') {
            setUnavailable(entry.fieldId, true);
            retryLater();
            return;
          }
          queue = queue.filter((q) => q !== entry);
          log('warn', 'check failed: ' + (e && e.message));
          postTo(entry.port, {type: 'failed', fieldId: entry.fieldId, ids: [entry.item.id], reason: 'error'});
        }
      }
    } finally {
      busy = false;
    }
  }

  api.runtime.onConnect.addListener((port) => {
    if (port.name !== 'vrel') return;
    checkPorts.add(port);
    port.onMessage.addListener((message) => {
      if (message && message.type === 'check') accept(port, message);
    });
    port.onDisconnect.addListener(() => {
      checkPorts.delete(port);
      queue = queue.filter((entry) => entry.port !== port);
    });
  });

  // ---- quick actions ----
  //
  // The quick-actions page asks on a port named "qa":
  //   {type: "rewrite", id, action, text}            the selected or pasted text, rewritten
  //   {type: "write", id, prompt, before}            a new text at the caret, from a prompt
  // and hears back {type: "answer", id, text} or {type: "failed", id, reason}, reason being
  // "unavailable" (no model yet), "too_long" or "error".

  const MAX_ACTION_TEXT = 8000;
  const REWRITES = {
    fix: 'You correct spelling, grammar and punctuation. Keep the meaning, the wording and the ' +
        'language of the text; change only what is wrong.',
    clearer: 'You rewrite the text so that it is clearer and easier to read. Keep its meaning, ' +
        'its language and what it says.',
    shorter: 'You rewrite the text so that it is shorter. Keep its meaning, its language and ' +
        'what matters in it.',
    formal: 'You rewrite the text in a more formal tone. Keep its meaning and its language.',
    friendly: 'You rewrite the text in a friendlier, warmer tone. Keep its meaning and its language.',
  };
  const ONLY_THE_TEXT = ' Reply with the new text only, without quotes or explanations.';

  function actionMessages(request) {
    if (request.type === 'rewrite') {
      if (!Object.prototype.hasOwnProperty.call(REWRITES, request.action) || typeof request.text !== 'string') return null;
      return {original: request.text, messages: [
        {role: 'system', content: REWRITES[request.action] + ONLY_THE_TEXT},
        {role: 'user', content: request.text},
      ]};
    }
    if (request.type === 'write') {
      if (typeof request.prompt !== 'string' || request.prompt.trim() === '') return null;
      const messages = [{role: 'system', content: 'You write the text the user asks for, ready to be put into ' +
          'the document as it stands.' + ONLY_THE_TEXT}];
      if (typeof request.before === 'string' && request.before.trim() !== '')
        messages.push({role: 'system', content: 'The text before the caret, for context only: ' + request.before.slice(-2000)});
      messages.push({role: 'user', content: request.prompt});
      return {original: request.prompt, messages};
    }
    return null;
  }

  async function answerAction(port, request) {
    const id = request.id;
    const asked = actionMessages(request);
    if (!asked) {
      port.postMessage({type: 'failed', id, reason: 'error'});
      return;
    }
    if (asked.original.length > MAX_ACTION_TEXT) {
      port.postMessage({type: 'failed', id, reason: 'too_long'});
      return;
    }
    try {
      const answer = await ask(asked.messages, Math.min(2048, 64 + asked.original.length * 3));
      port.postMessage({type: 'answer', id, text: cleaned(answer, asked.original)});
    } catch (e) {
      if (!(e && e.reason === 'unavailable')) log('warn', 'quick action failed: ' + (e && e.message));
      port.postMessage({type: 'failed', id, reason: e && e.reason === 'unavailable' ? 'unavailable' : 'error'});
    }
  }

  api.runtime.onConnect.addListener((port) => {
    if (port.name !== 'qa') return;
    port.onMessage.addListener((message) => {
      if (message && typeof message === 'object' && typeof message.id === 'string') answerAction(port, message);
    });
  });

  // ---- usage reports ----

  let storage = {};
  api.storage.local.get(null).then((items) => { storage = items; });
  api.storage.onChanged.addListener((changes) => {
    for (const key of Object.keys(changes)) {
      if ('newValue' in changes[key]) storage[key] = changes[key].newValue;
      else delete storage[key];
    }
  });

  function reporting() {
    return !!(host && boot.telemetryURL && storage.usageStatsNoticeShown === true &&
              storage.usageStatsEnabled !== false);
  }

  function report(event, properties) {
    if (!host || !boot.telemetryURL) return;
    host.telemetry(boot.telemetryURL, {event, properties: properties || {}, timestamp: new Date().toISOString()});
  }

  api.runtime.onMessage.addListener((message) => {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'vrel-telemetry' && typeof message.event === 'string') {
      if (reporting()) report(message.event, message.props);
    }
  });

  // The application's queued events are claimed only when they can be sent on: claiming
  // removes them.
  async function forwardAppEvents() {
    if (!reporting()) return;
    const answer = await api.runtime.sendNativeMessage('application', {type: 'take-app-events'});
    const events = (answer && Array.isArray(answer.events)) ? answer.events : [];
    for (const e of events) {
      if (e && typeof e.event === 'string') report(e.event, Object.assign({}, e.props || {}, {at: e.at}));
    }
  }

  setTimeout(() => forwardAppEvents().catch(() => {}), 5000);
  setInterval(() => forwardAppEvents().catch(() => {}), EVENTS_EVERY_MS);

  // For tests and diagnosis.
  self.__qivBackground = {fixesBetween, cleaned, actionMessages};
})();

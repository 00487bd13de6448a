/*
 * The quick-actions page: a pill at the selection and a card of actions on the selected text,
 * drawn in a transparent page that covers the screen above every application.
 *
 * The host calls `__native.<fn>(argument)`:
 *   selection(state or null), blank(offer), paste(offer), outside() (a click elsewhere) or
 *   outside("escape"), hit(x, y), answer(id, result)
 * and the page posts {kind: "native", action, ...}: "loaded", "state" {visible, focus},
 * "apply" {id, fixes, edits}, "insert" {id, start, text}, "flash" {start, end} and
 * "rects" {id, start, end}. Every other kind goes through the runtime like a content script's:
 * the model is asked on a port named "qa" to the background script (see background.js there).
 *
 * Rectangles are in the page's coordinates (origin at the top left of the panel). Text from the
 * other application and from the model is only ever shown as text.
 */
'use strict';

(function () {
  const post = (message) => {
    try {
      window.webkit.messageHandlers.qiv.postMessage(message);
    } catch (e) {}
  };
  const native = (action, fields) => post(Object.assign({kind: 'native', action}, fields || {}));

  // ---- what each offer gets ----

  const REWRITES = {
    fix: 'Fix grammar and spelling',
    clearer: 'Rewrite more clearly',
    shorter: 'Make it shorter',
    formal: 'Make it more formal',
    friendly: 'Make it more friendly',
  };
  const KINDS = {
    selection: {pill: 'Rewrite', title: 'Rewrite the selection', actions: ['fix', 'clearer', 'shorter', 'formal', 'friendly'], replace: true},
    paste: {pill: 'Improve', title: 'Improve what you pasted', actions: ['fix', 'clearer', 'shorter'], replace: true},
    blank: {pill: 'Write', title: 'Write for me', actions: [], prompt: true, replace: false},
  };
  const FAILURES = {
    unavailable: 'The model is not ready yet. Try again in a moment.',
    too_long: 'This text is too long for a quick action.',
    error: 'Something went wrong. Try again.',
    lost: 'Lost the connection to the model. Try again.',
    changed: 'The text changed, so nothing was written.',
  };

  // ---- what the page knows ----

  const seen = {selection: null, offer: null, answers: {}};
  let target = null;   // {kind, text, start, end, rect, bounds}
  let open = false;    // the card is shown (in place of the pill)
  let asking = null;   // {id, action}: the model request the card waits for
  let answer = null;   // the model's text, once it came
  let failure = null;  // the line shown instead of an answer
  let writing = false; // an "apply" or "insert" is on its way
  let marks = [];      // the selected lines, as page rectangles
  let posted = {visible: false, focus: false, boxes: ''};
  let lastHit = false;
  let counter = 0;
  const waiting = new Map();  // id -> callback for the host's answers

  const nextId = (prefix) => prefix + ++counter;

  function askHost(action, fields, callback) {
    const id = nextId(action[0]);
    waiting.set(id, callback);
    native(action, Object.assign({id}, fields));
  }

  // ---- the model, through the background script ----

  let port = null;
  function modelPort() {
    if (port) return port;
    port = browser.runtime.connect({name: 'qa'});
    port.onMessage.addListener((message) => {
      if (!message || !asking || message.id !== asking.id) return;
      asking = null;
      if (message.type === 'answer' && typeof message.text === 'string' && message.text.trim() !== '') {
        answer = message.text;
      } else {
        failure = FAILURES[message.reason] || FAILURES.error;
      }
      draw();
    });
    port.onDisconnect.addListener(() => {
      port = null;
      if (asking) {
        asking = null;
        failure = FAILURES.lost;
        draw();
      }
    });
    return port;
  }

  function ask(action, request) {
    answer = null;
    failure = null;
    asking = {id: nextId('q'), action};
    modelPort().postMessage(Object.assign({id: asking.id}, request));
    draw();
  }

  // ---- the drawing ----

  const element = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const button = (className, text, onClick) => {
    const b = element('button', className, text);
    b.type = 'button';
    b.addEventListener('click', (event) => {
      event.preventDefault();
      onClick();
    });
    return b;
  };

  let root, pill, card, prompt;
  function build() {
    root = element('div', 'qa-root');
    pill = button('qa-pill', '', () => openCard());
    pill.hidden = true;
    card = element('div', 'qa-card');
    card.hidden = true;
    card.setAttribute('role', 'dialog');
    root.append(pill, card);
    document.body.append(root);
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        closeAll();
      }
    });
    // The view may get its size only once the panel is shown: places are taken again then.
    window.addEventListener('resize', draw);
    // A click that reaches the page beside the pill and the card is a click outside.
    document.addEventListener('mousedown', (event) => {
      if (!inside(event.clientX, event.clientY)) closeAll();
    });
  }

  const clamp = (value, low, high) => Math.max(low, Math.min(value, Math.max(low, high)));

  function place(box, width, height) {
    const r = target.rect;
    const left = clamp(r.left + r.width - 8, 4, window.innerWidth - width - 4);
    let top = r.top + r.height + 4;
    if (top + height > window.innerHeight - 4) top = Math.max(4, r.top - height - 4);
    box.style.left = left + 'px';
    box.style.top = top + 'px';
  }

  // The card's title and text box stay while it is open (a text box built again would lose
  // the keyboard); what lies below them follows the request.
  let body;
  function buildCard() {
    const kind = KINDS[target.kind];
    card.replaceChildren(element('div', 'qa-title', kind.title));
    prompt = null;
    if (kind.prompt) {
      prompt = element('textarea', 'qa-prompt');
      prompt.rows = 2;
      prompt.placeholder = 'What should I write?';
      prompt.addEventListener('focus', sync);
      prompt.addEventListener('blur', sync);
      prompt.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.shiftKey) {
          event.preventDefault();
          write();
        }
      });
      const row = element('div', 'qa-row');
      row.append(prompt, button('qa-button qa-main', 'Write', write));
      card.append(row);
    }
    body = element('div', 'qa-body');
    card.append(body);
  }

  function drawCard() {
    const kind = KINDS[target.kind];
    body.replaceChildren();
    if (!asking && answer === null && kind.actions.length) {
      const list = element('div', 'qa-actions');
      for (const action of kind.actions) list.append(button('qa-action', REWRITES[action], () => rewrite(action)));
      body.append(list);
    }
    if (asking) {
      const progress = element('div', 'qa-status qa-working');
      progress.append(element('span', 'qa-spinner'), element('span', '', 'Working…'));
      body.append(progress);
    }
    if (failure) body.append(element('div', 'qa-status qa-failure', failure));
    if (answer !== null) {
      body.append(element('div', 'qa-answer', answer));
      const row = element('div', 'qa-buttons');
      if (kind.replace) row.append(button('qa-button qa-main', 'Replace', replace));
      row.append(button('qa-button' + (kind.replace ? '' : ' qa-main'), 'Insert', insert));
      row.append(button('qa-button', 'Back', back));
      for (const b of row.children) b.disabled = writing;
      body.append(row);
    }
  }

  function drawMarks() {
    for (const old of root.querySelectorAll('.qa-mark')) old.remove();
    if (!open) return;
    for (const r of marks) {
      const mark = element('div', 'qa-mark');
      mark.style.left = r.left + 'px';
      mark.style.top = r.top + 'px';
      mark.style.width = r.width + 'px';
      mark.style.height = r.height + 'px';
      root.prepend(mark);
    }
  }

  function draw() {
    if (!root) return;
    pill.hidden = !target || open;
    card.hidden = !target || !open;
    if (target && !open) {
      pill.textContent = KINDS[target.kind].pill;
      place(pill, pill.offsetWidth, pill.offsetHeight);
    }
    if (target && open) {
      drawCard();
      place(card, card.offsetWidth, card.offsetHeight);
    }
    drawMarks();
    sync();
  }

  // Where the pill and the card lie now.
  function boxes() {
    const out = [];
    for (const box of [pill, card]) {
      const r = shown(box);
      if (r) out.push([r.left, r.top, r.width, r.height].map(Math.round).join(','));
    }
    return out.join(';');
  }

  // Tells the host what is shown and whether a text box of the card has the keyboard. Sent
  // when that changes, and when the pill or the card moved or changed its size: every state
  // makes the host ask again whether the pointer lies over them, so a pill drawn under a
  // pointer that rests takes it at once.
  function sync() {
    const visible = !!target;
    const focus = visible && open && !!prompt && document.activeElement === prompt;
    const where = visible ? boxes() : '';
    if (visible === posted.visible && focus === posted.focus && where === posted.boxes) return;
    posted = {visible, focus, boxes: where};
    native('state', {visible, focus});
  }

  function shown(box) {
    if (!box || box.hidden) return null;
    const r = box.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? r : null;
  }

  function inside(x, y) {
    for (const box of [pill, card]) {
      const r = shown(box);
      if (r && x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    }
    return false;
  }

  // ---- what the user does ----

  const selectedText = () => target.text.slice(target.start, target.end);

  function openCard() {
    if (!target) return;
    open = true;
    answer = null;
    failure = null;
    asking = null;
    marks = [];
    buildCard();
    draw();
    if (target.kind === 'selection') {
      const start = target.start;
      askHost('rects', {start, end: target.end}, (result) => {
        if (!open || !target || target.start !== start || !result || !Array.isArray(result.rects)) return;
        marks = result.rects.filter((r) => r && typeof r.left === 'number');
        drawMarks();
      });
    }
    if (prompt) {
      prompt.focus();
      sync();
    }
  }

  function rewrite(action) {
    ask(action, {type: 'rewrite', action, text: selectedText()});
  }

  function write() {
    if (!prompt || asking || prompt.value.trim() === '') return;
    const text = prompt.value;
    ask('write', {type: 'write', prompt: text, before: target.text.slice(0, target.start)});
    // The keyboard goes back to the other application while the model writes.
    prompt.blur();
    sync();
  }

  function back() {
    answer = null;
    failure = null;
    draw();
  }

  function written(result, start, end) {
    writing = false;
    if (result && result.ok === true) {
      if (end > start) native('flash', {start, end});
      closeAll();
      return;
    }
    failure = FAILURES.changed;
    // The host took the keyboard back for the write: a text box that still has the focus asks
    // for it again.
    posted = {visible: posted.visible, focus: false, boxes: posted.boxes};
    draw();
  }

  function replace() {
    if (!target || answer === null || writing) return;
    const start = target.start;
    const replacement = answer;
    writing = true;
    draw();
    askHost('apply', {fixes: [], edits: [{start, end: target.end, original: selectedText(), replacement}]},
            (result) => written(result, start, start + replacement.length));
  }

  function insert() {
    if (!target || answer === null || writing) return;
    let at = target.end;
    let text = answer;
    // After a selection or a paste the new text follows it as a sentence of its own.
    if (target.kind !== 'blank' && at > 0 && !/\s/.test(target.text[at - 1])) text = ' ' + text;
    if (target.kind === 'blank') at = target.start;
    writing = true;
    draw();
    askHost('insert', {start: at, text}, (result) => {
      const ok = result && result.ok === true;
      written(result, ok ? result.start : 0, ok ? result.end : 0);
    });
  }

  function reset() {
    lastHit = false;
    writing = false;
    target = null;
    open = false;
    asking = null;
    answer = null;
    failure = null;
    marks = [];
    if (prompt && document.activeElement === prompt) prompt.blur();
    prompt = null;
  }

  function closeAll() {
    reset();
    draw();
  }

  // ---- what the host tells ----

  const isRect = (r) => r && typeof r === 'object' && typeof r.left === 'number' && typeof r.top === 'number';
  const isText = (s) => typeof s === 'string';

  // Whether a description of the field still shows what the pill or the card was made for.
  function stillShows(state) {
    if (!target || !state || state.text !== target.text) return false;
    if (target.kind === 'selection') return state.start === target.start && state.end === target.end;
    const caret = target.kind === 'blank' ? target.start : target.end;
    return state.start === caret && state.end === caret;
  }

  function selection(state) {
    seen.selection = state;
    if (stillShows(state)) {
      if (isRect(state.rect)) target.rect = state.rect;
      if (isRect(state.bounds)) target.bounds = state.bounds;
      draw();
      return;
    }
    reset();
    if (state && isText(state.text) && isRect(state.rect) && Number.isInteger(state.start) &&
        Number.isInteger(state.end) && state.end > state.start &&
        state.text.slice(state.start, state.end).trim() !== '') {
      target = {kind: 'selection', text: state.text, start: state.start, end: state.end, rect: state.rect,
                bounds: state.bounds};
    }
    draw();
  }

  function offer(kind, value) {
    seen.offer = value;
    if (!value || !isText(value.text) || !isRect(value.rect) || !Number.isInteger(value.start)) return;
    const end = kind === 'paste' && Number.isInteger(value.end) ? value.end : value.start;
    // An open card is not taken away by an offer.
    if (open) return;
    target = {kind, text: value.text, start: value.start, end, rect: value.rect, bounds: value.bounds};
    draw();
  }

  self.__native = {
    selection,
    blank(value) { offer('blank', value); },
    paste(value) { offer('paste', value); },
    // A click in another application, or Escape there ("escape"). A click the host saw while
    // the mouse was over the pill or the card is a click on them; Escape closes the card
    // wherever the pointer rests.
    outside(cause) {
      if (cause === 'escape' || !lastHit) closeAll();
    },
    hit(x, y) {
      lastHit = inside(x, y);
      return lastHit;
    },
    answer(id, result) {
      seen.answers[id] = result;
      const keys = Object.keys(seen.answers);
      if (keys.length > 20) delete seen.answers[keys[0]];
      const callback = waiting.get(id);
      if (!callback) return;
      waiting.delete(id);
      callback(result);
    },
    // For tests and diagnosis: what the page was told.
    state() { return seen; },
  };

  document.addEventListener('DOMContentLoaded', () => {
    build();
    native('loaded');
  });
})();

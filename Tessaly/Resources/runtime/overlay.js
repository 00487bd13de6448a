/*
 * The overlay page of the every-app badges, lists and cards.
 *
 * Application -> page:
 *   __overlay.render(props)   props.view "badge" {status, tier, suggestions}, "list" {suggestions}
 *                             or "card" {suggestions: [one]}; each suggestion has the texts
 *                             id, original, replacement, before and after.
 *   __overlay.pointer(x, y)   the pointer in page points from the top left; pointer() when it left.
 *   __overlay.pulse()         a short pulse of the badge.
 * Page -> application ({kind: "overlay", action, ...}):
 *   "loaded", "size" {width, height}, "badge", "apply" {id}, "dismiss" {id}, "fixAll", "close",
 *   "website".
 *
 * The panel is never key and its application is usually not active, so the page cannot rely on
 * the browser's own hover; it marks what lies under the reported pointer itself.
 */
'use strict';

(function () {
  const post = (message) => {
    try {
      window.webkit.messageHandlers.qiv.postMessage(Object.assign({kind: 'overlay'}, message));
    } catch (e) {
      // Shown outside the application: nobody to tell.
    }
  };
  const t = (key, fallback, subs) => {
    const text = self.browser && self.browser.i18n ? self.browser.i18n.getMessage(key, subs) : '';
    return text || fallback;
  };
  let props = {};
  let hovered = null;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function action(node, name, id) {
    node.dataset.action = name;
    if (id !== undefined) node.dataset.id = id;
    return node;
  }
  // Units of context the card keeps on either side of the change: a few words, so that the
  // struck word and its replacement always fit beside them.
  const CARD_CONTEXT = 24;
  const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
  const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;
  // The end of the text before the change, cut at a word's start (or mid-word when one word is
  // that long, never inside a surrogate pair), with an ellipsis where it was cut.
  function contextBefore(text) {
    if (text.length <= CARD_CONTEXT) return text;
    let from = text.length - CARD_CONTEXT;
    const space = text.indexOf(' ', from);
    if (space >= 0 && space < text.length - 1) from = space + 1;
    else if (isLow(text.charCodeAt(from)) && isHigh(text.charCodeAt(from - 1))) from++;
    return '\u2026' + text.slice(from);
  }
  function contextAfter(text) {
    if (text.length <= CARD_CONTEXT) return text;
    let to = CARD_CONTEXT;
    const space = text.lastIndexOf(' ', to);
    if (space > 0) to = space;
    else if (isHigh(text.charCodeAt(to - 1)) && isLow(text.charCodeAt(to))) to--;
    return text.slice(0, to) + '\u2026';
  }
  // The card's line is cut around the change, never across it: what is struck and what takes
  // its place show whole, on more lines when they are long.
  function suggestionText(s, withContext) {
    const line = el('span', withContext ? 'text whole' : 'text');
    if (withContext && s.before) line.appendChild(el('span', 'context', contextBefore(s.before)));
    if (s.original) line.appendChild(el('span', 'original', s.original));
    if (s.original && s.replacement) line.appendChild(document.createTextNode(' '));
    if (s.replacement) line.appendChild(el('span', 'replacement', s.replacement));
    if (withContext && s.after) line.appendChild(el('span', 'context', contextAfter(s.after)));
    return line;
  }

  function badge(root) {
    const list = Array.isArray(props.suggestions) ? props.suggestions : [];
    const status = props.status || 'ok';
    const node = action(el('div', 'badge ' + status), 'badge');
    node.textContent = status === 'issues' ? String(list.length) : status === 'checking' ? '\u2026'
        : status === 'unavailable' ? '\u2013' : '\u2713';
    node.title = status === 'issues' ? t('overlay_badge_count', list.length + ' suggestions', [String(list.length)])
        : status === 'checking' ? t('overlay_badge_checking', 'Checking\u2026')
        : status === 'unavailable' ? t('overlay_badge_unavailable', 'Checking is off')
        : t('overlay_badge_none', 'No suggestions');
    root.appendChild(node);
  }

  function list(root) {
    const items = Array.isArray(props.suggestions) ? props.suggestions : [];
    const panel = el('div', 'panel');
    const head = el('div', 'head');
    head.appendChild(el('strong', '', t('overlay_badge_count', items.length + ' suggestions', [String(items.length)])));
    head.appendChild(action(el('button', '', '\u00d7'), 'close'));
    panel.appendChild(head);
    for (const s of items) {
      const row = el('div', 'row');
      row.appendChild(suggestionText(s, false));
      row.appendChild(action(el('button', 'primary', '\u2713'), 'apply', s.id));
      row.appendChild(action(el('button', '', '\u2715'), 'dismiss', s.id));
      panel.appendChild(row);
    }
    const foot = el('div', 'foot');
    foot.appendChild(action(el('a', '', 'Tessaly'), 'website'));
    if (items.length) foot.appendChild(action(el('button', 'primary', t('overlay_fix_all', 'Fix all')), 'fixAll'));
    panel.appendChild(foot);
    root.appendChild(panel);
  }

  function card(root) {
    const s = (Array.isArray(props.suggestions) && props.suggestions[0]) || {};
    const panel = el('div', 'panel');
    const head = el('div', 'head');
    head.appendChild(suggestionText(s, true));
    head.appendChild(action(el('button', '', '\u00d7'), 'close'));
    panel.appendChild(head);
    const foot = el('div', 'foot');
    foot.appendChild(action(el('a', '', 'Tessaly'), 'website'));
    const buttons = el('span');
    buttons.appendChild(action(el('button', 'primary', t('overlay_card_accept', 'Accept')), 'apply', s.id));
    buttons.appendChild(document.createTextNode(' '));
    buttons.appendChild(action(el('button', '', t('overlay_card_dismiss', 'Dismiss')), 'dismiss', s.id));
    foot.appendChild(buttons);
    panel.appendChild(foot);
    root.appendChild(panel);
  }

  function reportSize() {
    const box = document.getElementById('root').getBoundingClientRect();
    post({action: 'size', width: Math.ceil(box.width), height: Math.ceil(box.height)});
  }

  self.__overlay = {
    render(next) {
      props = next || {};
      hovered = null;
      const root = document.getElementById('root');
      root.textContent = '';
      if (props.view === 'list') list(root);
      else if (props.view === 'card') card(root);
      else badge(root);
      reportSize();
    },
    pointer(x, y) {
      const under = x === undefined ? null : document.elementFromPoint(x, y);
      const target = under && under.closest('[data-action], .row');
      if (target === hovered) return;
      if (hovered) hovered.classList.remove('hover');
      hovered = target;
      if (hovered) hovered.classList.add('hover');
    },
    pulse() {
      const node = document.querySelector('.badge');
      if (!node) return;
      node.classList.remove('pulse');
      void node.offsetWidth;
      node.classList.add('pulse');
    },
  };

  document.addEventListener('click', (event) => {
    const target = event.target.closest('[data-action]');
    if (!target) return;
    const message = {action: target.dataset.action};
    if (target.dataset.id !== undefined) message.id = target.dataset.id;
    post(message);
  });
  document.addEventListener('DOMContentLoaded', () => post({action: 'loaded'}));
})();

/*
 * The sentence store of every-app checking.
 *
 * The application runs this script in a script context of its own and makes one store object
 * from `QIVSentenceStore.SentenceStore`. The store keeps, for the focused field and the other
 * pages, cells and comments on screen: their sentences, which of them still need checking, the
 * answers that belong to each sentence, what was remembered for fields that lost focus, which
 * suggestions to show, and the usage-event properties of each suggestion. Everything lives in
 * memory only.
 *
 * Texts and ranges count UTF-16 code units; a range handed in is [start, end] with end
 * exclusive. Tokens are the numbers the application gives Accessibility elements.
 *
 * ------------------------------------------------------------------------------------------
 * CHECK PROTOCOL: the messages between the application and the extension's background script
 * ------------------------------------------------------------------------------------------
 * The application opens a port named "vrel" with the sender {"url": "native://<bundle id>"}
 * and posts check requests on it. The background script answers on the same port. Every
 * message is a JSON object; unknown keys are ignored on both sides.
 *
 * Check request (application -> background), one per change of what is on screen:
 *   {"type": "check", "fieldId": "native-field", "items": [Item...], "urgent": N}
 *   Item = {
 *     "id":      string, unique for the life of the application's checker ("c1", "c2", ...),
 *     "text":    string, one sentence exactly as it stands in the text (no trimming),
 *     "page":    integer, -1 for the focused field, else the index of the other page, cell or
 *                comment it comes from,
 *     "chat":    boolean, the text is typed into a chat or mail application (casual register is
 *                fine; do not formalise),
 *     "keep":    [[start, end]...], stretches of "text" that must stay as they are (code,
 *                table labels); fixes touching them are dropped,
 *     "before":  string, the sentence before this one in the same text ("" at the start), for
 *                context only: never answered for
 *   }
 *   "urgent": the first N items are what the user is looking at (the focused field and the
 *   pages that share its badge), in reading order, with the sentence just edited first; check
 *   them first. The rest may be checked later or dropped when a newer request arrives.
 *   A request holds at most 200 items; the sentences beyond wait for a later request, which
 *   the application makes as soon as every item of the one before is answered or failed.
 *   A request may hold no items at all (nothing new to check); it still says "I am here".
 *   An item that is not answered is asked again by a later request once the application has
 *   renewed its port; answering it twice is harmless.
 *
 * Results (background -> application), for one or many items:
 *   {"type": "results", "fieldId": "native-field", "results": [Result...]}
 *   Result = {"id": item id, "fixes": [Fix...]}          // [] means "checked, nothing found"
 *   Fix = {
 *     "start":       integer, UTF-16 offset in the item's "text",
 *     "length":      integer, UTF-16 units replaced (0 for an insertion),
 *     "replacement": string, what goes in their place ("" removes them),
 *     "original":    optional string, the text at start/length; a fix whose "original" does not
 *                    match the item's text there is dropped,
 *     "category":    optional string, a short word for the kind of mistake ("spelling",
 *                    "grammar", "punctuation", "style", ...), used in usage events only
 *   }
 *   Fixes outside the text, overlapping an earlier fix of the same result, cutting a surrogate
 *   pair, or whose replacement equals the original are dropped. At most 64 fixes per item.
 *
 * Failure (background -> application):
 *   {"type": "failed", "fieldId": "native-field", "ids": [item id...], "reason": R}
 *   R = "unavailable" (no model to check with: the badge shows checking as off until a result
 *   or a status message says otherwise), "error" (this attempt failed) or "cancelled" (dropped
 *   for a newer request). The items are asked again by the next request; those that failed with
 *   "error" only by the next one made for a change of the text.
 *
 * Status (background -> application):
 *   {"type": "status", "fieldId": "native-field", "unavailable": boolean}
 *
 * Messages with another "fieldId" or "type" are ignored.
 * ------------------------------------------------------------------------------------------
 *
 * The members the application calls (arguments in this order):
 *   clear(), clearWaiting(), clearText()
 *   setText(text, {spans, keepEdit}), reset(entry | null)
 *   remember(token, bundleId, pageTokens, leavingApp), rememberedTokens()
 *   take(token, bundleId, text, bodyTokens) -> {pages, results, ...} | null
 *   checkSummary() -> props, received(message) -> rebuild?
 *   request(null, {chat, code, first, visible, more}) -> {sentences, toCheck, items, urgent}
 *     visible: [start, end] of the field's text on screen, checked right after the edit;
 *     more: asked because the last request was answered and `more` read true
 *   build({hidden}) -> {field: [suggestion], pages: [[suggestion]]}
 *   cardProps(id), groupProps([id]) -> props; outcome([id], name); dismiss(id)
 *   carryOver([{id, start, length, replacement}]), setPages([{text, spans, code}])
 *   pageChecking(index) -> Boolean; properties checking, unavailable, more (read), paged (written)
 *   QIVSentenceStore.pickerToken(text, caret) -> [start, end] | null
 *   QIVSentenceStore.badgeGroups(boxes, focusedBox) -> {focused, groups}
 *   QIVSentenceStore.pagesOnScreen(count, frame, view, max) -> [page]
 * A suggestion is {id, start, length, original, replacement, before, after}; start and length
 * are in the text that was handed in (the field's or the page's).
 */
'use strict';

globalThis.QIVSentenceStore = (function () {
  const FIELD = -1;
  const FIELD_ID = 'native-field';
  // Units of context around a suggestion that go to its card.
  const CONTEXT_UNITS = 40;
  // Units of the previous sentence that go with a check item.
  const BEFORE_UNITS = 200;
  // Items one request holds at most, as many as the background keeps waiting. A long
  // document's every unchecked sentence in every request (one per pause in typing) made the
  // request and its message, and the cancelling of all but these, cost more than the checks;
  // the sentences left out are asked for by a later request, as those the background drops.
  const MAX_ITEMS = 200;
  // Units around the shown stretch of a long text whose sentences are checked right after the
  // shown ones: what a short scroll brings into view next.
  const NEAR_UNITS = 500;
  const MAX_FIXES = 64;
  const MAX_REMEMBERED = 12;
  // Sentences compared when a field is recognised by its text.
  const MATCH_SAMPLE = 50;
  // Answers kept per store: enough for long documents, small enough to stay cheap.
  const MAX_RESULTS = 4000;
  const MAX_DISMISSED = 4000;
  // Page counts up to this are scanned page by page; longer documents are searched.
  const LINEAR_PAGES = 64;
  const OUTCOMES = new Set(['dismissed', 'fixed_card', 'fixed_all', 'fixed_pill']);
  const LETTER = /\p{L}/u;
  // Units compared at once when two texts are searched for their common start and end.
  const EDGE_STRETCH = 1024;

  // ---- small helpers ----

  const isInt = (v) => typeof v === 'number' && Number.isFinite(v);
  const int = (v, fallback) => (isInt(v) ? Math.trunc(v) : fallback);
  const textOf = (v) => (typeof v === 'string' ? v : '');
  const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
  const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;

  // [[start, end]...] with numbers only, start <= end.
  function spanList(value) {
    const out = [];
    if (!Array.isArray(value)) return out;
    // Indexed loops here and below: a long text hands in a span per sentence on every edit.
    for (let i = 0; i < value.length; i++) {
      const span = value[i];
      if (!Array.isArray(span) || span.length !== 2 || !isInt(span[0]) || !isInt(span[1])) continue;
      const start = Math.trunc(span[0]);
      const end = Math.trunc(span[1]);
      if (end >= start) out.push([start, end]);
    }
    return out;
  }

  function intList(value) {
    return Array.isArray(value) ? value.filter(isInt).map(Math.trunc) : [];
  }

  // Sentences of a text from the spans the application cut with the platform's sentence rules.
  // Spans that leave the text, run backwards or overlap the one before are dropped.
  function sentencesOf(text, spans) {
    const out = [];
    let last = 0;
    const list = spanList(spans);
    for (let i = 0; i < list.length; i++) {
      const start = list[i][0];
      const end = list[i][1];
      if (start < last || end > text.length || end <= start) continue;
      out.push({ start, end, text: text.slice(start, end) });
      last = end;
    }
    if (!Array.isArray(spans) && text.trim() !== '') {
      // No spans at all: the whole text counts as one sentence rather than none.
      const start = text.length - text.trimStart().length;
      const end = text.trimEnd().length;
      out.push({ start, end, text: text.slice(start, end) });
    }
    return out;
  }

  // Only text with letters in it is worth a check: numbers, emoji and punctuation are not.
  const worthChecking = (text) => LETTER.test(text);

  // A range [start, end) meets a span when they overlap; an empty range meets the spans it lies
  // strictly inside or starts.
  function meets(start, end, spans) {
    for (const [s, e] of spans) {
      if (end > start ? start < e && end > s : start >= s && start < e) return true;
    }
    return false;
  }

  // Common prefix and suffix of two texts, the suffix counted over what the prefix leaves of the
  // shorter one. A keystroke in a long text leaves nearly all of it alike: whole stretches are
  // compared at once before the units at the difference.
  function commonEdges(a, b) {
    const shorter = Math.min(a.length, b.length);
    let prefix = 0;
    while (
      prefix + EDGE_STRETCH <= shorter &&
      a.substring(prefix, prefix + EDGE_STRETCH) === b.substring(prefix, prefix + EDGE_STRETCH)
    )
      prefix += EDGE_STRETCH;
    while (prefix < shorter && a.charCodeAt(prefix) === b.charCodeAt(prefix)) prefix++;
    const room = shorter - prefix;
    let suffix = 0;
    while (
      suffix + EDGE_STRETCH <= room &&
      a.substring(a.length - suffix - EDGE_STRETCH, a.length - suffix) ===
        b.substring(b.length - suffix - EDGE_STRETCH, b.length - suffix)
    )
      suffix += EDGE_STRETCH;
    while (suffix < room && a.charCodeAt(a.length - 1 - suffix) === b.charCodeAt(b.length - 1 - suffix)) suffix++;
    return { prefix, suffix };
  }

  // The first of `sentences` (in text order, not overlapping) that holds [start, end], or
  // undefined: sentences end in ascending order, so the one to look at is the first whose end
  // reaches `end`.
  function sentenceHolding(sentences, start, end) {
    let lo = 0;
    let hi = sentences.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (sentences[mid].end < end) lo = mid + 1;
      else hi = mid;
    }
    const found = sentences[lo];
    return found && found.start <= start ? found : undefined;
  }

  // Edits are {start, length, text} in old coordinates, ascending and not overlapping.
  function applyEdits(text, edits) {
    let out = '';
    let at = 0;
    for (const edit of edits) {
      out += text.slice(at, edit.start) + edit.text;
      at = edit.start + edit.length;
    }
    return out + text.slice(at);
  }

  // Where an old position lands after the edits. `toEnd` tells a sentence's end from a start:
  // text inserted right at an end joins the sentence before it (a full stop added at its end),
  // text inserted at a start joins the sentence after it, and a position inside a replaced
  // stretch goes to that stretch's start, or for an end to the end of its new text.
  function mapPosition(position, edits, toEnd) {
    let shift = 0;
    for (const edit of edits) {
      const end = edit.start + edit.length;
      if (edit.start > position) break;
      if (edit.start === position) {
        if (!(toEnd && edit.length === 0)) break;
        shift += edit.text.length;
        continue;
      }
      if (end <= position) {
        shift += edit.text.length - edit.length;
        continue;
      }
      return toEnd ? edit.start + shift + edit.text.length : edit.start + shift;
    }
    return position + shift;
  }

  // Keeps a context stretch from cutting a surrogate pair in two at its outer edge.
  function contextBefore(text, from, to) {
    if (from > 0 && from < to && isLow(text.charCodeAt(from)) && isHigh(text.charCodeAt(from - 1))) from++;
    return text.slice(from, to);
  }
  function contextAfter(text, from, to) {
    if (to < text.length && to > from && isHigh(text.charCodeAt(to - 1)) && isLow(text.charCodeAt(to))) to--;
    return text.slice(from, to);
  }

  function cutsPair(text, position) {
    return position > 0 && position < text.length && isHigh(text.charCodeAt(position - 1)) && isLow(text.charCodeAt(position));
  }

  const copyFix = (fix) => ({
    id: fix.id,
    start: fix.start,
    length: fix.length,
    original: fix.original,
    replacement: fix.replacement,
    category: fix.category,
  });

  const freshVisit = () => ({ requested: 0, checked: 0, shown: new Set(), fixed: 0, dismissed: 0 });

  function wordCount(text) {
    const words = text.match(/[\p{L}\p{N}]+/gu);
    return words ? words.length : 0;
  }

  // ---- the store ----

  class SentenceStore {
    constructor() {
      this.text = '';
      this.sentences = [];
      // Other pages, cells and comments: {text, sentences, code}.
      this.pages = [];
      // Answers by sentence text: {fixes, provisional}. Provisional answers were carried over
      // from an edit and still wait for a check of their own.
      this.results = new Map();
      // Items sent and not answered: id -> {text, page}; and how many are out per text.
      this.waiting = new Map();
      this.waitingTexts = new Map();
      // Sentences that needed a check and did not fit the last request: of the field, and in
      // all. The application asks for them (`more`) once the ones asked for are answered.
      this.left = 0;
      this.fieldLeft = 0;
      // Sentences whose check failed since the last request made for a change of the text:
      // asking again for more would only fail again, at once and for ever.
      this.failedTexts = new Set();
      this.dismissed = new Set();
      this.fixed = new Set();
      this.remembered = [];
      // What the last build showed, by suggestion id.
      this.built = new Map();
      // The stretch of the text changed by the last edit, checked first.
      this.edited = null;
      this.visit = freshVisit();
      this.nextItem = 1;
      this.nextFix = 1;
      // The next number for a sentence of a given text (see number()).
      this.occNext = new Map();
      this.unavailable = false;
      this.paged = false;
    }

    // A check of the focused field's text is under way, or more of it is still to be asked for.
    get checking() {
      if (this.fieldLeft > 0 && !this.unavailable) return true;
      // Read on every rebuild: with nothing out there is no sentence to look up.
      if (this.waitingTexts.size === 0) return false;
      return this.sentences.some((s) => this.waitingTexts.has(s.text));
    }

    // Everything asked for is answered (or failed) and some sentences did not fit that request:
    // time for the next one, `request(null, {more: true, ...})`, without any change of the text.
    get more() {
      return this.left > 0 && this.waiting.size === 0 && !this.unavailable;
    }

    pageChecking(index) {
      const page = this.pages[int(index, -1)];
      return !!page && page.sentences.some((s) => this.waitingTexts.has(s.text));
    }

    // The field went away: forget its text and pages. Answers stay, for whatever comes next.
    clear() {
      this.text = '';
      this.sentences = [];
      this.pages = [];
      this.left = this.fieldLeft = 0;
      this.edited = null;
      this.built = new Map();
    }

    // The port was renewed: items sent on the old one will not be answered.
    clearWaiting() {
      this.waiting.clear();
      this.waitingTexts.clear();
    }

    // The next setText starts afresh.
    clearText() {
      this.text = '';
      this.sentences = [];
      this.left = this.fieldLeft = 0;
      this.edited = null;
    }

    // Starts the answers over: from what take() gave back for this field, or empty.
    reset(entry) {
      this.results = new Map();
      this.dismissed = new Set();
      this.fixed = new Set();
      this.built = new Map();
      this.visit = freshVisit();
      this.occNext = new Map();
      // Items still out stay out: their answers hold for their sentences whatever field comes.
      if (!entry || typeof entry !== 'object') return;
      const results = entry.results && typeof entry.results === 'object' ? entry.results : {};
      for (const key of Object.keys(results)) {
        const fixes = Array.isArray(results[key]) ? results[key].filter((f) => f && typeof f.id === 'string') : [];
        this.results.set(key, { fixes: fixes.map(copyFix), provisional: false });
      }
      for (const id of Array.isArray(entry.dismissed) ? entry.dismissed : []) this.dismissed.add(String(id));
    }

    setText(text, options) {
      text = textOf(text);
      const old = this.text;
      const oldSentences = this.sentences;
      this.text = text;
      this.sentences = sentencesOf(text, options && options.spans);
      this.edited = null;
      const keep = !!(options && options.keepEdit) && old !== '';
      if (keep && old !== text) {
        const { prefix, suffix } = commonEdges(old, text);
        const edit = { start: prefix, length: old.length - suffix - prefix, text: text.slice(prefix, text.length - suffix) };
        this.edited = [prefix, prefix + edit.text.length];
        this.number(this.sentences, oldSentences, [edit]);
        // Suggestions away from the edit keep showing at their new places until the edited
        // sentences are checked again.
        this.carry(old, oldSentences, [edit], this.sentences, true, null);
      } else {
        this.number(this.sentences, keep ? oldSentences : null, []);
      }
    }

    // Sentences of the same text are told apart by `occ` (1 for the first), which makes the ids
    // of their suggestions. It follows each sentence through edits, so a fixed or dismissed
    // suggestion keeps to the sentence it was made on. Without earlier sentences the numbers go
    // in reading order; a sentence an edit brings in gets a number never used for its text.
    number(sentences, previous, edits) {
      // The numbers taken per text: one number, or a Set once a text stands more than once
      // (most texts stand once, and a long text has many).
      const used = new Map();
      const keep = (sentence, occ) => {
        sentence.occ = occ;
        if (occ >= (this.occNext.get(sentence.text) || 1)) this.occNext.set(sentence.text, occ + 1);
      };
      const take = (sentence, occ) => {
        keep(sentence, occ);
        const had = used.get(sentence.text);
        if (had === undefined) used.set(sentence.text, occ);
        else if (typeof had === 'number') used.set(sentence.text, new Set([had, occ]));
        else had.add(occ);
      };
      const free = (text, occ) => {
        const had = used.get(text);
        return had === undefined || (typeof had === 'number' ? had !== occ : !had.has(occ));
      };
      if (previous) {
        // A sentence before the first edit, or after the last, that stands where an earlier one
        // stood (moved by the edits) with its text is that sentence: nothing else lands there,
        // and no other sentence can claim its number, so it keeps the number without a search.
        // An edit of a long text leaves nearly all of its sentences so.
        const first = edits.length ? edits[0].start : Infinity;
        const last = edits.length ? edits[edits.length - 1] : null;
        const lastEnd = last ? last.start + last.length : Infinity;
        let shift = 0;
        for (let i = 0; i < edits.length; i++) shift += edits[i].text.length - edits[i].length;
        const kept = (sentence, old, moved) =>
          old && old.start + moved === sentence.start && old.text === sentence.text && isInt(old.occ);
        let from = 0;
        for (let j = 0; from < sentences.length && sentences[from].start < first; from++) {
          const sentence = sentences[from];
          while (j < previous.length && previous[j].start < sentence.start) j++;
          if (kept(sentence, previous[j], 0)) keep(sentence, previous[j].occ);
        }
        let to = sentences.length;
        while (to > from && sentences[to - 1].start - shift > lastEnd) to--;
        for (let i = to, j = 0; i < sentences.length; i++) {
          const sentence = sentences[i];
          while (j < previous.length && previous[j].start < sentence.start - shift) j++;
          const old = previous[j];
          if (old && old.start > lastEnd && kept(sentence, old, shift)) keep(sentence, old.occ);
        }
        // Where each earlier sentence between lands, by position: [text, occ] pairs, the first
        // for a text at a position counting.
        const byStart = new Map();
        const land = (at, old) => {
          const there = byStart.get(at);
          if (there === undefined) {
            byStart.set(at, [old.text, old.occ]);
            return;
          }
          for (let i = 0; i < there.length; i += 2) if (there[i] === old.text) return;
          there.push(old.text, old.occ);
        };
        for (let i = 0; i < previous.length; i++) {
          const old = previous[i];
          if (!isInt(old.occ) || old.start < first || old.start > lastEnd) continue;
          const at = mapPosition(old.start, edits, false);
          land(at, old);
          // Text typed right at a sentence's start may have joined the sentence before it.
          const atEnd = mapPosition(old.start, edits, true);
          if (atEnd !== at) land(atEnd, old);
        }
        for (let i = 0; i < sentences.length; i++) {
          const sentence = sentences[i];
          if (isInt(sentence.occ)) continue;
          const there = byStart.get(sentence.start);
          if (there === undefined) continue;
          for (let k = 0; k < there.length; k += 2) {
            if (there[k] !== sentence.text) continue;
            if (free(sentence.text, there[k + 1])) take(sentence, there[k + 1]);
            break;
          }
        }
      }
      for (const sentence of sentences) {
        if (isInt(sentence.occ)) continue;
        let occ = previous ? this.occNext.get(sentence.text) || 1 : 1;
        while (!free(sentence.text, occ)) occ++;
        take(sentence, occ);
      }
      if (this.occNext.size > MAX_RESULTS) {
        this.occNext = new Map();
        for (const sentence of sentences) {
          const next = (this.occNext.get(sentence.text) || 1);
          if (sentence.occ >= next) this.occNext.set(sentence.text, sentence.occ + 1);
        }
      }
    }

    setPages(list) {
      this.pages = [];
      if (!Array.isArray(list)) return;
      for (const page of list) {
        const text = textOf(page && page.text);
        this.pages.push({ text, sentences: sentencesOf(text, page && page.spans), code: spanList(page && page.code) });
      }
    }

    // Moves the answers of `oldSentences` through `edits` onto `newSentences` of the new text.
    // A sentence that kept its text keeps its own answer; a changed one gets the fixes that did
    // not touch an edit, provisional (still to be checked) when `provisional` is set or they
    // came from a provisional answer. Fixes with an id in `drop` are left behind.
    carry(oldText, oldSentences, edits, newSentences, provisional, drop) {
      const buckets = new Map();
      for (const sentence of oldSentences) {
        const result = this.results.get(sentence.text);
        if (!result) continue;
        for (const fix of result.fixes) {
          if (drop && drop.has(fix.id)) continue;
          const start = sentence.start + fix.start;
          const end = start + fix.length;
          // A fix touching an edit, even at its edge, no longer describes the text there.
          if (edits.some((e) => start <= e.start + e.length && end >= e.start)) continue;
          const moved = mapPosition(start, edits, false);
          const target = sentenceHolding(newSentences, moved, moved + fix.length);
          // A sentence that kept its text keeps its own answer.
          if (!target || target.text === sentence.text) continue;
          const own = this.results.get(target.text);
          if (own && !own.provisional) continue;
          const relative = moved - target.start;
          if (target.text.slice(relative, relative + fix.length) !== fix.original) continue;
          let bucket = buckets.get(target.text);
          if (!bucket) buckets.set(target.text, (bucket = { fixes: [], provisional }));
          if (result.provisional) bucket.provisional = true;
          bucket.fixes.push(Object.assign(copyFix(fix), { start: relative }));
        }
      }
      for (const [text, bucket] of buckets) {
        const own = this.results.get(text);
        if (own && !own.provisional) continue;
        bucket.fixes.sort((a, b) => a.start - b.start);
        this.results.set(text, bucket);
      }
      this.trimResults();
    }

    // Fixes just written into the field: the store's text follows at once, so the fixed
    // sentence is neither checked again nor shown with stale ranges.
    carryOver(list) {
      if (!Array.isArray(list)) return;
      const text = this.text;
      const edits = [];
      const drop = new Set();
      for (const fix of list) {
        if (!fix || typeof fix !== 'object') continue;
        const start = int(fix.start, -1);
        const length = int(fix.length, -1);
        if (typeof fix.id === 'string') drop.add(fix.id.replace(/~\d+$/, ''));
        if (start < 0 || length < 0 || start + length > text.length) continue;
        edits.push({ start, length, text: textOf(fix.replacement) });
      }
      edits.sort((a, b) => a.start - b.start);
      const clean = [];
      for (const edit of edits) {
        const last = clean[clean.length - 1];
        if (last && edit.start < last.start + last.length) continue;
        clean.push(edit);
      }
      if (!clean.length) return;
      const newText = applyEdits(text, clean);
      // Sentence bounds follow the edits; sentences an edit joins become one.
      const spans = [];
      for (const s of this.sentences) {
        const start = mapPosition(s.start, clean, false);
        const end = mapPosition(s.end, clean, true);
        const last = spans[spans.length - 1];
        if (last && start < last[1]) last[1] = Math.max(last[1], end);
        else if (end > start) spans.push([start, end]);
      }
      const newSentences = sentencesOf(newText, spans);
      const oldSentences = this.sentences;
      this.number(newSentences, oldSentences, clean);
      // A sentence that was checked and then fixed counts as checked: what was written is the
      // checker's own answer.
      const checked = new Set();
      for (const edit of clean) {
        const source = sentenceHolding(oldSentences, edit.start, edit.start + edit.length);
        const result = source && this.results.get(source.text);
        if (!result || result.provisional) continue;
        const at = mapPosition(edit.start, clean, false);
        const target = sentenceHolding(newSentences, at, at + edit.text.length);
        if (target) checked.add(target.text);
      }
      this.text = newText;
      this.sentences = newSentences;
      this.edited = null;
      this.carry(text, oldSentences, clean, newSentences, false, drop);
      for (const t of checked) if (!this.results.has(t)) this.results.set(t, { fixes: [], provisional: false });
    }

    needsCheck(text) {
      if (!worthChecking(text) || this.waitingTexts.has(text) || this.failedTexts.has(text)) return false;
      const result = this.results.get(text);
      return !result || result.provisional;
    }

    request(scope, options) {
      options = options && typeof options === 'object' ? options : {};
      const chat = !!options.chat;
      const code = spanList(options.code);
      const first = intList(options.first);
      // A request for more comes after answers, not after a change: what failed stays out of it.
      if (!options.more) this.failedTexts.clear();
      const visible = spanList([options.visible])[0] || null;
      const items = [];
      const queued = new Set();
      // Sentences that need a check, asked for now or not.
      let toCheck = 0;
      let fieldLeft = 0;
      const add = (sentences, index, page, keep) => {
        const sentence = sentences[index];
        if (queued.has(sentence.text) || !this.needsCheck(sentence.text)) return;
        const protectedSpans = [];
        for (const [s, e] of keep) {
          const start = Math.max(s, sentence.start);
          const end = Math.min(e, sentence.end);
          if (end > start) protectedSpans.push([start - sentence.start, end - sentence.start]);
        }
        // A sentence that is all code is not prose.
        if (protectedSpans.length === 1 && protectedSpans[0][0] === 0 && protectedSpans[0][1] === sentence.text.length) return;
        queued.add(sentence.text);
        toCheck++;
        if (items.length >= MAX_ITEMS) {
          if (page === FIELD) fieldLeft++;
          return;
        }
        const previous = index > 0 ? sentences[index - 1].text : '';
        items.push({
          id: 'c' + this.nextItem++,
          text: sentence.text,
          page,
          chat,
          keep: protectedSpans,
          before: previous.length > BEFORE_UNITS ? contextBefore(previous, previous.length - BEFORE_UNITS, previous.length) : previous,
        });
      };

      // The field: the sentences of the last edit first, then those shown, then those near
      // them, then the rest in reading order.
      const field = this.sentences;
      const ranks = [[], [], [], []];
      const touches = (s, from, to) => s.start <= to && s.end >= from;
      const near = visible ? 2 * (visible[1] - visible[0]) + NEAR_UNITS : 0;
      field.forEach((s, i) => {
        let rank = 3;
        if (this.edited && touches(s, this.edited[0], this.edited[1])) rank = 0;
        else if (visible && s.start < visible[1] && s.end > visible[0]) rank = 1;
        else if (visible && touches(s, visible[0] - near, visible[1] + near)) rank = 2;
        ranks[rank].push(i);
      });
      for (const rank of ranks) for (const i of rank) add(field, i, FIELD, code);
      // Then the pages that share the field's badge, then the others.
      const firstPages = first.filter((i) => i >= 0 && i < this.pages.length);
      for (const p of firstPages) this.pages[p].sentences.forEach((_, i) => add(this.pages[p].sentences, i, p, this.pages[p].code));
      const urgent = items.length;
      this.pages.forEach((page, p) => {
        if (!firstPages.includes(p)) page.sentences.forEach((_, i) => add(page.sentences, i, p, page.code));
      });

      for (const item of items) {
        this.waiting.set(item.id, { text: item.text, page: item.page });
        this.waitingTexts.set(item.text, (this.waitingTexts.get(item.text) || 0) + 1);
      }
      this.visit.requested += items.length;
      this.left = toCheck - items.length;
      this.fieldLeft = fieldLeft;
      return { sentences: field.length, toCheck, items, urgent };
    }

    settle(id) {
      const item = this.waiting.get(id);
      if (!item) return null;
      this.waiting.delete(id);
      const left = (this.waitingTexts.get(item.text) || 1) - 1;
      if (left > 0) this.waitingTexts.set(item.text, left);
      else this.waitingTexts.delete(item.text);
      return item;
    }

    received(message) {
      if (!message || typeof message !== 'object') return false;
      if (message.fieldId !== undefined && message.fieldId !== FIELD_ID) return false;
      switch (message.type) {
        case 'results': {
          let changed = false;
          for (const result of Array.isArray(message.results) ? message.results : []) {
            if (!result || typeof result.id !== 'string') continue;
            const item = this.settle(result.id);
            if (!item) continue;
            this.takeAnswer(item.text, result.fixes);
            this.visit.checked++;
            changed = true;
          }
          if (changed && this.unavailable) this.unavailable = false;
          return changed;
        }
        case 'failed': {
          let changed = false;
          for (const id of Array.isArray(message.ids) ? message.ids : []) {
            const item = this.settle(String(id));
            if (!item) continue;
            changed = true;
            if (message.reason === 'error') {
              if (this.failedTexts.size < MAX_RESULTS) this.failedTexts.add(item.text);
            } else {
              // Only dropped (for newer items, or while there was no model): asked for again
              // with the next batch.
              this.left++;
              if (item.page === FIELD) this.fieldLeft++;
            }
          }
          if (message.reason === 'unavailable' && !this.unavailable) {
            this.unavailable = true;
            changed = true;
          }
          return changed;
        }
        case 'status': {
          const unavailable = !!message.unavailable;
          if (unavailable === this.unavailable) return false;
          this.unavailable = unavailable;
          return true;
        }
        default:
          return false;
      }
    }

    // One sentence's answer. Fixes the store already knew for that sentence (from an earlier
    // answer or carried over from an edit) keep their ids, so a dismissed suggestion stays
    // dismissed when the checker proposes it again.
    takeAnswer(text, fixes) {
      const known = this.results.get(text);
      const previous = known ? known.fixes.slice() : [];
      const out = [];
      let end = -1;
      const candidates = (Array.isArray(fixes) ? fixes : [])
        .filter((f) => f && typeof f === 'object' && isInt(f.start) && isInt(f.length) && typeof f.replacement === 'string')
        .map((f) => ({ start: Math.trunc(f.start), length: Math.trunc(f.length), replacement: f.replacement, original: f.original, category: f.category }))
        .sort((a, b) => a.start - b.start);
      for (const f of candidates) {
        if (out.length >= MAX_FIXES) break;
        if (f.start < 0 || f.length < 0 || f.start + f.length > text.length) continue;
        if (f.start < end || cutsPair(text, f.start) || cutsPair(text, f.start + f.length)) continue;
        const original = text.slice(f.start, f.start + f.length);
        if (typeof f.original === 'string' && f.original !== original) continue;
        if (f.replacement === original) continue;
        let match = previous.findIndex((p) => p.start === f.start && p.length === f.length && p.replacement === f.replacement);
        if (match < 0) match = previous.findIndex((p) => p.original === original && p.replacement === f.replacement);
        const id = match >= 0 ? previous.splice(match, 1)[0].id : 'f' + this.nextFix++;
        out.push({ id, start: f.start, length: f.length, original, replacement: f.replacement, category: typeof f.category === 'string' ? f.category.slice(0, 32) : '' });
        end = f.start + f.length;
      }
      this.results.delete(text);
      this.results.set(text, { fixes: out, provisional: false });
      this.trimResults();
    }

    // Keeps the answers bounded, dropping the oldest that nothing on screen uses.
    trimResults() {
      if (this.results.size <= MAX_RESULTS) return;
      const inUse = new Set(this.sentences.map((s) => s.text));
      for (const page of this.pages) for (const s of page.sentences) inUse.add(s.text);
      for (const key of this.results.keys()) {
        if (this.results.size <= MAX_RESULTS * 0.75) break;
        if (!inUse.has(key)) this.results.delete(key);
      }
    }

    build(options) {
      const hidden = spanList(options && options.hidden);
      this.built = new Map();
      const taken = new Set();
      const field = this.suggestionsOf(this.text, this.sentences, hidden, FIELD, taken);
      const pages = this.pages.map((page, index) => this.suggestionsOf(page.text, page.sentences, page.code, index, taken));
      return { field, pages };
    }

    suggestionsOf(text, sentences, hidden, page, taken) {
      const out = [];
      for (const sentence of sentences) {
        const result = this.results.get(sentence.text);
        if (!result) continue;
        for (const fix of result.fixes) {
          const start = sentence.start + fix.start;
          const end = start + fix.length;
          // The same sentence may stand more than once; each place gets an id of its own: the
          // field's by the sentence's number, which follows it through edits.
          let count = page === FIELD && isInt(sentence.occ) ? sentence.occ : 1;
          let id = count > 1 ? fix.id + '~' + count : fix.id;
          while (taken.has(id)) id = fix.id + '~' + ++count;
          taken.add(id);
          if (text.slice(start, end) !== fix.original) continue;
          if (this.dismissed.has(id) || this.fixed.has(id) || meets(start, end, hidden)) continue;
          out.push({
            id,
            start,
            length: fix.length,
            original: fix.original,
            replacement: fix.replacement,
            before: contextBefore(text, Math.max(sentence.start, start - CONTEXT_UNITS), start),
            after: contextAfter(text, end, Math.min(sentence.end, end + CONTEXT_UNITS)),
          });
          this.built.set(id, { fix, page });
          this.visit.shown.add(id);
        }
      }
      return out;
    }

    dismiss(id) {
      if (typeof id !== 'string') return;
      this.dismissed.add(id);
      if (this.dismissed.size > MAX_DISMISSED) this.dismissed.delete(this.dismissed.values().next().value);
    }

    outcome(ids, name) {
      if (!Array.isArray(ids) || !OUTCOMES.has(name)) return;
      for (const id of ids) {
        if (typeof id !== 'string') continue;
        if (name === 'dismissed') {
          this.visit.dismissed++;
        } else {
          this.visit.fixed++;
          this.fixed.add(id);
        }
      }
    }

    // Usage-event properties of one suggestion: never any of the user's text.
    cardProps(id) {
      const shown = this.built.get(id);
      if (!shown) return {};
      return {
        category: shown.fix.category || 'other',
        words: Math.min(wordCount(shown.fix.original), 10),
        where: shown.page === FIELD ? 'field' : 'page',
      };
    }

    groupProps(ids) {
      const categories = new Set();
      const pages = new Set();
      let known = 0;
      for (const id of Array.isArray(ids) ? ids : []) {
        const shown = this.built.get(id);
        if (!shown) continue;
        known++;
        categories.add(shown.fix.category || 'other');
        if (shown.page !== FIELD) pages.add(shown.page);
      }
      if (!known) return {};
      return { suggestions: known, categories: [...categories].sort().join(','), pages: pages.size };
    }

    // What checking did in the field just left; {} when it did nothing worth an event.
    checkSummary() {
      const visit = this.visit;
      this.visit = freshVisit();
      if (!visit.requested && !visit.checked && !visit.shown.size) return {};
      return {
        sentences: this.sentences.length,
        checked: visit.checked,
        suggestions: visit.shown.size,
        fixed: visit.fixed,
        dismissed: visit.dismissed,
        pages: this.pages.length,
        paged: !!this.paged,
      };
    }

    // Keeps the answers of the field being left, for when it is entered again.
    remember(token, bundleId, pageTokens, leavingApp) {
      if (!isInt(token)) return;
      const pages = intList(pageTokens);
      const texts = new Set(this.sentences.map((s) => s.text));
      for (const page of this.pages) for (const s of page.sentences) texts.add(s.text);
      const results = {};
      const dismissed = [];
      let count = 0;
      for (const text of texts) {
        const result = this.results.get(text);
        if (!result || result.provisional) continue;
        results[text] = result.fixes.map(copyFix);
        // Dismissed in one place or in another of a sentence that stands more than once.
        for (const fix of result.fixes)
          for (const id of this.dismissed) if (id === fix.id || id.startsWith(fix.id + '~')) dismissed.push(id);
        count++;
      }
      this.remembered = this.remembered.filter((e) => e.token !== token);
      if (!count && !pages.length) return;
      this.remembered.push({ token, app: textOf(bundleId), pages, leftApp: !!leavingApp, results, dismissed });
      while (this.remembered.length > MAX_REMEMBERED) this.remembered.shift();
    }

    rememberedTokens() {
      const tokens = new Set();
      for (const entry of this.remembered) {
        tokens.add(entry.token);
        for (const page of entry.pages) tokens.add(page);
      }
      return [...tokens];
    }

    // Gives back what was remembered for a field: by its token, by a page of its document, or,
    // for a field of an application that was left (whose elements may have been made anew), by
    // the sentences its text shares with what was remembered.
    take(token, bundleId, text, bodyTokens) {
      text = textOf(text);
      const app = textOf(bundleId);
      const bodies = intList(bodyTokens);
      let index = this.remembered.findIndex((e) => e.token === token);
      if (index < 0 && bodies.length) index = this.remembered.findIndex((e) => e.pages.some((p) => bodies.includes(p)));
      if (index < 0 && text) {
        let best = 0;
        this.remembered.forEach((e, i) => {
          if (!e.leftApp || e.app !== app) return;
          // A sample of the sentences is enough to tell the field, and keeps this quick for
          // long texts.
          const shared = Object.keys(e.results)
            .slice(0, MATCH_SAMPLE)
            .filter((k) => text.includes(k)).length;
          if (shared > best) {
            best = shared;
            index = i;
          }
        });
      }
      if (index < 0) return null;
      const [entry] = this.remembered.splice(index, 1);
      // Every answer comes back: they are kept by sentence text, so those the text no longer
      // holds only wait for it to hold them again.
      return { token: entry.token, app: entry.app, pages: entry.pages, results: entry.results, dismissed: entry.dismissed };
    }
  }

  // ---- functions of QIVSentenceStore ----

  // In a chat application the word at the caret may be a mention, channel, emoji or command
  // being typed into a picker; it is no mistake. Gives its [start, end], or null.
  function pickerToken(text, caret) {
    text = textOf(text);
    caret = int(caret, -1);
    if (caret < 0 || caret > text.length) return null;
    const space = (c) => /\s/.test(c);
    let start = caret;
    while (start > 0 && !space(text[start - 1])) start--;
    let end = caret;
    while (end < text.length && !space(text[end])) end++;
    if (start === caret) return null;
    const trigger = text[start];
    const lineStart = start === 0 || text[start - 1] === '\n';
    if (trigger === '@' || trigger === '#' || trigger === ':' || (trigger === '/' && lineStart)) return [start, end];
    return null;
  }

  // Badges of the other pages: pages whose badge box is the focused field's share its badge;
  // the others get one badge per box, in order of first appearance.
  function badgeGroups(boxes, focusedBox) {
    const focused = [];
    const groups = [];
    const byBox = new Map();
    const own = int(focusedBox, 0);
    (Array.isArray(boxes) ? boxes : []).forEach((box, index) => {
      if (!isInt(box)) return;
      if (Math.trunc(box) === own) {
        focused.push(index);
        return;
      }
      if (!byBox.has(box)) {
        byBox.set(box, groups.length);
        groups.push([]);
      }
      groups[byBox.get(box)].push(index);
    });
    return { focused, groups };
  }

  // Which pages show in `view`: at most `max`, those with the most area on screen, in page order.
  // Pages of long documents lie one after another, so the first visible one is searched for
  // instead of asking every page for its frame.
  function pagesOnScreen(count, frame, view, max) {
    count = int(count, 0);
    max = int(max, 0);
    if (count <= 0 || max <= 0 || typeof frame !== 'function' || !Array.isArray(view) || view.length !== 4) return [];
    const [vx, vy, vw, vh] = view;
    if (![vx, vy, vw, vh].every(isInt) || vw <= 0 || vh <= 0) return [];
    const frames = new Map();
    const rectOf = (i) => {
      if (!frames.has(i)) {
        const r = frame(i);
        frames.set(i, Array.isArray(r) && r.length === 4 && r.every(isInt) && r[2] >= 0 && r[3] >= 0 ? r : null);
      }
      return frames.get(i);
    };
    const shown = (r) => {
      const w = Math.min(r[0] + r[2], vx + vw) - Math.max(r[0], vx);
      const h = Math.min(r[1] + r[3], vy + vh) - Math.max(r[1], vy);
      return w > 0 && h > 0 ? w * h : 0;
    };
    const candidates = [];
    const consider = (i) => {
      const r = rectOf(i);
      const area = r ? shown(r) : 0;
      if (area > 0) candidates.push({ i, area });
      return r;
    };

    let searched = false;
    if (count > LINEAR_PAGES) {
      // The first page whose bottom is below the view's top.
      let lo = 0;
      let hi = count - 1;
      let ordered = true;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        const r = rectOf(mid);
        if (!r) {
          ordered = false;
          break;
        }
        if (r[1] + r[3] <= vy) lo = mid + 1;
        else hi = mid;
      }
      if (ordered) {
        searched = true;
        // A page or two before it may stand beside it.
        for (let i = Math.max(0, lo - 2); i < count; i++) {
          const r = consider(i);
          if (i > lo && (!r || r[1] >= vy + vh)) break;
        }
      }
    }
    if (!searched) for (let i = 0; i < count; i++) consider(i);

    candidates.sort((a, b) => b.area - a.area || a.i - b.i);
    return candidates
      .slice(0, max)
      .map((c) => c.i)
      .sort((a, b) => a - b);
  }

  return { SentenceStore, pickerToken, badgeGroups, pagesOnScreen };
})();

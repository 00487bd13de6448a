/*
 * The quick-actions page's side of its host. The host calls `__native.<fn>(argument)`; the page
 * posts {kind: "native", action, ...} for its own actions and every other kind goes through
 * the runtime like a content script's. This small page keeps what it is told, answers hit
 * tests (nothing of it is drawn, so every point is outside) and reports that it has loaded.
 */
'use strict';

(function () {
  const post = (message) => {
    try {
      window.webkit.messageHandlers.qiv.postMessage(message);
    } catch (e) {}
  };
  const state = {selection: null, offer: null, answers: {}};
  self.__native = {
    selection(value) { state.selection = value; },
    blank(offer) { state.offer = offer; },
    paste(offer) { state.offer = offer; },
    outside() { state.offer = null; },
    hit(x, y) { return false; },
    answer(id, result) { state.answers[id] = result; },
    state() { return state; },
  };
  document.addEventListener('DOMContentLoaded', () => post({kind: 'native', action: 'loaded'}));
})();

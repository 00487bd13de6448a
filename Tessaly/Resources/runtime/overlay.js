/*
 * A small overlay page: shows the count of suggestions it is given, reports its size, and
 * passes clicks on as actions. Props and actions beyond these are ignored.
 */
'use strict';

(function () {
  const post = (message) => {
    try {
      window.webkit.messageHandlers.qiv.postMessage(Object.assign({kind: 'overlay'}, message));
    } catch (e) {}
  };
  const t = (key, subs) => (self.browser ? self.browser.i18n.getMessage(key, subs) : '') || key;
  let props = {};
  function size() {
    const view = document.getElementById('view');
    const box = view.getBoundingClientRect();
    post({type: 'size', width: Math.ceil(box.width), height: Math.ceil(box.height)});
  }
  self.__overlay = {
    render(next) {
      props = next || {};
      const view = document.getElementById('view');
      const count = Array.isArray(props.suggestions) ? props.suggestions.length : Number(props.count) || 0;
      view.textContent = props.unavailable ? t('overlay_badge_unavailable')
          : props.checking ? t('overlay_badge_checking')
          : count ? t('overlay_badge_count', [String(count)]) : t('overlay_badge_none');
      size();
    },
    pointer(x, y) {},
    pulse() {
      const view = document.getElementById('view');
      view.animate([{opacity: 1}, {opacity: 0.4}, {opacity: 1}], {duration: 400});
    },
  };
  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('view').addEventListener('click', () => post({type: 'action', action: 'open', view: props.view || ''}));
    post({type: 'loaded'});
  });
})();

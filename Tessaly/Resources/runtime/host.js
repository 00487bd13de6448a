/*
 * The extension-page host inside the application.
 *
 * Every extension page the application shows gets `self.__qivBoot` before its own scripts run
 * (baseURL, manifest, messages, uiLocale, acceptLanguages, allowedOrigins, storage, and
 * "context": absent for the background page, "content" or "overlay" otherwise). This script
 * builds on it the small part of the WebExtension interface the extension's scripts use
 * (`browser.runtime`, `browser.storage.local`, `browser.i18n`, `browser.tabs.create`) and the
 * `__qivRuntime` object through which the application calls into the page.
 *
 * Application -> page, background context:
 *   connect(portId, name, sender), message(id, message, sender), portMessage(portId, message),
 *   portClosed(portId), storageWrite(changes), reply(id, response)
 * Application -> page, content context:
 *   portMessage(portId, message), portClosed(portId), reply(id, response), storageChanged(changes)
 * Page -> application: window.webkit.messageHandlers.qiv.postMessage({kind, ...}).
 *
 * A change object holds one entry per key: {newValue} to set it, {} to remove it.
 */
'use strict';

(function () {
  const boot = self.__qivBoot || {};
  const context = boot.context || 'background';
  const manifest = boot.manifest || {};
  const messages = boot.messages || {};
  const storage = Object.assign({}, boot.storage || {});

  function post(message) {
    try {
      window.webkit.messageHandlers.qiv.postMessage(message);
    } catch (e) {
      // No application behind the page (opened in a plain browser): nothing to tell.
    }
  }

  function describe(error) {
    if (error && error.message) return String(error.message);
    return String(error);
  }

  function reportError(where, error) {
    post({kind: 'errorLog', line: '[runtime] ' + where + ': ' + describe(error), detail: (error && error.stack) || ''});
  }

  class Event {
    constructor() { this.listeners = []; }
    addListener(f) { if (typeof f === 'function' && !this.listeners.includes(f)) this.listeners.push(f); }
    removeListener(f) { this.listeners = this.listeners.filter((g) => g !== f); }
    hasListener(f) { return this.listeners.includes(f); }
    fire(...args) {
      const results = [];
      for (const f of this.listeners.slice()) {
        try {
          results.push(f(...args));
        } catch (e) {
          reportError('listener failed', e);
        }
      }
      return results;
    }
  }

  const onConnect = new Event();
  const onMessage = new Event();
  const onChanged = new Event();

  // ---- storage ----

  // Applies a change object to the local copy; gives the onChanged form {key: {oldValue, newValue}}.
  function applyChanges(changes) {
    const seen = {};
    for (const key of Object.keys(changes || {})) {
      const change = changes[key];
      if (!change || typeof change !== 'object') continue;
      const entry = {};
      if (key in storage) entry.oldValue = storage[key];
      if ('newValue' in change) {
        storage[key] = change.newValue;
        entry.newValue = change.newValue;
      } else {
        delete storage[key];
      }
      seen[key] = entry;
    }
    return seen;
  }

  // Background: the page owns the storage; it tells the application what changed and what to keep.
  function commit(changes) {
    const seen = applyChanges(changes);
    if (Object.keys(seen).length === 0) return;
    post({kind: 'storageChanged', changes});
    post({kind: 'storage', items: storage});
    onChanged.fire(seen, 'local');
  }

  function write(changes) {
    if (context === 'background') commit(changes);
    else post({kind: 'storageWrite', changes});
  }

  function pick(keys) {
    if (keys === null || keys === undefined) return Object.assign({}, storage);
    const out = {};
    if (typeof keys === 'string') keys = [keys];
    if (Array.isArray(keys)) {
      for (const k of keys) if (k in storage) out[k] = storage[k];
      return out;
    }
    for (const k of Object.keys(keys)) out[k] = k in storage ? storage[k] : keys[k];
    return out;
  }

  const local = {
    get(keys) { return Promise.resolve(pick(keys)); },
    set(items) {
      const changes = {};
      for (const k of Object.keys(items || {})) changes[k] = {newValue: items[k]};
      write(changes);
      return Promise.resolve();
    },
    remove(keys) {
      const changes = {};
      for (const k of typeof keys === 'string' ? [keys] : keys || []) changes[k] = {};
      write(changes);
      return Promise.resolve();
    },
  };

  // ---- ports and requests ----

  const ports = new Map();
  const pending = new Map();
  let counter = 0;

  function makePort(id, name, sender, send, close) {
    const port = {
      name,
      sender,
      onMessage: new Event(),
      onDisconnect: new Event(),
      postMessage(message) { if (ports.get(id) === port) send(message); },
      disconnect() {
        if (ports.get(id) !== port) return;
        ports.delete(id);
        close();
      },
    };
    ports.set(id, port);
    return port;
  }

  function closed(id) {
    const port = ports.get(id);
    if (!port) return;
    ports.delete(id);
    port.onDisconnect.fire(port);
  }

  function answered(id, response) {
    const resolve = pending.get(id);
    if (!resolve) return;
    pending.delete(id);
    resolve(response === null ? undefined : response);
  }

  // Runs onMessage listeners the way browsers do: a listener answers with sendResponse, with a
  // promise, or by returning true and answering later; without an answer the reply is empty.
  function dispatchMessage(message, sender, respond) {
    let done = false;
    const sendResponse = (response) => {
      if (done) return;
      done = true;
      respond(response);
    };
    let waits = false;
    for (const result of onMessage.fire(message, sender, sendResponse)) {
      if (result === true) waits = true;
      else if (result && typeof result.then === 'function') {
        waits = true;
        result.then(sendResponse, (e) => {
          reportError('message failed', e);
          sendResponse(undefined);
        });
      }
    }
    if (!waits) sendResponse(undefined);
  }

  function reply(id, response) {
    const message = {kind: 'reply', id};
    if (response !== undefined) message.response = response;
    post(message);
  }

  let __qivRuntime;
  if (context === 'background') {
    __qivRuntime = {
      connect(id, name, sender) {
        const port = makePort(
            id, name, sender, (message) => post({kind: 'port', portId: id, message}),
            () => post({kind: 'portClosed', portId: id}));
        onConnect.fire(port);
      },
      message(id, message, sender) { dispatchMessage(message, sender || {}, (response) => reply(id, response)); },
      portMessage(id, message) {
        const port = ports.get(id);
        if (port) port.onMessage.fire(message, port);
      },
      portClosed: closed,
      storageWrite(changes) { commit(changes); },
      reply: answered,
    };
  } else {
    __qivRuntime = {
      portMessage(id, message) {
        const port = ports.get(id);
        if (port) port.onMessage.fire(message, port);
      },
      portClosed: closed,
      reply: answered,
      storageChanged(changes) {
        const seen = applyChanges(changes);
        if (Object.keys(seen).length) onChanged.fire(seen, 'local');
      },
    };
  }
  Object.defineProperty(self, '__qivRuntime', {value: __qivRuntime, writable: false, configurable: false});

  const runtime = {
    id: manifest.name || 'extension',
    onConnect,
    onMessage,
    getManifest() { return manifest; },
    getURL(path) { return (boot.baseURL || '') + String(path || '').replace(/^\/+/, ''); },
    // In the application the native side answers "take-app-events" and "open-app" itself.
    sendNativeMessage(application, message) {
      const id = 'n' + ++counter;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        post({kind: 'native', id, message});
      });
    },
    openOptionsPage() { post({kind: 'openSettings'}); return Promise.resolve(); },
    connect(info) {
      if (context === 'background') throw new Error('the background page has no one to connect to');
      const id = 'p' + ++counter;
      const name = (info && info.name) || '';
      const port = makePort(
          id, name, {}, (message) => post({kind: 'contentPort', portId: id, message}),
          () => post({kind: 'contentPortClosed', portId: id}));
      post({kind: 'contentConnect', portId: id, name});
      return port;
    },
    sendMessage(message) {
      if (context === 'background') return Promise.resolve(undefined);
      const id = 'm' + ++counter;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        post({kind: 'contentSend', id, message});
      });
    },
  };

  function getMessage(key, substitutions) {
    const entry = messages[key];
    if (!entry || typeof entry.message !== 'string') return '';
    const subs = substitutions === undefined ? [] : Array.isArray(substitutions) ? substitutions : [substitutions];
    return entry.message.replace(/\$(\d)/g, (m, n) => (subs[n - 1] !== undefined ? String(subs[n - 1]) : ''));
  }

  const api = {
    runtime,
    storage: {local, onChanged},
    i18n: {getMessage, getUILanguage() { return (boot.uiLocale || 'en').replace('_', '-'); }},
    tabs: {create(info) { post({kind: 'open', url: String((info && info.url) || '')}); return Promise.resolve(); }},
  };
  self.browser = api;
  self.chrome = api;

  // What only the application offers: usage reports through its relay, the log, the clipboard.
  self.__qivHost = {
    context,
    telemetry(url, body) { post({kind: 'telemetry', url, body}); },
    log(level, text) { post({kind: 'log', level: String(level), text: String(text)}); },
    clipboard(html, text) { post({kind: 'clipboard', html: html || '', text: text || ''}); },
  };

  self.addEventListener('error', (event) => reportError('script error', event.error || event.message));
  self.addEventListener('unhandledrejection', (event) => reportError('unhandled rejection', event.reason));

  // The background page takes calls once every script of the page has run.
  if (context === 'background') {
    document.addEventListener('DOMContentLoaded', () => {
      const message = {kind: 'ready'};
      if (typeof manifest.version === 'string') message.version = manifest.version;
      post(message);
    });
  }
})();

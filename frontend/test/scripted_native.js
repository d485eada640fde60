// A scripted native side for running the page in a plain browser. Injected before the page's
// scripts, it defines `window.valdry` with the same contract as the desktop shell's channel
// bootstrap (call(method) -> promise of the decoded result, on(event, handler) -> unsubscribe,
// each subscriber called on its own so that one failing does not stop the others), and
// `window.__native`, through which a test or a benchmark plays the native side:
//   configure({answers, failures, held})  answers: method -> result; failures: method ->
//                                          error text; held: methods whose calls wait
//   answer(method, value) / fail(method, text) / hold(method)
//   release(method, value)                 answers every waiting call of the method
//   emit(event, payload)                   delivers an event to every subscriber
//   calls                                  the methods called, in order
//   subscriberCount(event)
// The page's address can carry the first script: `?native=<JSON of configure's argument>`,
// `?native-from=<path>` to read that JSON from the page's own server before the page's
// scripts run, or `?native=off` for a page without any native side, as outside the shell.
(function () {
  "use strict";
  const query = new URLSearchParams(window.location.search);
  if (query.get("native") === "off") return;
  let fromAddress = query.get("native");
  if (query.get("native-from")) {
    const request = new XMLHttpRequest();
    request.open("GET", query.get("native-from"), false); // must be ready before the page
    request.send();
    fromAddress = request.responseText;
  }
  const METHODS = ["GetState", "GetLogs", "OpenLogs"];
  const answers = new Map(); // method -> {result} | {error}
  const held = new Set();
  const waiting = new Map(); // method -> [resolve]
  const subscribers = new Map(); // event -> Set of handlers
  const calls = [];

  function call(method) {
    calls.push(method);
    if (METHODS.indexOf(method) < 0) return Promise.reject(new Error("unknown method " + method));
    if (held.has(method) || !answers.has(method)) {
      return new Promise(function (resolve, reject) {
        if (!waiting.has(method)) waiting.set(method, []);
        waiting.get(method).push({ resolve: resolve, reject: reject });
      });
    }
    const answer = answers.get(method);
    if ("error" in answer) return Promise.reject(new Error(answer.error));
    return Promise.resolve(structuredClone(answer.result));
  }

  function on(event, handler) {
    if (!subscribers.has(event)) subscribers.set(event, new Set());
    const handlers = subscribers.get(event);
    const wrapped = function (payload) {
      handler(payload);
    };
    handlers.add(wrapped);
    return function () {
      handlers.delete(wrapped);
    };
  }

  function emit(event, payload) {
    const handlers = subscribers.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers)) {
      try {
        handler(structuredClone(payload));
      } catch (err) {
        console.error("scripted native: a subscriber of " + event + " failed", err);
      }
    }
  }

  function release(method, value) {
    const pending = waiting.get(method) || [];
    waiting.delete(method);
    held.delete(method);
    for (const call of pending) call.resolve(structuredClone(value));
  }

  function configure(script) {
    for (const [method, result] of Object.entries(script.answers || {})) {
      answers.set(method, { result: result });
    }
    for (const [method, text] of Object.entries(script.failures || {})) {
      answers.set(method, { error: text });
    }
    for (const method of script.held || []) held.add(method);
  }

  Object.defineProperty(window, "valdry", {
    value: Object.freeze({ call: call, on: on }),
    writable: false,
    configurable: false,
  });
  window.__native = {
    calls: calls,
    configure: configure,
    answer: function (method, result) {
      answers.set(method, { result: result });
    },
    fail: function (method, text) {
      answers.set(method, { error: text });
    },
    hold: function (method) {
      held.add(method);
    },
    release: release,
    emit: emit,
    subscriberCount: function (event) {
      return subscribers.has(event) ? subscribers.get(event).size : 0;
    },
  };
  if (fromAddress) configure(JSON.parse(fromAddress));
})();

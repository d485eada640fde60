// Defines window.valdry for the page (the contract is frontend/src/contract.ts): calls of the
// native side's methods and subscriptions to its events, over this page's QWebChannel. Which
// methods exist is the native side's business: it answers a name it does not know with the
// error "unknown method <name>", which the call's promise rejects with.
(function () {
  "use strict";
  const subscribers = new Map(); // event name -> Set of handlers

  function deliver(name, text) {
    const handlers = subscribers.get(name);
    if (!handlers || handlers.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (err) {
      console.error("valdry: event " + name + " with a payload that is not JSON", err);
      return;
    }
    for (const handler of Array.from(handlers)) {
      try {
        handler(payload);
      } catch (err) {
        console.error("valdry: a subscriber of " + name + " failed", err);
      }
    }
  }

  const bridge = new Promise(function (resolve) {
    let connected = false;
    function connect() {
      if (connected || !(window.qt && window.qt.webChannelTransport)) return false;
      connected = true;
      new QWebChannel(window.qt.webChannelTransport, function (channel) {
        const native = channel.objects.bridge;
        native.event.connect(deliver);
        resolve(native);
      });
      return true;
    }
    // The transport may be installed after this script: try again once the document exists.
    if (!connect()) {
      document.addEventListener("DOMContentLoaded", connect);
      window.addEventListener("load", connect);
    }
  });

  function call(method) {
    return bridge.then(function (native) {
      return new Promise(function (resolve, reject) {
        native.call(method, function (answer) {
          let decoded;
          try {
            decoded = JSON.parse(answer);
          } catch (err) {
            reject(err);
            return;
          }
          if (decoded.error !== undefined) reject(new Error(decoded.error));
          else resolve(decoded.result);
        });
      });
    });
  }

  function on(event, handler) {
    if (!subscribers.has(event)) subscribers.set(event, new Set());
    const handlers = subscribers.get(event);
    const wrapped = function (payload) { handler(payload); };
    handlers.add(wrapped);
    return function () { handlers.delete(wrapped); };
  }

  Object.defineProperty(window, "valdry", {
    value: Object.freeze({ call: call, on: on }),
    writable: false,
    configurable: false,
  });
})();

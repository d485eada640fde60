// The desktop shell's carrier. Before the page's scripts run, the shell defines
// `window.valdry` (its QWebChannel bootstrap): `call(method)` answers a promise of the decoded
// result, `on(event, handler)` subscribes and returns the unsubscribe function. Without it
// (the page opened outside the shell) every call fails and no event ever arrives, which the
// views survive by showing their starting content.
import type { Transport } from "./transport";

declare global {
  interface Window {
    valdry?: Transport;
  }
}

const unreachable: Transport = {
  call: (method) => Promise.reject(new Error(`native side unreachable (${method})`)),
  on: () => () => {},
};

export function shellTransport(): Transport {
  const native = window.valdry;
  return native && typeof native.call === "function" && typeof native.on === "function"
    ? native
    : unreachable;
}

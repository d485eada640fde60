// The native side as the page sees it: `window.valdry`, defined by the desktop shell before
// the page's own scripts run (src/shell/qt/resources/bridge.js; the native half is described
// in src/shell/qt/page_host.h). Copy or reference this file from the page's sources.

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
}

// The service state; every key is always present. `identity` is the device description.
export interface ServiceState {
  status: string;
  connected: boolean;
  short_code: string;
  claimed_by: string;
  username: string;
  device_id: string;
  identity: Record<string, unknown>;
  last_update_ms: number;
  update: UpdateInfo;
}

// One log record as the log ring keeps it.
export interface LogEntry {
  time: number; // milliseconds since the Unix epoch
  level: string; // "INFO" | "WARN" | "ERROR"
  message: string;
  attrs: string; // all attributes rendered into one key=value line
  seq: number;
}

export interface NativeMethods {
  GetState: ServiceState;
  GetLogs: LogEntry[] | null;
  OpenLogs: null;
}

export interface NativeEvents {
  state: ServiceState;
  status: string;
  short_code: string;
  claimed: string; // first and last name joined by one blank
  log: LogEntry;
}

export interface ValdryNative {
  // Calls a method of the service (no arguments). Resolves with its decoded JSON result;
  // rejects with an Error carrying the native side's error text.
  call<M extends keyof NativeMethods>(method: M): Promise<NativeMethods[M]>;
  // Subscribes to a named event; the handler gets the decoded JSON payload. Events reach the
  // page also while its window is hidden, and two events sent one after the other may arrive
  // in either order. Returns the function that ends the subscription.
  on<E extends keyof NativeEvents>(event: E, handler: (payload: NativeEvents[E]) => void): () => void;
}

declare global {
  interface Window {
    readonly valdry: ValdryNative;
  }
}

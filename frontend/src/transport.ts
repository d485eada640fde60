// How the page reaches the native side: two operations, whatever carries them. The desktop
// shell's carrier is in shell_transport.ts; the tests put a scripted native side behind the
// same interface.

export type MethodName = "GetState" | "GetLogs" | "OpenLogs";
export type EventName = "state" | "status" | "short_code" | "claimed" | "log";

export interface Transport {
  // Calls a method without arguments; resolves with its decoded JSON result, rejects with
  // the native side's error.
  call(method: MethodName): Promise<unknown>;
  // Subscribes to a named event; the handler receives the payload. Returns the function that
  // ends the subscription.
  on(event: EventName, handler: (payload: unknown) => void): () => void;
}

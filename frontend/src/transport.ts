// How the page reaches the native side: two operations, whatever carries them. The desktop
// shell's carrier is in shell_transport.ts; the tests put a scripted native side behind the
// same interface. The names and what travels with them are in contract.ts.
import type { EventName, MethodName } from "./contract";

export type { EventName, MethodName } from "./contract";

export interface Transport {
  // Calls a method without arguments; resolves with its decoded JSON result, rejects with
  // the native side's error.
  call(method: MethodName): Promise<unknown>;
  // Subscribes to a named event; the handler receives the payload. Returns the function that
  // ends the subscription.
  on(event: EventName, handler: (payload: unknown) => void): () => void;
}

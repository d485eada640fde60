// The page's one way to the native side: the three methods of the service and the five
// events, with every answer and payload turned into a page record. Failures go to the
// console and nowhere else: nothing is shown, nothing is retried, and a failing event
// handler keeps neither its own subscription nor anyone else's from working.
import {
  buildEntries,
  buildEntry,
  buildServiceState,
  type Entry,
  type ServiceState,
} from "./records";
import type { EventName, MethodName, Transport } from "./transport";

export interface EventPayloads {
  state: ServiceState;
  status: string; // the payloads of these three are texts that the views do not read
  short_code: string;
  claimed: string;
  log: Entry;
}

function asPlainText(value: unknown): string {
  return typeof value === "string" ? value : "";
}

const builders: { [E in EventName]: (payload: unknown) => EventPayloads[E] } = {
  state: buildServiceState,
  status: asPlainText,
  short_code: asPlainText,
  claimed: asPlainText,
  log: buildEntry,
};

export class Bridge {
  constructor(private readonly transport: Transport) {}

  // Calls `GetState`; `apply` runs only with a state built from a successful answer.
  getState(apply: (state: ServiceState) => void): void {
    this.request("GetState", buildServiceState, apply);
  }

  // Calls `GetLogs`; an answer of null is an empty list.
  getLogs(apply: (entries: Entry[]) => void): void {
    this.request("GetLogs", buildEntries, apply);
  }

  // Calls `OpenLogs`; the answer is ignored.
  openLogs(): void {
    this.request("OpenLogs", () => undefined, () => {});
  }

  // Follows one event. A payload that cannot become a record makes that one event do
  // nothing. Returns the function that ends the subscription.
  on<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): () => void {
    const build = builders[event] as (payload: unknown) => EventPayloads[E];
    try {
      return this.transport.on(event, (payload) => {
        try {
          handler(build(payload));
        } catch (err) {
          console.error(`valdry: "${event}" event not handled`, err);
        }
      });
    } catch (err) {
      console.error(`valdry: cannot follow "${event}"`, err);
      return () => {};
    }
  }

  private request<T>(method: MethodName, build: (answer: unknown) => T, apply: (value: T) => void) {
    let pending: Promise<unknown>;
    try {
      pending = Promise.resolve(this.transport.call(method));
    } catch (err) {
      pending = Promise.reject(err);
    }
    pending
      .then((answer) => apply(build(answer)))
      .catch((err) => console.error(`valdry: ${method} failed`, err));
  }
}

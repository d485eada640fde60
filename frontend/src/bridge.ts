// The page's one way to the native side: the methods of the service and the events, with
// every answer and payload turned into what the contract says it carries. Failures go to the
// console and nowhere else: nothing is shown, nothing is retried, and a failing event handler
// keeps neither its own subscription nor anyone else's from working.
import {
  events,
  methods,
  type Answer,
  type Entry,
  type EventName,
  type MethodName,
  type Payload,
  type ServiceState,
} from "./contract";
import { buildCarried } from "./records";
import type { Transport } from "./transport";

export class Bridge {
  constructor(private readonly transport: Transport) {}

  // Calls `GetState`; `apply` runs only with a state built from a successful answer.
  getState(apply: (state: ServiceState) => void): void {
    this.call("GetState", apply);
  }

  // Calls `GetLogs`; an answer of null is an empty list.
  getLogs(apply: (entries: Entry[]) => void): void {
    this.call("GetLogs", apply);
  }

  // Calls `OpenLogs`; the answer is ignored.
  openLogs(): void {
    this.call("OpenLogs", () => {});
  }

  // Calls a method; `apply` runs only with the answer built as the contract says.
  call<M extends MethodName>(method: M, apply: (answer: Answer<M>) => void): void {
    let pending: Promise<unknown>;
    try {
      pending = Promise.resolve(this.transport.call(method));
    } catch (err) {
      pending = Promise.reject(err);
    }
    pending
      .then((answer) => apply(buildCarried(methods[method], answer)))
      .catch((err) => console.error(`valdry: ${method} failed`, err));
  }

  // Follows one event. A payload that cannot become what the contract says makes that one
  // event do nothing. Returns the function that ends the subscription.
  on<E extends EventName>(event: E, handler: (payload: Payload<E>) => void): () => void {
    try {
      return this.transport.on(event, (payload) => {
        try {
          handler(buildCarried(events[event], payload));
        } catch (err) {
          console.error(`valdry: "${event}" event not handled`, err);
        }
      });
    } catch (err) {
      console.error(`valdry: cannot follow "${event}"`, err);
      return () => {};
    }
  }
}

// What the page and the native side say to each other, in one place: the methods the page may
// call, the events it may follow, what each answer and payload carries, and the shape of every
// record. The page's transport, bridge and record building all take their names and types
// from here; the native side names the same methods and events in src/shell/page_contract.h.
//
// Underneath (the desktop shell's channel): the page's `valdry.call(method)` answers a promise
// of the method's decoded JSON result, rejected with an Error carrying the native side's error
// text ("unknown method <name>" for a name the native side does not know); `valdry.on(event,
// handler)` hands each payload to the handler and returns the function that ends the
// subscription. Events reach every open page, also while its window is hidden, and two events
// emitted one after the other may arrive in either order.

// A shape names each field of a record with its empty value, which also gives the field's
// type; a nested shape is a nested record.
export type Shape = { readonly [key: string]: string | number | boolean | Shape };

// The record a shape describes: each field of its empty value's type.
export type RecordOf<S extends Shape> = {
  -readonly [K in keyof S]: S[K] extends Shape
    ? RecordOf<S[K]>
    : S[K] extends string
      ? string
      : S[K] extends number
        ? number
        : boolean;
};

export const updateInfoShape = { available: false, current_version: "", latest_version: "" };

export const systemShape = {
  computer_name: "",
  linux_system: "",
  os: "",
  os_version: "",
  os_release: "",
  os_architecture: "",
  processor: "",
  username: "",
};

// The device description.
export const identityShape = {
  app_name: "",
  device_type: 0,
  device_platform: "",
  device_model: "",
  device_make: "",
  device_system: systemShape,
};

// The service state; `claimed_by` is the first and last name joined by one blank.
export const serviceStateShape = {
  status: "",
  connected: false,
  short_code: "",
  claimed_by: "",
  username: "",
  device_id: "",
  identity: identityShape,
  last_update_ms: 0,
  update: updateInfoShape,
};

// One log record as the log ring keeps it: `time` in milliseconds since the Unix epoch,
// `level` "INFO" | "WARN" | "ERROR" | ..., `attrs` all attributes in one key=value line.
export const entryShape = { time: 0, level: "", message: "", attrs: "", seq: 0 };

export type UpdateInfo = RecordOf<typeof updateInfoShape>;
export type SystemInfo = RecordOf<typeof systemShape>;
export type Identity = RecordOf<typeof identityShape>;
export type ServiceState = RecordOf<typeof serviceStateShape>;
export type Entry = RecordOf<typeof entryShape>;

// What an answer or a payload carries: one record of a shape; a list of records of a shape
// (null standing for the empty list); a plain text, taken as sent; or nothing worth reading.
export type Carried =
  | { readonly kind: "record"; readonly shape: Shape }
  | { readonly kind: "list"; readonly shape: Shape }
  | { readonly kind: "text" }
  | { readonly kind: "nothing" };

const record = <S extends Shape>(shape: S) => ({ kind: "record", shape }) as const;
const list = <S extends Shape>(shape: S) => ({ kind: "list", shape }) as const;
const text = { kind: "text" } as const;
const nothing = { kind: "nothing" } as const;

// The page's value for what a Carried describes.
export type ValueOf<C extends Carried> = C extends { kind: "record"; shape: infer S extends Shape }
  ? RecordOf<S>
  : C extends { kind: "list"; shape: infer S extends Shape }
    ? RecordOf<S>[]
    : C extends { kind: "text" }
      ? string
      : undefined;

// The native side's methods, none with arguments, and what each answers. GetLogs answers the
// ring's entries, oldest first; OpenLogs opens (or shows) the logs window.
export const methods = {
  GetState: record(serviceStateShape),
  GetLogs: list(entryShape),
  OpenLogs: nothing,
} as const satisfies Record<string, Carried>;

// The events the native side emits, and what each payload carries. The payloads of status,
// short_code and claimed are texts, not parsed; "claimed" is the claimer's name.
export const events = {
  state: record(serviceStateShape),
  status: text,
  short_code: text,
  claimed: text,
  log: record(entryShape),
} as const satisfies Record<string, Carried>;

export type MethodName = keyof typeof methods;
export type EventName = keyof typeof events;
export type Answer<M extends MethodName> = ValueOf<(typeof methods)[M]>;
export type Payload<E extends EventName> = ValueOf<(typeof events)[E]>;

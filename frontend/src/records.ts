// The one rule that builds the page's records (their shapes are in contract.ts) from whatever
// arrives: text is parsed as JSON first; a field the object lacks takes its empty value ("",
// 0, false); a field it has is turned into its field's type here, once, so that the views
// read every field as what its type says; a nested record is built the same way, from an
// empty object where it is missing.
import {
  entryShape,
  serviceStateShape,
  type Carried,
  type Entry,
  type RecordOf,
  type ServiceState,
  type Shape,
  type ValueOf,
} from "./contract";

export type { Entry, ServiceState } from "./contract";

// Text is JSON to be decoded; anything else is already decoded. Throws on text that is not JSON.
function decoded(value: unknown): unknown {
  return typeof value === "string" ? JSON.parse(value) : value;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A text field: text as it is, another value as its text (an object as its JSON), never markup
// and never an object that cannot render.
function asString(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

// A number field: a number as it is, a text that reads as a finite number as that number,
// anything else 0.
function asNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") {
    const read = Number(value);
    if (Number.isFinite(read)) return read;
  }
  return 0;
}

// A boolean field: only true is true.
function asBoolean(value: unknown): boolean {
  return value === true;
}

function field(empty: string | number | boolean, value: unknown): string | number | boolean {
  if (value === null || value === undefined) return empty;
  switch (typeof empty) {
    case "string":
      return asString(value);
    case "number":
      return asNumber(value);
    default:
      return asBoolean(value);
  }
}

function build<S extends Shape>(shape: S, value: unknown): RecordOf<S> {
  const source = isObject(value) ? value : {};
  const built: Record<string, unknown> = {};
  for (const [key, empty] of Object.entries(shape)) {
    const has = Object.prototype.hasOwnProperty.call(source, key);
    built[key] =
      typeof empty === "object"
        ? build(empty, has ? decoded(source[key]) : {})
        : field(empty, has ? source[key] : undefined);
  }
  return built as RecordOf<S>;
}

// One record of `shape` from a value or its JSON text.
export function buildRecord<S extends Shape>(shape: S, value: unknown): RecordOf<S> {
  return build(shape, decoded(value));
}

// A list of records: null (or nothing) is the empty list; otherwise built element by element.
export function buildList<S extends Shape>(shape: S, value: unknown): RecordOf<S>[] {
  const list = decoded(value);
  if (list === null || list === undefined) return [];
  if (!Array.isArray(list)) throw new TypeError("a list of records was expected");
  return list.map((element) => buildRecord(shape, element));
}

// What an answer or a payload carries, as the contract says, from the value that arrived.
export function buildCarried<C extends Carried>(carried: C, value: unknown): ValueOf<C> {
  switch (carried.kind) {
    case "record":
      return buildRecord(carried.shape, value) as ValueOf<C>;
    case "list":
      return buildList(carried.shape, value) as ValueOf<C>;
    case "text":
      return (typeof value === "string" ? value : "") as ValueOf<C>;
    case "nothing":
      return undefined as ValueOf<C>;
  }
}

export function buildServiceState(value: unknown): ServiceState {
  return buildRecord(serviceStateShape, value);
}

export function buildEntry(value: unknown): Entry {
  return buildRecord(entryShape, value);
}

export function buildEntries(value: unknown): Entry[] {
  return buildList(entryShape, value);
}

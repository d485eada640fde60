// The records the page keeps, in the shape of the native side's JSON, and the one rule that
// builds them from whatever arrives: text is parsed as JSON first; a plain field the object
// lacks takes its empty value ("", 0, false), a field it has is taken unchanged; a nested
// record is built the same way, from an empty object where it is missing.

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
}

export interface SystemInfo {
  computer_name: string;
  linux_system: string;
  os: string;
  os_version: string;
  os_release: string;
  os_architecture: string;
  processor: string;
  username: string;
}

export interface Identity {
  app_name: string;
  device_type: number;
  device_platform: string;
  device_model: string;
  device_make: string;
  device_system: SystemInfo;
}

export interface ServiceState {
  status: string;
  connected: boolean;
  short_code: string;
  claimed_by: string;
  username: string;
  device_id: string;
  identity: Identity;
  last_update_ms: number;
  update: UpdateInfo;
}

export interface Entry {
  time: number; // milliseconds since the Unix epoch
  level: string;
  message: string;
  attrs: string;
  seq: number;
}

// A shape names each field with its empty value; a nested shape is a nested record.
type Shape = { [key: string]: string | number | boolean | Shape };

const updateInfoShape = { available: false, current_version: "", latest_version: "" };
const systemShape = {
  computer_name: "",
  linux_system: "",
  os: "",
  os_version: "",
  os_release: "",
  os_architecture: "",
  processor: "",
  username: "",
};
const identityShape = {
  app_name: "",
  device_type: 0,
  device_platform: "",
  device_model: "",
  device_make: "",
  device_system: systemShape,
};
const serviceStateShape = {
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
const entryShape = { time: 0, level: "", message: "", attrs: "", seq: 0 };

// Text is JSON to be decoded; anything else is already decoded. Throws on text that is not JSON.
function decoded(value: unknown): unknown {
  return typeof value === "string" ? JSON.parse(value) : value;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function build(shape: Shape, value: unknown): Record<string, unknown> {
  const source = isObject(value) ? value : {};
  const record: Record<string, unknown> = {};
  for (const [key, empty] of Object.entries(shape)) {
    const has = Object.prototype.hasOwnProperty.call(source, key);
    if (typeof empty === "object") record[key] = build(empty, has ? decoded(source[key]) : {});
    else record[key] = has && source[key] != null ? source[key] : empty;
  }
  return record;
}

export function buildServiceState(value: unknown): ServiceState {
  return build(serviceStateShape, decoded(value)) as unknown as ServiceState;
}

export function buildEntry(value: unknown): Entry {
  return build(entryShape, decoded(value)) as unknown as Entry;
}

// A list of entries: null (or nothing) is the empty list; otherwise converted entry by entry.
export function buildEntries(value: unknown): Entry[] {
  const list = decoded(value);
  if (list === null || list === undefined) return [];
  if (!Array.isArray(list)) throw new TypeError("a list of log entries was expected");
  return list.map(buildEntry);
}

// A field shown on screen, always as text: never markup, never an object that cannot render.
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

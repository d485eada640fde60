// The bridge: records built from what the native side sends, and the failure rules.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Bridge } from "../../src/bridge";
import { buildEntries, buildEntry, buildServiceState } from "../../src/records";
import type { EventName, MethodName, Transport } from "../../src/transport";

// A native side in memory: answers per method, events delivered to every subscriber with
// each one isolated, as the shell does.
class FakeNative implements Transport {
  answers = new Map<MethodName, () => Promise<unknown>>();
  subscribers = new Map<EventName, Set<(payload: unknown) => void>>();

  call(method: MethodName): Promise<unknown> {
    const answer = this.answers.get(method);
    return answer ? answer() : Promise.reject(new Error("no answer"));
  }

  on(event: EventName, handler: (payload: unknown) => void): () => void {
    const set = this.subscribers.get(event) ?? new Set();
    this.subscribers.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: EventName, payload: unknown) {
    for (const handler of this.subscribers.get(event) ?? []) {
      try {
        handler(payload);
      } catch {
        // the shell reports it; the next subscriber still runs
      }
    }
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("record building", () => {
  it("fills every missing field with its empty value, nested records too", () => {
    const state = buildServiceState({ status: "connected" });
    expect(state).toEqual({
      status: "connected",
      connected: false,
      short_code: "",
      claimed_by: "",
      username: "",
      device_id: "",
      identity: {
        app_name: "",
        device_type: 0,
        device_platform: "",
        device_model: "",
        device_make: "",
        device_system: {
          computer_name: "",
          linux_system: "",
          os: "",
          os_version: "",
          os_release: "",
          os_architecture: "",
          processor: "",
          username: "",
        },
      },
      last_update_ms: 0,
      update: { available: false, current_version: "", latest_version: "" },
    });
  });

  it.each([
    ["an object", { identity: { device_platform: "Linux", device_system: { os: "linux amd64" } } }],
    ["JSON text", '{"identity":{"device_platform":"Linux","device_system":{"os":"linux amd64"}}}'],
    ["a nested record as JSON text", { identity: '{"device_platform":"Linux","device_system":{"os":"linux amd64"}}' }],
  ])("takes present fields unchanged from %s", (_, value) => {
    const state = buildServiceState(value);
    expect(state.identity.device_platform).toBe("Linux");
    expect(state.identity.device_system.os).toBe("linux amd64");
    expect(state.identity.device_system.computer_name).toBe("");
    expect(state.status).toBe("");
  });

  it.each([
    ["null", null],
    ["a number", 5],
    ["a list", [1, 2]],
    ["null nested records", { identity: null, update: null }],
  ])("builds an all-empty record from %s", (_, value) => {
    const state = buildServiceState(value);
    expect(state.status).toBe("");
    expect(state.identity.device_system.os).toBe("");
    expect(state.update.available).toBe(false);
  });

  it("treats null plain fields as empty and keeps unknown fields out", () => {
    const entry = buildEntry({ time: 5, level: null, message: "m", seq: 9, extra: "x" });
    expect(entry).toEqual({ time: 5, level: "", message: "m", attrs: "", seq: 9 });
  });

  it.each([
    ["an object in a text field becomes its JSON", { message: { a: 1 } }, { message: '{"a":1}' }],
    ["a list in a text field becomes its JSON", { attrs: [1, "x"] }, { attrs: '[1,"x"]' }],
    ["a number or boolean in a text field becomes its text", { level: 5, message: true }, { level: "5", message: "true" }],
    ["a numeric text in a number field becomes the number", { seq: "12", time: " 7 " }, { seq: 12, time: 7 }],
    ["another value in a number field becomes 0", { seq: "x", time: { t: 1 } }, { seq: 0, time: 0 }],
  ])("coerces each field to its type: %s", (_, value, expected) => {
    expect(buildEntry(value)).toMatchObject(expected);
  });

  it.each([
    [true, true],
    [false, false],
    ["true", false],
    [1, false],
    [{}, false],
  ])("a boolean field is true only for true (%j)", (connected, expected) => {
    expect(buildServiceState({ connected, update: { available: connected } })).toMatchObject({
      connected: expected,
      update: { available: expected },
    });
  });

  it("throws on text that is not JSON", () => {
    expect(() => buildServiceState("not json")).toThrow();
    expect(() => buildEntry("{")).toThrow();
  });

  it.each([
    ["null", null, []],
    ["JSON null", "null", []],
    ["an empty list", [], []],
    ["entries", [{ seq: 1 }, '{"seq":2,"level":"WARN"}'], [
      { time: 0, level: "", message: "", attrs: "", seq: 1 },
      { time: 0, level: "WARN", message: "", attrs: "", seq: 2 },
    ]],
  ])("builds a list of entries from %s", (_, value, expected) => {
    expect(buildEntries(value)).toEqual(expected);
  });

  it("refuses a list of entries that is no list", () => {
    expect(() => buildEntries({ seq: 1 })).toThrow();
  });
});

describe("bridge", () => {
  let native: FakeNative;
  let bridge: Bridge;
  let consoleError: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    native = new FakeNative();
    bridge = new Bridge(native);
    consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => consoleError.mockRestore());

  it("answers GetState with a built state and GetLogs null with an empty list", async () => {
    native.answers.set("GetState", async () => '{"status":"connected"}');
    native.answers.set("GetLogs", async () => null);
    const states: unknown[] = [];
    const lists: unknown[] = [];
    bridge.getState((s) => states.push(s.status));
    bridge.getLogs((l) => lists.push(l));
    await settle();
    expect(states).toEqual(["connected"]);
    expect(lists).toEqual([[]]);
    expect(consoleError).not.toHaveBeenCalled();
  });

  it.each([
    ["an error answer", () => Promise.reject(new Error("boom"))],
    ["a call that cannot be delivered", () => { throw new Error("no channel"); }],
    ["an answer that is not JSON", async () => "<html>"],
  ])("on %s applies nothing, logs to the console once and does not retry", async (_, answer) => {
    let calls = 0;
    native.answers.set("GetState", () => {
      calls++;
      return answer();
    });
    const apply = vi.fn();
    bridge.getState(apply);
    await settle();
    expect(apply).not.toHaveBeenCalled();
    expect(calls).toBe(1);
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it("OpenLogs ignores its answer, a failure goes to the console only", async () => {
    native.answers.set("OpenLogs", () => Promise.reject(new Error("no window")));
    expect(() => bridge.openLogs()).not.toThrow();
    await settle();
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it("builds event payloads into records; a bad payload drops that event only", () => {
    const seen: unknown[] = [];
    bridge.on("log", (entry) => seen.push(entry.seq));
    native.emit("log", { seq: 1 });
    native.emit("log", "not json");
    native.emit("log", '{"seq":3}');
    expect(seen).toEqual([1, 3]);
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it("passes the texts of status, short_code and claimed without parsing them", () => {
    const seen: string[] = [];
    bridge.on("status", (s) => seen.push(s));
    bridge.on("claimed", (s) => seen.push(s));
    native.emit("status", "connected");
    native.emit("claimed", "Ada Lovelace");
    expect(seen).toEqual(["connected", "Ada Lovelace"]);
  });

  it("a failing subscriber keeps neither the others nor itself from later events", () => {
    const seen: string[] = [];
    bridge.on("state", () => {
      throw new Error("first fails");
    });
    bridge.on("state", (s) => seen.push(s.status));
    native.emit("state", { status: "a" });
    native.emit("state", { status: "b" });
    expect(seen).toEqual(["a", "b"]);
    expect(consoleError).toHaveBeenCalledTimes(2);
  });

  it("ends a subscription", () => {
    const seen: unknown[] = [];
    const end = bridge.on("log", (e) => seen.push(e.seq));
    native.emit("log", { seq: 1 });
    end();
    native.emit("log", { seq: 2 });
    expect(seen).toEqual([1]);
  });
});

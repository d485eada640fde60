// The view chosen by the hash, and the rules of the logs list.
import { describe, expect, it } from "vitest";
import {
  counterText,
  kMaxEntries,
  levelClass,
  localTimeText,
  nextList,
  shownEntries,
  withArrival,
} from "../../src/logs";
import type { Entry } from "../../src/records";
import { viewForHash } from "../../src/route";

describe("routing", () => {
  it.each([
    ["#/logs", "logs"],
    ["#/logs/more", "logs"],
    ["#/logsxyz", "logs"],
    ["#/logs?filter=x", "logs"],
    ["#logs", "status"],
    ["#/log", "status"],
    ["#/Logs", "status"],
    ["/#/logs", "status"],
    ["#", "status"],
    ["", "status"],
  ])("hash %j shows the %s view", (hash, view) => {
    expect(viewForHash(hash)).toBe(view);
  });
});

const entry = (seq: number, fields: Partial<Entry> = {}): Entry => ({
  time: 0,
  level: "INFO",
  message: `message ${seq}`,
  attrs: "",
  seq,
  ...fields,
});

describe("logs list", () => {
  it("appends in arrival order, not sorted by seq", () => {
    let list: readonly Entry[] = [];
    for (const seq of [3, 1, 2]) list = withArrival(list, entry(seq));
    expect(list.map((e) => e.seq)).toEqual([3, 1, 2]);
  });

  it("drops an entry whose seq is listed, leaving the very same list", () => {
    const list = withArrival(withArrival([], entry(1)), entry(2));
    const again = withArrival(list, entry(1, { message: "other" }));
    expect(again).toBe(list);
    expect(again[0].message).toBe("message 1");
  });

  it("keeps the last 1000: the 1001st pushes out the oldest", () => {
    let list: readonly Entry[] = [];
    for (let seq = 1; seq <= kMaxEntries; seq++) list = withArrival(list, entry(seq));
    expect(list).toHaveLength(1000);
    list = withArrival(list, entry(1001));
    expect(list).toHaveLength(1000);
    expect(list[0].seq).toBe(2);
    expect(list[999].seq).toBe(1001);
    // The pushed-out seq is no longer known, so it may come again.
    expect(withArrival(list, entry(1))[999].seq).toBe(1);
  });

  it("cuts a longer first list down to 1000 on the next arrival", () => {
    const first = Array.from({ length: 1200 }, (_, i) => entry(i + 1));
    const list = withArrival(first, entry(5000));
    expect(list).toHaveLength(1000);
    expect(list[0].seq).toBe(202);
  });

  it("the first answer replaces the list exactly: not cut, repeats kept", () => {
    const before = [entry(7), entry(8)];
    const answer = [...Array.from({ length: 1200 }, (_, i) => entry(i + 1)), entry(3)];
    const list = nextList(before, { kind: "answer", entries: answer });
    expect(list).toHaveLength(1201);
    expect(list.map((e) => e.seq).slice(-2)).toEqual([1200, 3]);
    expect(nextList(before, { kind: "answer", entries: [] })).toEqual([]);
  });

  it("Clear empties the list; later records fill it anew, a cleared seq included", () => {
    let list = nextList([entry(1), entry(2)], { kind: "clear" });
    expect(list).toEqual([]);
    list = nextList(list, { kind: "arrival", entry: entry(2) });
    list = nextList(list, { kind: "arrival", entry: entry(3) });
    expect(list.map((e) => e.seq)).toEqual([2, 3]);
  });

  const mixed = [
    entry(1, { level: "WARN", message: "disk" }),
    entry(2, { level: "INFO", message: "UnWarNed peer", attrs: "" }),
    entry(3, { level: "INFO", message: "x", attrs: "user=SWARNA" }),
    entry(4, { level: "ERROR", message: "a  b" }),
    entry(5, { level: "INFO", message: "starting", attrs: "version=2.0.9" }),
  ];

  it.each([
    ["", [1, 2, 3, 4, 5]],
    ["warn", [1, 2, 3]],
    ["WARN", [1, 2, 3]],
    ["error", [4]],
    ["a  b", [4]],
    [" b", [4]],
    ["version=2", [5]],
    ["2.0.9 ", []],
    ["nothing", []],
  ])("filter %j shows seqs %j", (filter, seqs) => {
    expect(shownEntries(mixed, filter).map((e) => e.seq)).toEqual(seqs);
  });

  it("counts shown over listed", () => {
    expect(counterText(12, 200)).toBe("12/200");
  });

  it.each([
    [0, "05:30:00.000"],
    [Date.UTC(2024, 0, 2, 20, 45, 7, 9), "02:15:07.009"],
    [Number.NaN, "05:30:00.000"],
    [9e15, "05:30:00.000"],
  ])("time %d reads %s on the local clock", (time, text) => {
    expect(localTimeText(time)).toBe(text);
  });

  it.each([
    ["ERROR", "level-error"],
    ["WARN", "level-warn"],
    ["INFO", "level-info"],
    ["DEBUG", "level-debug"],
    ["info", "level-other"],
    ["TRACE", "level-other"],
  ])("level %s is drawn as %s", (level, cls) => {
    expect(levelClass(level)).toBe(cls);
  });
});

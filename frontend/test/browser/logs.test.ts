// The logs view in Chromium against the scripted native side: the list rules as they show
// on screen (cap, repeats, filter, counter, Clear), autoscroll, times, colours, and text that
// stays text.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { emit, Harness, release, screenshot, waitFor, waitForText, waitUntil } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start();
});
afterAll(async () => {
  await harness?.stop();
});

const entry = (seq: number, fields: Record<string, unknown> = {}) => ({
  time: Date.UTC(2026, 0, 1, 6, 0, 0, seq % 1000),
  level: "INFO",
  message: `line ${seq}`,
  attrs: `n=${seq}`,
  seq,
  ...fields,
});
const range = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => entry(from + i));

const open = (answer: unknown, native: Record<string, unknown> = {}) =>
  harness.open("#/logs", { width: 900, height: 600, native: { answers: { GetLogs: answer }, ...native } });

async function emitMany(page: Page, entries: unknown[]) {
  await page.evaluate((list) => {
    for (const e of list) (window as any).__native.emit("log", e);
  }, entries);
}

async function shown(page: Page) {
  return page.evaluate(() => ({
    counter: document.querySelector(".logs-counter")?.textContent,
    empty: document.querySelector(".logs-empty")?.textContent ?? null,
    seqs: [...document.querySelectorAll(".log-line")].map((l) => Number(l.getAttribute("data-seq"))),
  }));
}

async function atBottom(page: Page) {
  return page.$eval(".logs-list", (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 1);
}

describe("logs view", () => {
  it("starts waiting; a filter typed into the empty list reads No matches.", async () => {
    const { page, errors } = await open(null); // GetLogs answering null: an empty list
    await waitForText(page, ".logs-empty", "Waiting for log entries…");
    expect((await shown(page)).counter).toBe("0/0");
    expect(await page.evaluate(() => (window as any).__native.calls)).toEqual(["GetLogs"]);
    expect(errors).toEqual([]);
    await page.fill(".logs-filter", "x");
    await waitForText(page, ".logs-empty", "No matches.");
    expect(await page.getAttribute(".logs-filter", "placeholder")).toBe("Filter…");
  });

  it("shows the first list exactly, repeats and all, then adds events after it", async () => {
    const first = [entry(4), entry(2), entry(2, { message: "again" })];
    const { page } = await open(first);
    await waitForText(page, ".logs-counter", "3/3");
    expect((await shown(page)).seqs).toEqual([4, 2, 2]);
    await emit(page, "log", entry(1));
    await waitForText(page, ".logs-counter", "4/4");
    expect((await shown(page)).seqs).toEqual([4, 2, 2, 1]);
  });

  it("replaces what events brought before the first answer, then drops their repeats", async () => {
    const { page } = await open(null, { held: ["GetLogs"] });
    await waitForText(page, ".logs-empty", "Waiting for log entries…");
    await emitMany(page, [entry(5), entry(9)]);
    await waitForText(page, ".logs-counter", "2/2");
    await release(page, "GetLogs", [entry(4), entry(5)]);
    await waitFor(page, "document.querySelector('.logs-counter').textContent === '2/2' && document.querySelectorAll('.log-line')[0].dataset.seq === '4'");
    await emitMany(page, [entry(5), entry(6)]);
    await waitForText(page, ".logs-counter", "3/3");
    expect((await shown(page)).seqs).toEqual([4, 5, 6]);
  });

  it("the 1001st entry pushes out the oldest: 1000/1000", async () => {
    const { page } = await open(range(1, 200));
    await waitForText(page, ".logs-counter", "200/200");
    await emitMany(page, range(201, 1001));
    await waitForText(page, ".logs-counter", "1000/1000");
    expect((await shown(page)).seqs).toEqual(range(2, 1001).map((e) => e.seq));
    expect(await atBottom(page)).toBe(true);
    await screenshot(page, "logs-full");
  });

  it("a repeated seq changes nothing, not even the counter", async () => {
    const { page } = await open([entry(1), entry(2)]);
    await waitForText(page, ".logs-counter", "2/2");
    await emitMany(page, [entry(2, { message: "repeat" }), entry(3)]);
    await waitForText(page, ".logs-counter", "3/3");
    expect((await shown(page)).seqs).toEqual([1, 2, 3]);
    expect(await page.textContent(".logs-list")).not.toContain("repeat");
  });

  it("filters message, attrs and level as typed, case ignored; No matches. for none", async () => {
    const { page } = await open([
      entry(1, { level: "WARN", message: "disk low", attrs: "" }),
      entry(2, { message: "UnWarNed peer" }),
      entry(3, { attrs: "user=SWARNA" }),
      entry(4, { level: "ERROR", message: "broker down" }),
      entry(5, { message: "starting", attrs: "version=2.0.9" }),
    ]);
    await waitForText(page, ".logs-counter", "5/5");
    for (const [filter, seqs, counter] of [
      ["warn", [1, 2, 3], "3/5"],
      ["ERROR", [4], "1/5"],
      ["2.0.9 ", [], "0/5"],
      ["", [1, 2, 3, 4, 5], "5/5"],
    ] as const) {
      await page.fill(".logs-filter", filter);
      await waitForText(page, ".logs-counter", counter);
      expect((await shown(page)).seqs).toEqual(seqs);
    }
    await page.fill(".logs-filter", "nothing like it");
    await waitForText(page, ".logs-empty", "No matches.");
    await page.fill(".logs-filter", "warn");
    await waitForText(page, ".logs-counter", "3/5");
    await screenshot(page, "logs-filtered");
  });

  it("Clear empties the list for good; later records fill it anew", async () => {
    const { page } = await open(range(1, 3), { answers: { GetLogs: range(1, 3) } });
    await waitForText(page, ".logs-counter", "3/3");
    await page.click("text=Clear");
    await waitForText(page, ".logs-counter", "0/0");
    expect((await shown(page)).empty).toBe("Waiting for log entries…");
    await emitMany(page, [entry(3), entry(4)]);
    await waitForText(page, ".logs-counter", "2/2");
    expect((await shown(page)).seqs).toEqual([3, 4]);
    expect(await page.evaluate(() => (window as any).__native.calls)).toEqual(["GetLogs"]);
  });

  it("autoscroll keeps the newest line in view; off, it leaves the list where it is", async () => {
    const { page } = await open(range(1, 300));
    await waitForText(page, ".logs-counter", "300/300");
    expect(await atBottom(page)).toBe(true);

    // Scrolled up by hand, the switch stays on and the next entry brings the bottom back.
    await page.$eval(".logs-list", (el) => (el.scrollTop = 0));
    expect(await page.isChecked(".logs-autoscroll input")).toBe(true);
    await emit(page, "log", entry(301));
    await waitForText(page, ".logs-counter", "301/301");
    expect(await atBottom(page)).toBe(true);

    // A change of the filter alone does not scroll.
    await page.$eval(".logs-list", (el) => (el.scrollTop = 100));
    await page.fill(".logs-filter", "line");
    expect(await page.$eval(".logs-list", (el) => el.scrollTop)).toBe(100);
    await page.fill(".logs-filter", "");

    await page.uncheck(".logs-autoscroll input");
    await page.$eval(".logs-list", (el) => (el.scrollTop = 0));
    await emit(page, "log", entry(302));
    await waitForText(page, ".logs-counter", "302/302");
    expect(await page.$eval(".logs-list", (el) => el.scrollTop)).toBe(0);

    // Turned on again, it scrolls at once.
    await page.check(".logs-autoscroll input");
    await waitFor(page, "(() => { const el = document.querySelector('.logs-list'); return el.scrollHeight - el.scrollTop - el.clientHeight < 1; })()");
  });

  it("draws local times with equal-width digits, level colours, and no blank without attrs", async () => {
    const { page } = await open([
      { time: 0, level: "ERROR", message: "e", attrs: "", seq: 1 },
      { time: Date.UTC(2026, 0, 1, 20, 45, 7, 9), level: "WARN", message: "w", attrs: "k=v", seq: 2 },
      entry(3, { level: "INFO" }),
      entry(4, { level: "DEBUG" }),
      entry(5, { level: "NOTICE" }),
    ]);
    await waitForText(page, ".logs-counter", "5/5");
    const lines = await page.$$eval(".log-line", (els) =>
      els.map((el) => {
        const part = (s: string) => el.querySelector(s) as HTMLElement;
        return {
          time: part(".log-time").textContent,
          digits: getComputedStyle(part(".log-time")).fontVariantNumeric,
          level: getComputedStyle(part(".log-level")).color,
          text: part(".log-text").textContent,
        };
      }),
    );
    expect(lines.map((l) => l.level)).toEqual([
      "rgb(248, 113, 113)",
      "rgb(251, 191, 36)",
      "rgb(125, 211, 252)",
      "rgb(113, 113, 122)",
      "rgb(212, 212, 216)",
    ]);
    // Asia/Kolkata, +05:30: the epoch reads 05:30:00.000.
    expect(lines.slice(0, 2).map((l) => [l.time, l.text])).toEqual([
      ["05:30:00.000", "e"],
      ["02:15:07.009", "w k=v"],
    ]);
    expect(lines.every((l) => l.digits === "tabular-nums")).toBe(true);
  });

  it("shows markup in messages and attrs literally and runs nothing", async () => {
    const { page, dialogs, errors } = await open([
      entry(1, { message: "<img src=x onerror=alert(1)>", attrs: "html=<b>bold</b>" }),
    ]);
    await waitForText(page, ".log-message", "<img src=x onerror=alert(1)>");
    expect(await page.textContent(".log-attrs")).toBe(" html=<b>bold</b>");
    expect(await page.$$(".logs-list img, .logs-list b")).toHaveLength(0);
    expect(dialogs).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("a failing GetLogs keeps what events brought, the error in the console only", async () => {
    const { page, errors } = await open(null, { failures: { GetLogs: "ring gone" } });
    await waitUntil(() => errors.length > 0);
    await emit(page, "log", entry(7));
    await waitForText(page, ".logs-counter", "1/1");
    expect(await page.textContent("body")).not.toContain("ring gone");
    expect(errors.length).toBe(1);
  });

  it("a log payload that is not JSON is dropped; the next one still arrives", async () => {
    const { page, errors } = await open([]);
    await emit(page, "log", "not json");
    await emit(page, "log", JSON.stringify(entry(8)));
    await waitForText(page, ".logs-counter", "1/1");
    expect(errors.length).toBe(1);
  });
});

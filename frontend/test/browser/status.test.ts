// The status view in Chromium against the scripted native side: what shows on screen for
// each state, the badge variants, and the state/event rules.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  emit,
  Harness,
  nativeCalls,
  release,
  screenshot,
  waitFor,
  waitForText,
  waitUntil,
} from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start();
});
afterAll(async () => {
  await harness?.stop();
});

const state = (fields: Record<string, unknown> = {}, system: Record<string, unknown> = {}) => ({
  status: "connected",
  connected: true,
  short_code: "",
  claimed_by: "",
  username: "u",
  device_id: "d",
  identity: {
    app_name: "valdry",
    device_type: 10,
    device_platform: "Linux",
    device_model: "amd64",
    device_make: "Linux",
    device_system: {
      computer_name: "bench-7",
      linux_system: "",
      os: "linux amd64",
      os_version: "",
      os_release: "",
      os_architecture: "64bit",
      processor: "amd64",
      username: "ada",
      ...system,
    },
  },
  last_update_ms: 1,
  update: { available: false, current_version: "2.0.9", latest_version: "" },
  ...fields,
});

// What the view shows, read off the page.
async function shown(page: import("playwright-core").Page) {
  return page.evaluate(() => {
    const text = (s: string) => document.querySelector(s)?.textContent ?? null;
    const badge = document.querySelector(".badge");
    return {
      cards: [...document.querySelectorAll(".card")].map((c) => c.classList[1]),
      badge: text(".badge"),
      badgeClass: badge?.className,
      spinner: !!badge?.querySelector(".spinner"),
      check: !!badge?.querySelector("svg:not(.spinner)"),
      claimedBy: text(".claimed-name"),
      code: text(".claim-code"),
      system: [...document.querySelectorAll(".system-lines > div")].map((d) => d.textContent),
      button: text(".button-outline-sm"),
    };
  });
}

describe("status view", () => {
  it("before any state: the badge reads starting with its spinner, only header card and button", async () => {
    const { page, errors } = await harness.open("", { native: { held: ["GetState"] } });
    await waitForText(page, ".badge", "starting");
    expect(await shown(page)).toMatchObject({
      cards: ["header-card"],
      badgeClass: "badge badge-secondary",
      spinner: true,
      claimedBy: null,
      code: null,
      system: [],
      button: "View logs",
    });
    const spin = await page.$eval(".spinner", (el) => {
      const style = getComputedStyle(el);
      return [style.animationDuration, style.animationTimingFunction, style.animationIterationCount];
    });
    expect(spin).toEqual(["1s", "linear", "infinite"]);
    expect(errors).toEqual([]);
    await screenshot(page, "status-starting");
  });

  it.each([
    ["connected", "connected", "badge badge-success", false, true, "rgb(16, 185, 129)"],
    ["disconnected", "disconnected", "badge badge-destructive", false, false, "rgb(127, 29, 29)"],
    ["reconnecting", "reconnecting", "badge badge-secondary", true, false, "rgb(30, 41, 59)"],
    ["", "starting", "badge badge-secondary", true, false, "rgb(30, 41, 59)"],
    ["<b>x</b>", "<b>x</b>", "badge badge-secondary", true, false, "rgb(30, 41, 59)"],
  ])("status %j: badge %j", async (status, text, badgeClass, spinner, check, background) => {
    const { page } = await harness.open("", { native: { answers: { GetState: state({ status }) } } });
    await waitForText(page, ".badge", text);
    expect(await shown(page)).toMatchObject({ badgeClass, spinner, check });
    expect(await page.$eval(".badge", (el) => getComputedStyle(el).backgroundColor)).toBe(background);
  });

  it("shows claim card and claimed-by line each by its own field, both when both are set", async () => {
    const { page } = await harness.open("", {
      native: { answers: { GetState: state({ short_code: "ab12CD", claimed_by: "Ada Lovelace" }) } },
    });
    await waitForText(page, ".claim-code", "ab12CD");
    expect(await shown(page)).toMatchObject({
      cards: ["header-card", "claim-card", "system-card"],
      claimedBy: "Ada Lovelace",
      code: "ab12CD",
    });
    expect(await page.textContent(".claimed-row")).toBe("Claimed byAda Lovelace");
    await screenshot(page, "status-claim-and-claimer");

    await emit(page, "state", state({ short_code: "", claimed_by: "Ada Lovelace" }));
    await waitFor(page, "!document.querySelector('.claim-card')");
    expect((await shown(page)).claimedBy).toBe("Ada Lovelace");

    await emit(page, "state", state({ short_code: "Z9", claimed_by: "" }));
    await waitForText(page, ".claim-code", "Z9");
    expect((await shown(page)).claimedBy).toBe(null);
  });

  it.each([
    ["a Linux machine", {}, { computer_name: "bench-7", linux_system: "Raspberry Pi 4 Model B" },
      ["bench-7 · Linux", "linux amd64", "Raspberry Pi 4 Model B"]],
    ["no device-tree model: two lines", {}, { linux_system: "" }, ["bench-7 · Linux", "linux amd64"]],
    ["no name and no platform", { device_platform: "" }, { computer_name: "" }, [" · ", "linux amd64"]],
  ])("system card for %s", async (_, identity, system, lines) => {
    const s = state({}, system);
    Object.assign(s.identity, identity);
    const { page } = await harness.open("", { native: { answers: { GetState: s } } });
    await waitFor(page, "!!document.querySelector('.system-card')");
    expect((await shown(page)).system).toEqual(lines);
  });

  it("a state lacking fields shows its empty values: starting, no cards but the system's", async () => {
    const { page } = await harness.open("", { native: { answers: { GetState: '{"short_code":""}' } } });
    await waitFor(page, "!!document.querySelector('.system-card')");
    expect(await shown(page)).toMatchObject({
      cards: ["header-card", "system-card"],
      badge: "starting",
      spinner: true,
      system: [" · ", ""],
    });
  });

  it("shows a claimer's and a code's markup literally and runs nothing", async () => {
    const claimer = "<img src=x onerror=alert(1)>";
    const { page, dialogs, errors } = await harness.open("", {
      native: { answers: { GetState: state({ claimed_by: claimer, short_code: "<script>alert(2)</script>" }) } },
    });
    await waitForText(page, ".claimed-name", claimer);
    expect(await page.textContent(".claim-code")).toBe("<script>alert(2)</script>");
    expect(await page.$$("img, .claim-code script")).toHaveLength(0);
    expect(dialogs).toEqual([]);
    expect(errors).toEqual([]);
    await screenshot(page, "status-claimer-markup");
  });

  it("a state event replaces the whole state; status, short_code and claimed ask again", async () => {
    const { page } = await harness.open("", { native: { answers: { GetState: state({ short_code: "AAA" }) } } });
    await waitForText(page, ".claim-code", "AAA");
    // Replaced whole, never merged: a state without the code removes the claim card.
    await emit(page, "state", { status: "disconnected" });
    await waitForText(page, ".badge", "disconnected");
    expect((await shown(page)).cards).toEqual(["header-card", "system-card"]);

    for (const [event, code] of [["status", "S1"], ["short_code", "S2"], ["claimed", "S3"]]) {
      await page.evaluate((c) => (window as any).__native.answer("GetState", c), state({ short_code: code }));
      await emit(page, event, "payload not read");
      await waitForText(page, ".claim-code", code);
    }
    expect(await nativeCalls(page)).toEqual(["GetState", "GetState", "GetState", "GetState"]);
  });

  it.each([
    ["the answer after the event", ["event", "answer"], "from-answer"],
    ["the event after the answer", ["answer", "event"], "from-event"],
  ])("whatever arrives last wins: %s", async (_, order, code) => {
    const { page } = await harness.open("", { native: { answers: { GetState: state() } } });
    await waitForText(page, ".badge", "connected");
    await page.evaluate(() => (window as any).__native.hold("GetState"));
    await emit(page, "status", "connected");
    for (const step of order) {
      if (step === "event") await emit(page, "state", state({ short_code: "from-event" }));
      else await release(page, "GetState", state({ short_code: "from-answer" }));
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    }
    await waitForText(page, ".claim-code", code);
  });

  it.each([
    ["a failing GetState", { failures: { GetState: "binding gone" } }],
    ["no native side at all", false],
  ] as const)("%s leaves the view as it was, the error in the console only", async (_, native) => {
    const { page, errors } = await harness.open("", { native });
    await waitUntil(() => errors.length > 0);
    expect(await shown(page)).toMatchObject({ cards: ["header-card"], badge: "starting", spinner: true });
    expect(await page.textContent("body")).not.toContain("binding gone");
    expect(errors.length).toBe(1);
  });

  it("View logs calls OpenLogs and changes nothing in the view", async () => {
    const { page } = await harness.open("", { native: { answers: { GetState: state(), OpenLogs: null } } });
    await waitForText(page, ".badge", "connected");
    const before = await shown(page);
    await page.click("text=View logs");
    await waitFor(page, "window.__native.calls.includes('OpenLogs')");
    expect(await shown(page)).toEqual(before);
    await screenshot(page, "status-connected");
  });
});

describe("routing in the browser", () => {
  it.each([
    ["#/logs", "logs"],
    ["#/logs/x", "logs"],
    ["#/log", "status"],
    ["#logs", "status"],
    ["#", "status"],
    ["", "status"],
  ])("%j opens the %s view", async (hash, view) => {
    const { page } = await harness.open(hash, { native: { held: ["GetState", "GetLogs"] } });
    await waitFor(page, "!!document.querySelector('.view')");
    expect(await page.$eval(".view", (el) => el.classList.contains(`${"logs"}-view`))).toBe(view === "logs");
  });

  it("a later change of the hash does not switch views", async () => {
    const { page } = await harness.open("", { native: { held: ["GetState"] } });
    await waitFor(page, "!!document.querySelector('.status-view')");
    // Past the hashchange event and any drawing it could cause.
    await page.evaluate(
      () =>
        new Promise((done) => {
          window.addEventListener("hashchange", () => setTimeout(done, 0), { once: true });
          window.location.hash = "#/logs";
        }),
    );
    expect(await page.$$(".logs-view")).toHaveLength(0);
    expect(await page.$$(".status-view")).toHaveLength(1);
  });
});

// The logs view under a stream of "log" events, in headless chromium against the scripted
// native side: 1000 entries listed, then 5000 events, each delivered as soon as the page has
// drawn the one before (as fast as the bridge can take them). Reports the time to handle and
// draw one event (bridge, list rules, Preact, the autoscroll's layout) against a hand-written
// DOM list with the same style sheet measured in the same run, and the gzipped bundle size.
// Two clocks: wall time per event (median, p95), which a busy machine inflates, and the
// renderer main thread's CPU time over the whole run divided by the events, which it does
// not (Chromium's ThreadTime metric).
// Run from frontend/ by tests/bench/bench_page.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import type { Page } from "playwright-core";
import { distDir, Harness, waitForText } from "../../frontend/test/browser/harness";

const LISTED = 1000;
const EVENTS = 5000;

const entry = (seq: number) => ({
  time: Date.now(),
  level: ["INFO", "WARN", "ERROR"][seq % 3],
  message: seq % 7 === 0 ? "action failed" : "received",
  attrs: `topic=device/abc/incoming seq=${seq} took=12.5ms`,
  seq,
});

type Timings = { median: number; p95: number; mean: number };

function summary(times: number[]): Timings {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), mean: times.reduce((a, b) => a + b, 0) / times.length };
}

// In the page: one event at a time, timed from delivery until Preact has drawn it (its render
// runs as a microtask queued by the event, the autoscroll inside that render).
async function pageRun([count, firstSeq]: [number, number]): Promise<number[]> {
  const times: number[] = [];
  const native = (window as any).__native;
  const list = document.querySelector(".logs-list")!;
  for (let i = 0; i < count; i++) {
    const seq = firstSeq + i;
    const payload = {
      time: Date.now(),
      level: ["INFO", "WARN", "ERROR"][seq % 3],
      message: seq % 7 === 0 ? "action failed" : "received",
      attrs: `topic=device/abc/incoming seq=${seq} took=12.5ms`,
      seq,
    };
    const start = performance.now();
    native.emit("log", payload);
    await Promise.resolve();
    times.push(performance.now() - start);
    if ((list.lastElementChild?.lastElementChild as HTMLElement | null)?.dataset.seq !== String(seq)) {
      throw new Error(`event ${seq} not drawn when timed`);
    }
  }
  return times;
}

// The reference: the same lines built by hand with the DOM, same classes and style sheet.
function referenceRun([count, listed]: [number, number]): number[] {
  document.body.innerHTML = "";
  const view = document.createElement("main");
  view.className = "dark view logs-view";
  const list = document.createElement("div");
  list.className = "logs-list";
  view.append(list);
  document.body.append(view);
  const two = (n: number) => String(n).padStart(2, "0");
  const line = (seq: number) => {
    const at = new Date();
    const row = document.createElement("div");
    row.className = "log-line";
    const time = document.createElement("span");
    time.className = "log-time";
    time.textContent = `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}.${String(at.getMilliseconds()).padStart(3, "0")}`;
    const level = document.createElement("span");
    level.className = "log-level level-info";
    level.textContent = ["INFO", "WARN", "ERROR"][seq % 3];
    const text = document.createElement("span");
    text.className = "log-text";
    const message = document.createElement("span");
    message.className = "log-message";
    message.textContent = seq % 7 === 0 ? "action failed" : "received";
    const attrs = document.createElement("span");
    attrs.className = "log-attrs";
    attrs.textContent = ` topic=device/abc/incoming seq=${seq} took=12.5ms`;
    text.append(message, attrs);
    row.append(time, level, text);
    return row;
  };
  for (let seq = 1; seq <= listed; seq++) list.append(line(seq));
  list.scrollTop = list.scrollHeight;
  const times: number[] = [];
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    list.append(line(listed + 1 + i));
    if (list.childElementCount > listed) list.firstElementChild!.remove();
    list.scrollTop = list.scrollHeight;
    times.push(performance.now() - start);
  }
  return times;
}

// CPU time of the page's main thread while `run` goes on, in milliseconds.
async function threadTime<T>(page: Page, run: () => Promise<T>): Promise<[T, number]> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const read = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "ThreadTime")!.value * 1000;
  };
  const before = await read();
  const result = await run();
  const spent = (await read()) - before;
  await cdp.detach();
  return [result, spent];
}

async function main() {
  const harness = await Harness.start();
  try {
    const listed = Array.from({ length: LISTED }, (_, i) => entry(i + 1));
    const { page } = await harness.open("#/logs", {
      width: 900,
      height: 600,
      native: { answers: { GetLogs: listed } },
    });
    await waitForText(page, ".logs-counter", `${LISTED}/${LISTED}`);
    const [ourTimes, ourCpu] = await threadTime(page, () =>
      page.evaluate(pageRun, [EVENTS, LISTED + 1] as [number, number]),
    );
    const ours = summary(ourTimes);
    await waitForText(page, ".logs-counter", `${LISTED}/${LISTED}`);

    await harness.open("", { native: false });
    const [referenceTimes, referenceCpu] = await threadTime(page, () =>
      page.evaluate(referenceRun, [EVENTS, LISTED] as [number, number]),
    );
    const reference = summary(referenceTimes);

    const gz = (name: string) => gzipSync(readFileSync(join(distDir, "assets", name)), { level: 9 }).length;
    const script = gz("index.js");
    const style = gz("index.css");

    const ms = (t: number) => `${t.toFixed(3)} ms`;
    console.log(`logs view: ${LISTED} entries listed, ${EVENTS} "log" events one after another`);
    console.log(`  page (bridge + list rules + Preact + autoscroll): median ${ms(ours.median)}, p95 ${ms(ours.p95)}, mean ${ms(ours.mean)} per event`);
    console.log(`  hand-written DOM list, same style sheet:         median ${ms(reference.median)}, p95 ${ms(reference.p95)}, mean ${ms(reference.mean)} per event`);
    console.log(`  ratio page / reference (median): ${(ours.median / reference.median).toFixed(2)}   (aim: page under 2 ms)`);
    console.log(`  main-thread CPU per event: page ${ms(ourCpu / EVENTS)}, reference ${ms(referenceCpu / (EVENTS + LISTED))} (its run includes listing the first ${LISTED}), ratio ${(ourCpu / EVENTS / (referenceCpu / (EVENTS + LISTED))).toFixed(2)}`);
    console.log(`bundle, gzipped -9: script ${script} B + style ${style} B = ${((script + style) / 1024).toFixed(1)} KiB   (aim: under 25 KB)`);
  } finally {
    await harness.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

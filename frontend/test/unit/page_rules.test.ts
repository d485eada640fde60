// The page's rules against the cases that the native views run too (tests/page/page_rules.json):
// records, the badge, the status view's cards, the logs list, filter, counter and empty texts,
// level and time texts, and the colours that the style sheet gives each of them.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import type { Entry, ServiceState } from "../../src/contract";
import {
  counterText,
  emptyText,
  levelClass,
  localTimeText,
  nextList,
  shownEntries,
} from "../../src/logs";
import { buildEntries, buildEntry, buildServiceState } from "../../src/records";
import { badgeFor, statusEffect, statusScreen } from "../../src/status";

const read = (relative: string) =>
  readFileSync(fileURLToPath(new URL(relative, import.meta.url)), "utf8");

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type Range = { from: number; to: number; level?: string };

interface Cases {
  records: {
    name: string;
    build: "state" | "entry" | "entries";
    from: Json;
    expected?: Json;
    fails?: boolean;
  }[];
  badges: {
    status: string;
    variant: string;
    icon: string;
    text: string;
    background: string;
    colour: string;
  }[];
  status_view: {
    name: string;
    steps: ({ answer: Json } | { event: string; payload: Json })[];
    asks?: number;
    expected: Json;
  }[];
  logs: {
    name: string;
    steps: (
      | { log: Json }
      | { logs: Range }
      | { answer: Json }
      | { clear: true }
      | { filter: string }
    )[];
    expected: {
      seqs?: number[];
      count?: number;
      head?: number[];
      tail?: number[];
      messages?: string[];
      counter?: string;
      empty?: string;
    };
  }[];
  levels: { level: string; colour: string }[];
  times: { utc_offset_minutes: number; time: number; text: string }[];
  fixed: {
    filter_placeholder: { text: string; colour: string };
    line_time: string;
    line_message: string;
    line_attrs: string;
    logs_list: string;
  };
}

const cases: Cases = JSON.parse(read("../../../tests/page/page_rules.json"));

// A table for it.each: each case under its name.
const named = <T>(list: T[], name: (c: T) => string): [string, T][] =>
  list.map((c) => [name(c), c]);

// The colours of the style sheet: each rule's declarations by selector, and the dark palette's
// variables, resolved to #rrggbb as the browser shows them.
function styleSheet(text: string) {
  const rules = new Map<string, Map<string, string>>();
  const bare = text.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const [, selectors, body] of bare.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const declarations = new Map<string, string>();
    for (const declaration of body.split(";")) {
      const colon = declaration.indexOf(":");
      if (colon < 0) continue;
      declarations.set(
        declaration.slice(0, colon).trim(),
        declaration.slice(colon + 1).trim().replace(/\s+/g, " "),
      );
    }
    for (const selector of selectors.split(",")) {
      const name = selector.trim();
      rules.set(name, new Map([...(rules.get(name) ?? []), ...declarations]));
    }
  }
  const hex = (channels: number[]) =>
    "#" + channels.map((c) => Math.round(c * 255).toString(16).padStart(2, "0")).join("");
  // CSS hsl() to sRGB, the formula of CSS Color 4.
  const hsl = (triple: string) => {
    const [h, s, l] = triple.replace(/%/g, "").split(" ").map(Number);
    const f = (n: number) => {
      const k = (n + h / 30) % 12;
      const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
      return l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    };
    return hex([f(0), f(8), f(4)]);
  };
  const variables = rules.get(".dark")!;
  const colour = (value: string): string => {
    const variable = /^hsl\(var\(--([\w-]+)\)\)$/.exec(value);
    if (variable) return hsl(variables.get(`--${variable[1]}`)!);
    if (/^#[0-9a-f]{6}$/i.test(value)) return value.toLowerCase();
    if (value === "white") return "#ffffff";
    throw new Error(`no colour: ${value}`);
  };
  return {
    colourOf(selector: string, property: string): string {
      const value = rules.get(selector)?.get(property);
      if (value === undefined) throw new Error(`no ${property} in ${selector}`);
      return colour(value);
    },
  };
}

const sheet = styleSheet(read("../../src/styles.css"));

// Every field named in `expected` equals the built one; nested records compared the same way.
function expectFields(actual: unknown, expected: Json, path = "") {
  if (expected !== null && typeof expected === "object" && !Array.isArray(expected)) {
    expect(typeof actual, path).toBe("object");
    for (const [key, value] of Object.entries(expected)) {
      expectFields((actual as Record<string, unknown>)[key], value, `${path}.${key}`);
    }
  } else if (Array.isArray(expected)) {
    expect(Array.isArray(actual), path).toBe(true);
    expect((actual as unknown[]).length, path).toBe(expected.length);
    expected.forEach((value, i) => expectFields((actual as unknown[])[i], value, `${path}[${i}]`));
  } else {
    expect(actual, path).toEqual(expected);
  }
}

describe("records", () => {
  const builders: Record<string, (value: unknown) => unknown> = {
    state: buildServiceState,
    entry: buildEntry,
    entries: buildEntries,
  };
  it.each(named(cases.records, (c) => c.name))("%s", (_, c) => {
    const build = () => builders[c.build](c.from);
    if (c.fails) {
      expect(build).toThrow();
    } else {
      expectFields(build(), c.expected ?? null);
    }
  });
});

describe("status badge", () => {
  it.each(named(cases.badges, (c) => c.status))("status %j", (_, c) => {
    const look = badgeFor(c.status);
    expect(look).toEqual({ variant: c.variant, icon: c.icon, text: c.text });
    expect(sheet.colourOf(`.badge-${look.variant}`, "background")).toBe(c.background);
    expect(sheet.colourOf(`.badge-${look.variant}`, "color")).toBe(c.colour);
  });
});

describe("status view", () => {
  it.each(named(cases.status_view, (c) => c.name))("%s", (_, c) => {
    // The view's handling of answers and events (StatusView.tsx): a state replaces the held one
    // whole; a payload that cannot become a state is dropped; the asking events call GetState.
    let state: ServiceState | null = null;
    let asks = 0;
    const take = (value: unknown) => {
      try {
        state = buildServiceState(value);
      } catch {
        // the bridge drops it
      }
    };
    for (const step of c.steps) {
      if ("answer" in step) {
        take(step.answer);
      } else {
        const effect = statusEffect(step.event);
        if (effect === "replace") take(step.payload);
        if (effect === "ask") asks++;
      }
    }
    const screen = statusScreen(state);
    expectFields(
      {
        badge: screen.badge.text,
        claimed_by: screen.claimedBy,
        claim_code: screen.claimCode,
        system_lines: screen.systemLines,
      },
      c.expected,
    );
    expect(asks).toBe(c.asks ?? 0);
  });
});

// Entries seq from..to, with `level` if given: what a "logs" step and a ranged answer stand for.
function range(spec: Range): Json[] {
  const entries: Json[] = [];
  for (let seq = spec.from; seq <= spec.to; seq++) {
    entries.push({ seq, level: spec.level ?? "INFO", message: `message ${seq}` });
  }
  return entries;
}

describe("logs list", () => {
  it.each(named(cases.logs, (c) => c.name))("%s", (_, c) => {
    let list: readonly Entry[] = [];
    let filter = "";
    const arrive = (payload: unknown) => {
      try {
        list = nextList(list, { kind: "arrival", entry: buildEntry(payload) });
      } catch {
        // the bridge drops it
      }
    };
    for (const step of c.steps) {
      if ("log" in step) arrive(step.log);
      if ("logs" in step) range(step.logs).forEach(arrive);
      if ("answer" in step) {
        const given = step.answer;
        const answer =
          given !== null && typeof given === "object" && "from" in given
            ? range(given as unknown as Range)
            : given;
        try {
          list = nextList(list, { kind: "answer", entries: buildEntries(answer) });
        } catch {
          // the bridge drops it
        }
      }
      if ("clear" in step) list = nextList(list, { kind: "clear" });
      if ("filter" in step) filter = step.filter;
    }
    const shown = shownEntries(list, filter);
    const seqs = shown.map((e) => e.seq);
    const e = c.expected;
    if (e.seqs) expect(seqs).toEqual(e.seqs);
    if (e.count !== undefined) expect(seqs.length).toBe(e.count);
    if (e.head) expect(seqs.slice(0, e.head.length)).toEqual(e.head);
    if (e.tail) expect(seqs.slice(-e.tail.length)).toEqual(e.tail);
    if (e.messages) expect(shown.map((x) => x.message)).toEqual(e.messages);
    if (e.counter !== undefined) expect(counterText(shown.length, list.length)).toBe(e.counter);
    if (e.empty !== undefined) expect(emptyText(shown.length, filter)).toBe(e.empty);
  });
});

describe("log lines", () => {
  it.each(named(cases.levels, (c) => c.level))("level %j", (_, c) => {
    expect(sheet.colourOf(`.${levelClass(c.level)}`, "color")).toBe(c.colour);
  });

  it.each(named(cases.times, (c) => String(c.time)))("time %s", (_, c) => {
    // The cases name the zone they hold for; vitest.config.ts sets it.
    const at = Number.isNaN(new Date(c.time).getTime()) ? 0 : c.time;
    expect(-new Date(at).getTimezoneOffset()).toBe(c.utc_offset_minutes);
    expect(localTimeText(c.time)).toBe(c.text);
  });

  it("fixed texts and colours", () => {
    const fixed = cases.fixed;
    const page = read("../../src/ui/LogsView.tsx");
    expect(page).toContain(`placeholder="${fixed.filter_placeholder.text}"`);
    expect(sheet.colourOf(".logs-filter::placeholder", "color")).toBe(
      fixed.filter_placeholder.colour,
    );
    expect(sheet.colourOf(".log-time", "color")).toBe(fixed.line_time);
    expect(sheet.colourOf(".log-message", "color")).toBe(fixed.line_message);
    expect(sheet.colourOf(".log-attrs", "color")).toBe(fixed.line_attrs);
    expect(sheet.colourOf(".logs-list", "background")).toBe(fixed.logs_list);
  });
});

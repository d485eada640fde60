// The built page in headless Chromium against the scripted native side: a static server over
// the built files on loopback, one browser per test file, and helpers that play the native
// side and wait for what shows on screen (with a deadline, never a sleep).
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const frontendDir = resolve(here, "../..");
export const distDir = resolve(process.env.VALDRY_PAGE_DIST ?? join(frontendDir, "dist"));
export const artifactsDir = resolve(
  process.env.VALDRY_PAGE_ARTIFACTS ?? join(frontendDir, "test-artifacts"),
);
const scriptedNative = join(frontendDir, "test/scripted_native.js");

// Chromium as this machine runs it: no sandbox (root), no GPU, and no background traffic to
// hosts that the closed network refuses.
const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const mimeTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

// The built files, and under /native-script/<n> the native side's script of the n-th load.
function serveDist(scripts: Map<string, string>): Promise<Server> {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://page").pathname;
    const script = path.startsWith("/native-script/") && scripts.get(path);
    if (script) {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(script);
      return;
    }
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    try {
      if (!file.startsWith(distDir) || !statSync(file).isFile()) throw new Error("no file");
      response.writeHead(200, {
        "content-type": mimeTypes[extname(file)] ?? "application/octet-stream",
      });
      response.end(readFileSync(file));
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

export interface NativeScript {
  answers?: Record<string, unknown>;
  failures?: Record<string, string>;
  held?: string[];
}

export interface OpenOptions {
  // Without a native side the page runs as it would outside the shell.
  native?: NativeScript | false;
  width?: number;
  height?: number;
}

// One browser and one page per test file; every `open` loads the page afresh in it (a new
// document, so a new page and a new native side, without the cost of a new renderer).
export class Harness {
  errors: string[] = [];
  dialogs: string[] = [];
  private loads = 0;

  private constructor(
    private readonly server: Server,
    private readonly scripts: Map<string, string>,
    private readonly browser: Browser,
    readonly page: Page,
  ) {
    page.on("console", (message) => {
      if (message.type() === "error") this.errors.push(message.text());
    });
    page.on("pageerror", (error) => this.errors.push(String(error)));
    page.on("dialog", (dialog) => {
      this.dialogs.push(dialog.message());
      void dialog.dismiss();
    });
  }

  static async start(): Promise<Harness> {
    statSync(join(distDir, "index.html")); // the page must be built first
    mkdirSync(artifactsDir, { recursive: true });
    const scripts = new Map<string, string>();
    const server = await serveDist(scripts);
    const browser = await chromium.launch({
      executablePath: process.env.VALDRY_CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      args: chromiumArgs,
    });
    const context = await browser.newContext({ timezoneId: "Asia/Kolkata" });
    const page = await context.newPage();
    await page.addInitScript({ path: scriptedNative });
    return new Harness(server, scripts, browser, page);
  }

  get origin(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  // Loads the page at `/` followed by `hash`, with a fresh native side playing `native`.
  // `errors` collects the console's errors and uncaught exceptions from then on, `dialogs`
  // every dialog a script opened.
  async open(hash: string, options: OpenOptions = {}) {
    const { page } = this;
    await page.setViewportSize({ width: options.width ?? 420, height: options.height ?? 480 });
    this.errors = [];
    this.dialogs = [];
    // A new query each time: an address differing only in its hash would not load again.
    const load = ++this.loads;
    let query = `load=${load}&native=off`;
    if (options.native !== false) {
      this.scripts.clear();
      this.scripts.set(`/native-script/${load}`, JSON.stringify(options.native ?? {}));
      query = `load=${load}&native-from=/native-script/${load}`;
    }
    await page.goto(`${this.origin}/?${query}${hash}`);
    return { page, errors: this.errors, dialogs: this.dialogs };
  }

  async stop() {
    await this.browser.close();
    await new Promise((done) => this.server.close(done));
  }
}

// Plays the native side inside the page.
export function emit(page: Page, event: string, payload: unknown) {
  return page.evaluate(([e, p]) => (window as any).__native.emit(e, p), [event, payload] as const);
}

export function release(page: Page, method: string, value: unknown) {
  return page.evaluate(([m, v]) => (window as any).__native.release(m, v), [method, value] as const);
}

export function nativeCalls(page: Page): Promise<string[]> {
  return page.evaluate(() => [...(window as any).__native.calls]);
}

// Waits until the text of the first element matching `selector` is `text`.
export async function waitForText(page: Page, selector: string, text: string) {
  try {
    await page.waitForFunction(
      ([s, t]) => document.querySelector(s)?.textContent === t,
      [selector, text] as const,
      { timeout: 10000 },
    );
  } catch {
    const actual = await page.evaluate((s) => document.querySelector(s)?.textContent, selector);
    throw new Error(`${selector}: expected ${JSON.stringify(text)}, shows ${JSON.stringify(actual)}`);
  }
}

export async function waitFor(page: Page, predicate: string) {
  await page.waitForFunction(predicate, undefined, { timeout: 10000 });
}

export async function screenshot(page: Page, name: string) {
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

// Waits until a condition on the test's side holds (console errors arrive asynchronously).
export async function waitUntil(condition: () => boolean, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error("condition not met before the deadline");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The built page in headless Chromium against the scripted native side (test/browser).
// The files run one after another: each starts its own browser, and the machine is small.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["test/browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
    env: { TZ: "Asia/Kolkata" },
  },
});

// Unit tests of the page's logic, in Node; a fixed time zone away from UTC so that local
// times are told apart from UTC ones.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["test/unit/**/*.test.ts"],
    environment: "node",
    env: { TZ: "Asia/Kolkata" },
  },
});

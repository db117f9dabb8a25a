import { defineConfig } from "vitest/config";

// The page tests: the built page in Debian's Chromium. One browser per file, files in turn,
// since eight helpers share this machine.
export default defineConfig({
  test: {
    include: ["test/page/**/*.test.ts"],
    environment: "node",
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false,
  },
});

import { defineConfig } from "vitest/config";

// The pure modules' tables; the page tests have their own configuration.
export default defineConfig({
  test: { include: ["test/unit/**/*.test.ts"], environment: "node" },
});

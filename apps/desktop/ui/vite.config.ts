import { defineConfig } from "vite";

// The build goes to apps/desktop/dist, which the program embeds.
export default defineConfig({
  base: "./",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    modulePreload: false,
    target: "es2022",
  },
});

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vite";

const require = createRequire(import.meta.url);

// The emoji picker's data, served at /emojibase/<lang>/ as Emojibase publishes it.
function emojibase(): Plugin {
  return {
    name: "lumora-emojibase",
    generateBundle() {
      for (const lang of ["en", "es", "fr"]) {
        for (const file of ["data.json", "messages.json"]) {
          this.emitFile({
            type: "asset",
            fileName: `emojibase/${lang}/${file}`,
            source: readFileSync(require.resolve(`emojibase-data/${lang}/${file}`)),
          });
        }
      }
    },
  };
}

// The build goes to apps/desktop/dist, which the program embeds.
export default defineConfig({
  base: "./",
  plugins: [emojibase()],
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    modulePreload: false,
    target: "es2022",
    // Fonts and pictures stay files: the page's policy loads fonts from its own origin only.
    assetsInlineLimit: 0,
  },
});

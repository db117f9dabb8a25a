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

// The Latin face is asked for while the page is parsed, not once the first render has laid
// out text: the window appears at the page's load, which waits for the fonts in use.
function preloadFont(): Plugin {
  return {
    name: "lumora-preload-font",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((f) => /nunito-latin-wght-normal-[^/]*\.woff2$/.test(f));
        if (!font) throw new Error("the Latin Nunito face is missing from the build");
        return [
          {
            tag: "link",
            attrs: { rel: "preload", as: "font", type: "font/woff2", crossorigin: true, href: `./${font}` },
            injectTo: "head",
          },
        ];
      },
    },
  };
}

// The build goes to apps/desktop/dist, which the program embeds.
export default defineConfig({
  base: "./",
  plugins: [emojibase(), preloadFont()],
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    modulePreload: false,
    target: "es2022",
    // Fonts and pictures stay files: the page's policy loads fonts from its own origin only.
    assetsInlineLimit: 0,
  },
});

// Builds the application into dist/admin (the tree the executable serves at
// /admin/, /drive/ and /files/edit) and copies the embeddable component into
// dist/web. Asset addresses inside scripts and styles are relative, so the
// same files work under any base path; only index.html names /admin/, which
// the server rewrites for its base path.
import { readFileSync } from "node:fs";
import vue from "@vitejs/plugin-vue";
import { defineConfig } from "vite";
import { precompressed } from "./plugins/compress.js";
import { shellFiles } from "./plugins/shell.js";

// The English texts once more, as the catalogue of translatable keys the
// server measures language packs against; emitted into the build so it gets
// its compressed copies like every other file.
const catalogue = () => ({
  name: "tavmo-catalogue",
  apply: "build",
  generateBundle() {
    this.emitFile({ type: "asset", fileName: "i18n/tavmo-catalogue-en.json", source: readFileSync("public/i18n/en.json") });
  },
});

export default defineConfig({
  base: "/admin/",
  plugins: [vue(), shellFiles(), catalogue(), precompressed()],
  build: {
    outDir: "dist/admin",
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1200,
    reportCompressedSize: false,
  },
  experimental: {
    renderBuiltUrl(filename, { hostType }) {
      return hostType === "html" ? "/admin/" + filename : { relative: true };
    },
  },
});

// Builds the application into dist/admin (the tree the executable serves at
// /admin/, /drive/ and /files/edit) and copies the embeddable component into
// dist/web. Asset addresses inside scripts and styles are relative, so the
// same files work under any base path; only index.html names /admin/, which
// the server rewrites for its base path.
import vue from "@vitejs/plugin-vue";
import { defineConfig } from "vite";
import { precompressed } from "./plugins/compress.js";
import { shellFiles } from "./plugins/shell.js";

export default defineConfig({
  base: "/admin/",
  plugins: [vue(), shellFiles(), precompressed()],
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

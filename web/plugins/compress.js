// Vite plugin that leaves a Brotli (.br, quality 11) and a gzip (.gz,
// level 9) copy beside every text file of the built tree of 1 KiB or more.
// The server picks one by the request's Accept-Encoding; it never
// compresses anything itself.
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const TEXT = /\.(js|mjs|css|svg|json|html|webmanifest|txt|map)$/i;
export const MIN_SIZE = 1024;

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

// Writes the copies below root; returns how many files got them.
export function compressTree(root) {
  let count = 0;
  for (const path of [...files(root)]) {
    if (!TEXT.test(path)) continue;
    const bytes = readFileSync(path);
    if (bytes.length < MIN_SIZE) continue;
    const br = brotliCompressSync(bytes, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: 11,
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      },
    });
    // mtime 0 in the header keeps the build reproducible.
    const gz = gzipSync(bytes, { level: 9 });
    gz.writeUInt32LE(0, 4);
    writeFileSync(path + ".br", br);
    writeFileSync(path + ".gz", gz);
    count++;
  }
  return count;
}

// Runs after every other plugin has finished the tree (shell files, the
// embeddable component beside it).
export function precompressed() {
  let outDir = "";
  return {
    name: "tavmo-precompressed",
    apply: "build",
    configResolved(cfg) {
      outDir = cfg.build.outDir;
    },
    closeBundle: {
      order: "post",
      sequential: true,
      handler() {
        const n = compressTree(dirname(outDir));
        console.log(`tavmo: ${n} files compressed`);
      },
    },
  };
}

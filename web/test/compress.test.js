import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliDecompressSync, gunzipSync } from "node:zlib";
import { compressTree, MIN_SIZE } from "../plugins/compress.js";

test("text files of 1 KiB or more get .br and .gz copies that decode to the same bytes", () => {
  const root = mkdtempSync(join(tmpdir(), "compress-"));
  try {
    mkdirSync(join(root, "admin", "assets"), { recursive: true });
    const big = "export const a = " + JSON.stringify("x".repeat(4000)) + ";\n";
    const files = {
      "admin/assets/app-1.js": big,
      "admin/assets/tiny-2.js": "x".repeat(MIN_SIZE - 1),
      "admin/assets/edge-3.css": "a".repeat(MIN_SIZE),
      "admin/index.html": "<p>" + "hello ".repeat(400) + "</p>",
      "admin/icon.png": "\x89PNG" + "z".repeat(5000),
    };
    for (const [name, body] of Object.entries(files)) writeFileSync(join(root, name), body);
    assert.equal(compressTree(root), 3);
    for (const name of ["admin/assets/app-1.js", "admin/assets/edge-3.css", "admin/index.html"]) {
      const want = readFileSync(join(root, name));
      assert.deepEqual(brotliDecompressSync(readFileSync(join(root, name + ".br"))), want, name);
      const gz = readFileSync(join(root, name + ".gz"));
      assert.deepEqual(gunzipSync(gz), want, name);
      assert.equal(gz.readUInt32LE(4), 0, "gzip header time is zeroed");
      assert.ok(gz.length < want.length);
    }
    for (const name of ["admin/assets/tiny-2.js", "admin/icon.png"]) {
      assert.equal(existsSync(join(root, name + ".br")), false, name);
      assert.equal(existsSync(join(root, name + ".gz")), false, name);
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

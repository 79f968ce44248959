// Editing together in Chromium: a test editor page (tests/tools/
// coedit_editor.html) on the co-editing routes and socket with a fake app
// side (tests/tools/coedit_router.cpp) joins one file in two pages; it
// seals every change with AES-GCM under the session key. What ann types
// reaches bob's page within a second; bob, who may only read, sees the
// text and cannot type.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, eventually, sharedChromium, watch } from "./harness.js";

const ROUTER = process.env.TAVMO_COEDIT_ROUTER;
const PAGE = fileURLToPath(new URL("../tools/coedit_editor.html", import.meta.url));
const shared = sharedChromium();

// The router on a port of its own; it ends when its standard input closes.
async function startRouter(dir) {
  const proc = spawn(ROUTER, [dir, PAGE], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((ok, fail) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /port (\d+)/.exec(out);
      if (m) ok(Number(m[1]));
    });
    proc.on("exit", (code) => fail(new Error(`the router ended with ${code}`)));
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => proc.stdin.end() };
}

test("two pages edit one file together; the reader follows and cannot type", async (t) => {
  const chrome = shared.chrome;
  if (chrome.skip) return t.skip(chrome.skip);
  assert.ok(ROUTER, "TAVMO_COEDIT_ROUTER names the co-editing router");
  const dir = mkdtempSync(join(TMP, "coedit-browser-"));
  const router = await startRouter(dir);
  const ctx = await chrome.browser.newContext({ viewport: { width: 800, height: 500 } });
  try {
    const ann = await ctx.newPage();
    const annSeen = watch(ann, router.base);
    await ann.goto(`${router.base}/editor?as=ann`);
    await eventually(() => ann.evaluate(() => window.coeditReady === true), "ann's page joining");
    assert.equal(await ann.textContent("#state"), "ann edits the document");
    assert.equal(await ann.inputValue("#text"), "Hello");

    const bob = await ctx.newPage();
    const bobSeen = watch(bob, router.base);
    await bob.goto(`${router.base}/editor?as=bob`);
    await eventually(() => bob.evaluate(() => window.coeditReady === true), "bob's page joining");
    assert.equal(await bob.textContent("#state"), "bob follows the document");
    assert.equal(await bob.inputValue("#text"), "Hello");
    assert.equal(await bob.getAttribute("#text", "readonly"), "");

    await ann.fill("#text", "Hello from ann");
    const typed = Date.now();
    await eventually(async () => (await bob.inputValue("#text")) === "Hello from ann", "ann's change in bob's page", 1000);
    assert.ok(Date.now() - typed <= 1000);

    // Bob's keys change nothing: his text area takes no input.
    await bob.focus("#text");
    await bob.keyboard.type("bob was here");
    assert.equal(await bob.inputValue("#text"), "Hello from ann");

    await ann.screenshot({ path: join(ARTEFACTS, "coedit-editor.png") });
    await bob.screenshot({ path: join(ARTEFACTS, "coedit-reader.png") });
    for (const seen of [annSeen, bobSeen]) {
      assert.deepEqual(seen.errors, []);
      assert.deepEqual(seen.console, []);
      assert.deepEqual(seen.foreign, []);
    }
  } finally {
    await ctx.close();
    router.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

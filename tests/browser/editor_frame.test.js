// The editor frame page in Chromium, framed by a page of another origin
// and served with its own policy, with the test document server's stub
// editor: the frame says hello, takes one open message with one port from
// its parent only, starts the editor with a configuration this server
// signed and reports it ready; a copy whose inline script differs by one
// character is blocked by the policy and says nothing.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, eventually, fakeDocserverIn, serve, sharedChromium } from "./harness.js";

const SCRIPT = fileURLToPath(new URL("../../scripts/docserver-fake-private.sh", import.meta.url));
const SECRET = "browser-Frame-Docserver-Secret";
const SESSION = "Sess_ion-0123456789abcdefABCDEF";  // 32 characters
const shared = sharedChromium();

// The framing page: it frames a page and keeps every window message and
// every message that reaches one of its ports in window.seen.
const HOST_PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Files</title>
<style>body{margin:0;font:14px sans-serif}iframe{border:0;width:100%;height:420px;display:block}</style></head>
<body><p>The document, framed:</p>
<script>
window.seen = [];
window.addEventListener("message", (e) => window.seen.push({ via: "window", data: e.data }));
window.frameAt = (src) => new Promise((ok) => {
  const f = document.createElement("iframe");
  f.src = src;
  f.onload = () => ok();
  document.body.appendChild(f);
  window.theFrame = f;
});
// Posts an open message to the frame with the given ports; what comes
// back on the first one is kept under label.
window.openFrame = (label, session, config, portCount) => {
  const channels = [];
  for (let i = 0; i < portCount; i++) channels.push(new MessageChannel());
  if (channels[0]) channels[0].port1.onmessage = (e) => window.seen.push({ via: label, data: e.data });
  window.theFrame.contentWindow.postMessage({ proto: "tavmo-oo", v: 1, type: "open", session, config }, "*",
                                            channels.map((c) => c.port2));
};
</script></body></html>`;

// A sibling frame on the framing page's origin that posts its own open
// message to the editor frame: the frame must not take it.
const OTHER_PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>other</title></head><body>
<script>
const c = new MessageChannel();
c.port1.onmessage = (e) => parent.seen.push({ via: "other", data: e.data });
parent.theFrame.contentWindow.postMessage({ proto: "tavmo-oo", v: 1, type: "open", session: location.hash.slice(1),
                                            config: parent.signedConfig }, "*", [c.port2]);
parent.seen.push({ via: "other-sent" });
</script></body></html>`;

const since = (page, from) => page.evaluate((n) => window.seen.slice(n), from);
const settle = () => new Promise((r) => setTimeout(r, 1500));

test("the editor frame takes one open from its parent, starts the editor and keeps its policy", async (t) => {
  const chrome = shared.chrome;
  if (chrome.skip) return t.skip(chrome.skip);
  const tool = process.env.TAVMO_FRAME_TOOL;
  assert.ok(tool, "TAVMO_FRAME_TOOL names the frame page tool (set by ctest)");
  const dir = mkdtempSync(join(TMP, "editor-frame-"));
  execFileSync(SCRIPT, ["start", dir], { env: { ...process.env, JWT: "on", JWT_SECRET: SECRET }, stdio: "ignore" });
  const fetches = [];
  let frameParts = null;
  let missingParts = null;
  // This server's side: the frame page with its policy, and the signed
  // fetch link the document server downloads the file through.
  const ours = await serve((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/api/files/onlyoffice/fetch") {
      fetches.push(url.searchParams.get("n"));
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end("words in the framed editor");
    }
    if (url.pathname === "/tavmo-frame/missing") {
      // The page for a document server that has no editor script.
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Security-Policy": missingParts.policy });
      return res.end(missingParts.page);
    }
    if (url.pathname === "/tavmo-frame/editor" || url.pathname === "/tavmo-frame/altered") {
      let page = frameParts.page;
      // One character of the inline script changed, the policy kept.
      if (url.pathname.endsWith("altered")) page = page.replace('var PROTO = "tavmo-oo"', 'var PROTO = "tavmo-OO"');
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Security-Policy": frameParts.policy });
      return res.end(page);
    }
    res.writeHead(url.pathname === "/favicon.ico" ? 204 : 404).end();
  });
  // The framing page's origin.
  const host = await serve((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const body = path === "/" ? HOST_PAGE : path === "/other" ? OTHER_PAGE : null;
    if (body === null) return res.writeHead(path === "/favicon.ico" ? 204 : 404).end();
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body);
  });
  // Another loopback address is another origin for the browser.
  const hostBase = host.base.replace("127.0.0.1", "localhost");
  const ctx = await chrome.browser.newContext({ viewport: { width: 900, height: 520 } });
  const page = await ctx.newPage();
  const errors = [];
  const consoleErrors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(`${m.text()} ${m.location()?.url || ""}`));
  try {
    const docserver = fakeDocserverIn(dir);
    if (docserver.skip) return t.skip(docserver.skip);
    const fake = docserver.base;
    const out = JSON.parse(execFileSync(tool, [fake, SECRET, ours.base, "Notes.txt"], { encoding: "utf8" }));
    frameParts = { page: out.page, policy: out.policy };
    assert.equal(out.policy.split("; ").length, 15);
    missingParts = JSON.parse(execFileSync(tool, [`${ours.base}/nothing`, SECRET, ours.base, "Notes.txt"],
                                           { encoding: "utf8" }));

    await page.goto(`${hostBase}/`);
    await page.evaluate((config) => (window.signedConfig = config), out.config);
    await page.evaluate((src) => window.frameAt(src), `${ours.base}/tavmo-frame/editor#${SESSION}`);
    await eventually(async () => (await since(page, 0)).some((m) => m.data?.type === "hello"), "the frame's hello");
    const hello = (await since(page, 0)).find((m) => m.data?.type === "hello");
    assert.deepEqual(hello.data, { proto: "tavmo-oo", v: 1, type: "hello", session: SESSION });

    // Opens that do not fit are ignored without an answer: from another
    // window, for another session, with a list as configuration, without
    // a port or with two.
    await page.evaluate((src) => {
      const f = document.createElement("iframe");
      f.src = src;
      f.style.display = "none";
      document.body.appendChild(f);
    }, `${hostBase}/other#${SESSION}`);
    await eventually(async () => (await since(page, 0)).some((m) => m.via === "other-sent"), "the sibling's open");
    await page.evaluate(([s, config]) => {
      window.openFrame("wrong-session", s.replace("S", "T"), config, 1);
      window.openFrame("array-config", s, [config], 1);
      window.openFrame("no-port", s, config, 0);
      window.openFrame("two-ports", s, config, 2);
    }, [SESSION, out.config]);
    await settle();
    const ignored = (await since(page, 0)).filter((m) => !["window", "other-sent"].includes(m.via));
    assert.deepEqual(ignored, [], "an open that does not fit was answered");
    assert.deepEqual(fetches, [], "the document was fetched before a fitting open");

    // The open that fits: started, then ready once the stub editor has
    // fetched the file through the signed link.
    const mark = (await since(page, 0)).length;
    await page.evaluate(([s, config]) => window.openFrame("port", s, config, 1), [SESSION, out.config]);
    await eventually(async () => (await since(page, mark)).some((m) => m.data?.type === "ready"), "ready");
    const answers = (await since(page, mark)).filter((m) => m.via === "port").map((m) => m.data);
    assert.deepEqual(answers.slice(0, 2), [{ proto: "tavmo-oo", v: 1, type: "started" },
                                           { proto: "tavmo-oo", v: 1, type: "ready" }]);
    assert.deepEqual(fetches, ["5"]);
    const frame = page.frames().find((f) => f.url().startsWith(`${ours.base}/tavmo-frame/editor`));
    assert.ok(frame, "the frame is on the page");
    assert.equal(await frame.textContent(".fake-title"), "Notes.txt");
    assert.equal(await frame.inputValue(".fake-text"), "words in the framed editor");
    assert.equal(await frame.title(), "Document editor");

    // An edit is told over the port.
    await frame.fill(".fake-text", "edited in the frame");
    await eventually(async () => (await since(page, mark)).some((m) => m.data?.type === "state"), "the edited mark");
    const state = (await since(page, mark)).find((m) => m.data?.type === "state");
    assert.deepEqual(state.data, { proto: "tavmo-oo", v: 1, type: "state", dirty: true });
    await page.screenshot({ path: join(ARTEFACTS, "editor-frame.png") });

    // A second open gets nothing.
    const before = (await since(page, 0)).length;
    await page.evaluate(([s, config]) => window.openFrame("second", s, config, 1), [SESSION, out.config]);
    await settle();
    assert.deepEqual((await since(page, before)).filter((m) => m.via === "second"), []);
    assert.deepEqual(fetches, ["5"]);
    assert.deepEqual(consoleErrors, []);

    // A session of 15 characters: the frame says nothing.
    const beforeShort = (await since(page, 0)).length;
    await page.evaluate((src) => window.frameAt(src), `${ours.base}/tavmo-frame/editor#Fifteen-chars15`);
    await settle();
    assert.deepEqual((await since(page, beforeShort)).filter((m) => m.data?.type === "hello"), []);

    // An editor script that does not load is told as failed.
    const missingSession = "Missing-script-0123456789abcdefg";
    const beforeMissing = (await since(page, 0)).length;
    await page.evaluate((src) => window.frameAt(src), `${ours.base}/tavmo-frame/missing#${missingSession}`);
    await eventually(async () => (await since(page, beforeMissing)).some((m) => m.data?.session === missingSession),
                     "the hello of the frame without a script");
    await page.evaluate(([s, config]) => window.openFrame("missing", s, config, 1), [missingSession, out.config]);
    await eventually(async () => (await since(page, beforeMissing)).some((m) => m.via === "missing"), "the failure");
    assert.deepEqual((await since(page, beforeMissing)).filter((m) => m.via === "missing").map((m) => m.data),
                     [{ proto: "tavmo-oo", v: 1, type: "failed", reason: "script" }]);
    // The browser's own lines for the missing script are the only errors.
    await eventually(async () => consoleErrors.length > 0, "the browser's line for the missing script");
    await settle();
    const missingScript = `404 (Not Found) ${ours.base}/nothing/web-apps/apps/api/documents/api.js`;
    assert.ok(consoleErrors.every((e) => e.endsWith(missingScript)), consoleErrors.join("\n"));

    // One character of the inline script changed: the policy blocks it,
    // the console says so, and no hello comes.
    const beforeAltered = (await since(page, 0)).length;
    const other = "Another-session-0123456789abcdef";
    await page.evaluate((src) => window.frameAt(src), `${ours.base}/tavmo-frame/altered#${other}`);
    await eventually(async () => consoleErrors.some((e) => /Content Security Policy/.test(e)), "the policy violation");
    await settle();
    assert.deepEqual((await since(page, beforeAltered)).filter((m) => m.data?.type === "hello"), []);
    // Only the violation and the missing script, nothing else.
    assert.ok(consoleErrors.every((e) => e.endsWith(missingScript) ||
                                         /inline script.*Content Security Policy directive .script-src/.test(e)),
              consoleErrors.join("\n"));
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
    await ours.close();
    await host.close();
    execFileSync(SCRIPT, ["stop", dir]);
    rmSync(dir, { recursive: true, force: true });
  }
});

// The test document server's stub editor (tests/docserver_fake.py) in
// Chromium, as the editor frame will load it: it shows the document's
// title, mode and text, raises its four events, and its Save posts a
// signed callback. A small server here stands in for this server's fetch
// and callback endpoints.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, eventually, fakeDocserverIn, sharedChromium } from "./harness.js";

const SCRIPT = fileURLToPath(new URL("../../scripts/docserver-fake-private.sh", import.meta.url));
const SECRET = "browser-Fake-Docserver-Secret";
const shared = sharedChromium();

const b64url = (s) => Buffer.from(s).toString("base64url");
function sign(claims, secret = SECRET) {
  const input = `${b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }))}.${b64url(JSON.stringify(claims))}`;
  return `${input}.${createHmac("sha256", secret).update(input).digest("base64url")}`;
}
function verify(token) {
  const [h, p, s] = String(token).split(".");
  if (createHmac("sha256", SECRET).update(`${h}.${p}`).digest("base64url") !== s) return null;
  return JSON.parse(Buffer.from(p, "base64url").toString());
}

// The page, the document and the callback, on a loopback port of its own.
async function standIn(docBytes) {
  const seen = { callbacks: [], fetches: 0 };
  const server = createServer((req, res) => {
    if (req.url === "/doc") {
      seen.fetches++;
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(docBytes);
    }
    if (req.url === "/callback" && req.method === "POST") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        const claims = verify(JSON.parse(body).token);
        if (claims) seen.callbacks.push(claims);
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(claims ? { error: 0 } : { error: 1, message: "bad token" }));
      });
      return;
    }
    if (req.url === "/page") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end('<!doctype html><html lang="en"><head><meta charset="utf-8"><title>editor</title></head>' +
        '<body><div id="ed"></div></body></html>');
    }
    // The page's icon, asked for by Chromium.
    res.writeHead(req.url === "/favicon.ico" ? 204 : 404);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  seen.base = `http://127.0.0.1:${server.address().port}`;
  seen.close = () => new Promise((r) => server.close(r));
  return seen;
}

// Opens the stub editor on the page with a configuration signed with
// secret; the events it raised land in window.raised.
async function openEditor(page, fake, here, { mode = "edit", secret = SECRET } = {}) {
  const config = {
    document: { fileType: "txt", key: "browserkey1", title: "Notes.txt", url: `${here.base}/doc` },
    documentType: "word",
    editorConfig: { callbackUrl: `${here.base}/callback`, mode, user: { id: "7" } },
  };
  config.token = sign(config, secret);
  await page.goto(`${here.base}/page`);
  await page.evaluate(async ({ fake, config }) => {
    window.raised = [];
    await new Promise((ok, fail) => {
      const s = document.createElement("script");
      s.src = `${fake}/web-apps/apps/api/documents/api.js`;
      s.onload = ok;
      s.onerror = fail;
      document.head.appendChild(s);
    });
    const note = (name) => (e) => window.raised.push({ name, data: e && e.data });
    config.events = {
      onDocumentReady: note("onDocumentReady"),
      onDocumentStateChange: note("onDocumentStateChange"),
      onError: note("onError"),
      onWarning: note("onWarning"),
    };
    new window.DocsAPI.DocEditor("ed", config);
  }, { fake, config });
}

const raised = (page) => page.evaluate(() => window.raised.map((e) => e.name));

test("the stub editor shows the document, raises its events and saves through a signed callback", async (t) => {
  const chrome = shared.chrome;
  if (chrome.skip) return t.skip(chrome.skip);
  const dir = mkdtempSync(join(TMP, "docserver-fake-"));
  const env = { ...process.env, JWT: "on", JWT_SECRET: SECRET };
  execFileSync(SCRIPT, ["start", dir], { env, stdio: ["ignore", "ignore", "pipe"] });
  const here = await standIn("original text");
  const ctx = await chrome.browser.newContext({ viewport: { width: 900, height: 600 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  try {
    const docserver = fakeDocserverIn(dir);
    if (docserver.skip) return t.skip(docserver.skip);
    const fake = docserver.base;

    await openEditor(page, fake, here);
    await eventually(async () => (await raised(page)).includes("onDocumentReady"), "the document being ready");
    assert.equal(await page.textContent(".fake-title"), "Notes.txt");
    assert.equal(await page.textContent(".fake-mode"), "edit");
    assert.equal(await page.inputValue(".fake-text"), "original text");
    assert.equal(here.fetches, 1, "the fake fetched the document itself");

    await page.fill(".fake-text", "edited in the browser");
    await eventually(async () => (await raised(page)).includes("onDocumentStateChange"), "the edited mark");
    await page.screenshot({ path: join(ARTEFACTS, "docserver-fake-editor.png") });
    await page.click(".fake-save");
    await eventually(async () => here.callbacks.length === 1, "the save callback");
    const cb = here.callbacks[0];
    assert.equal(cb.key, "browserkey1");
    assert.equal(cb.status, 6);
    assert.equal(cb.filetype, "txt");
    assert.deepEqual(cb.users, ["7"]);
    const saved = await fetch(cb.url);
    assert.equal(await saved.text(), "edited in the browser");
    const states = await page.evaluate(() => window.raised.filter((e) => e.name === "onDocumentStateChange").map((e) => e.data));
    await eventually(async () => {
      const s = await page.evaluate(() => window.raised.filter((e) => e.name === "onDocumentStateChange").map((e) => e.data));
      return s.length === 2 && s[0] === true && s[1] === false;
    }, `the edited mark cleared after the save (saw ${JSON.stringify(states)})`);

    // Read-only for viewers.
    await openEditor(page, fake, here, { mode: "view" });
    await eventually(async () => (await raised(page)).includes("onDocumentReady"), "the viewer being ready");
    assert.equal(await page.textContent(".fake-mode"), "view");
    assert.equal(await page.getAttribute(".fake-text", "readonly"), "");

    // A configuration signed with another secret: an error, nothing fetched.
    const fetched = here.fetches;
    await openEditor(page, fake, here, { secret: "not the secret" });
    await eventually(async () => (await raised(page)).includes("onError"), "the refusal of a forged configuration");
    assert.equal(here.fetches, fetched);
    assert.ok(!readFileSync(join(dir, "log"), "utf8").includes(SECRET), "the secret reached the fake's log");
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
    await here.close();
    execFileSync(SCRIPT, ["stop", dir]);
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a document that is not UTF-8 text raises a warning", async (t) => {
  const chrome = shared.chrome;
  if (chrome.skip) return t.skip(chrome.skip);
  const dir = mkdtempSync(join(TMP, "docserver-fake-"));
  execFileSync(SCRIPT, ["start", dir], { env: { ...process.env, JWT: "on", JWT_SECRET: SECRET }, stdio: "ignore" });
  const here = await standIn(Buffer.from([0xff, 0xfe, 0x41]));
  const ctx = await chrome.browser.newContext();
  const page = await ctx.newPage();
  try {
    const docserver = fakeDocserverIn(dir);
    if (docserver.skip) return t.skip(docserver.skip);
    const fake = docserver.base;
    await openEditor(page, fake, here);
    await eventually(async () => (await raised(page)).includes("onDocumentReady"), "the document being ready");
    assert.ok((await raised(page)).includes("onWarning"));
  } finally {
    await ctx.close();
    await here.close();
    execFileSync(SCRIPT, ["stop", dir]);
    rmSync(dir, { recursive: true, force: true });
  }
});

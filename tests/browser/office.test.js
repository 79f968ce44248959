// Office documents in Chromium with the test document server: a
// double-click on a .docx opens the document server's (stub) editor in the
// frame page on the app-interface origin; typing and Save put the new
// document on disk; a document server that cannot be reached is told in a
// sentence; without a document server the file is offered for download,
// in English and in Turkish. No request leaves the loopback addresses.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, BIN, TMP, call, contrastOf, eventually, fakeDocserverIn, session, sharedChromium, watch } from "./harness.js";
import { freePort, startTavmo } from "./server.js";

const SCRIPT = fileURLToPath(new URL("../../scripts/docserver-fake-private.sh", import.meta.url));
const SECRET = "browser-Office-Docserver-Secret";
const shared = sharedChromium();

// A small word-processing document, made by Python's zipfile.
function docx(text) {
  const out = join(mkdtempSync(join(TMP, "office-docx-")), "d.docx");
  execFileSync("/usr/bin/python3", ["-c", [
    "import zipfile,sys",
    "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)",
    "z.writestr('[Content_Types].xml','<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>')",
    "z.writestr('word/document.xml','<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>'+sys.argv[2]+'</w:t></w:r></w:p></w:body></w:document>')",
    "z.close()"].join("\n"), out, text]);
  return readFileSync(out);
}
// The paragraphs of a word-processing document on disk.
function docxText(path) {
  return execFileSync("/usr/bin/python3", ["-c", [
    "import zipfile,sys,re",
    "x=zipfile.ZipFile(sys.argv[1]).read('word/document.xml').decode()",
    "print('\\n'.join(''.join(re.findall(r'<w:t[^>]*>(.*?)</w:t>',p)) for p in re.findall(r'<w:p[ >].*?</w:p>',x,re.S)))"].join("\n"), path]).toString().trim();
}

const loopback = (url) => /^(https?|wss?):\/\/(127\.0\.0\.1|localhost)(:\d+)?\//.test(url) || /^(data|blob|about):/.test(url);

// A server on a port chosen first, so that its app-interface origin
// (another host name for the same loopback port) can name it.
// inPage: no frame address, so that the editor runs in the page itself.
async function officeServer(name, docserver, files, inPage = false) {
  const port = await freePort();
  const env = docserver
    ? { TAVMO_ONLYOFFICE_URL: docserver, TAVMO_ONLYOFFICE_JWT: SECRET, ...(inPage ? {} : { TAVMO_APP_UI_ORIGIN: `http://localhost:${port}` }) }
    : {};
  return startTavmo({ bin: BIN, dir: join(TMP, name), env, files, port });
}

// The test document server, signing with SECRET, started in dir: { base },
// or { skip } with dir removed when it could not start.
function startDocserver(dir) {
  execFileSync(SCRIPT, ["start", dir], { env: { ...process.env, JWT: "on", JWT_SECRET: SECRET }, stdio: "ignore" });
  const ds = fakeDocserverIn(dir);
  if (ds.skip) rmSync(dir, { recursive: true, force: true });
  return ds;
}

async function inContext(t, locale, viewport, body) {
  const chrome = shared.chrome;
  if (chrome.skip) return t.skip(chrome.skip);
  const ctx = await chrome.browser.newContext({ locale, ...(viewport ? { viewport } : {}) });
  try {
    const page = await ctx.newPage();
    const requests = [];
    page.on("request", (r) => requests.push(r.url()));
    await body(page, requests);
    assert.deepEqual(requests.filter((u) => !loopback(u)), [], "requests off the loopback addresses");
  } finally {
    await ctx.close();
  }
}

describe("office documents", () => {
  test("a .docx opens in the document server's editor and its save lands on disk", async (t) => {
    if (shared.chrome?.skip) return t.skip(shared.chrome.skip);
    const dir = mkdtempSync(join(TMP, "office-ds-"));
    const ds = startDocserver(dir);
    if (ds.skip) return t.skip(ds.skip);
    const srv = await officeServer("browser_office", ds.base, { "Docs/doc.docx": docx("first words") });
    try {
      // Without a secret key the configuration's document server is the
      // one the capabilities answer names.
      const caps = await call(srv, await session(srv), "GET", "/api/capabilities");
      assert.equal(caps.body.onlyoffice_url, ds.base, JSON.stringify(caps.body.external));
      assert.equal(caps.body.thumbs.office, true);
      await inContext(t, "en-US", null, async (page) => {
        const seen = watch(page, srv.origin);
        await openDrive(page, srv, "/drive/local/Docs");
        await page.dblclick(row("doc.docx"));
        await page.waitForSelector("[role=dialog] iframe.office-frame");
        const editor = page.frameLocator("[role=dialog] iframe.office-frame");
        await editor.locator(".fake-title").waitFor();
        assert.equal((await editor.locator(".fake-title").textContent()).trim(), "doc.docx");
        assert.equal((await editor.locator(".fake-mode").textContent()).trim(), "edit");
        await eventually(async () => (await editor.locator(".fake-text").inputValue()) === "first words", "the document's text in the editor");
        await eventually(async () => /reach the document server/.test(await page.textContent("[role=dialog] .office-state").catch(() => "")), "the editor's ready state");

        // Typing marks the document edited; Save sends it through the
        // document server's callback, and the new document is on disk
        // within 5 s.
        await editor.locator(".fake-text").fill("second words, typed in the browser");
        await eventually(async () => /^Edited\./.test((await page.textContent("[role=dialog] .office-state")).trim()), "the edited mark");
        const started = Date.now();
        await editor.locator(".fake-save").click();
        const onDisk = join(srv.files, "Docs", "doc.docx");
        await eventually(async () => {
          try {
            return docxText(onDisk) === "second words, typed in the browser";
          } catch {
            return false;
          }
        }, "the saved document on disk", 5000);
        assert.ok(Date.now() - started <= 5000);
        // The stub tells the page of its save through the frame.
        await eventually(async () => /"error":0/.test(await editor.locator(".fake-status").textContent()), "the callback's answer in the editor");
        await page.screenshot({ path: join(ARTEFACTS, "office_editor.png") });

        // The file changed behind the session: the page asks which version
        // stays, and keeping this one is recorded.
        writeFileSync(onDisk, docx("changed somewhere else"));
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.waitForSelector("[role=dialog] .office-stale");
        assert.match(await page.textContent("[role=dialog] .office-stale"), /“doc\.docx” was changed somewhere else while it was open here/);
        await page.screenshot({ path: join(ARTEFACTS, "office_stale.png") });
        await page.click("[role=dialog] button[name=office_keep_mine]");
        await page.waitForSelector("[role=dialog] .office-stale", { state: "detached" });
        assert.equal((await page.textContent("[role=dialog] .notice")).trim(), "Your version will be saved over the other one.");
        // The keys go to the editor's frame; Close ends the editor.
        await page.click("[role=dialog] button[name=office_close]");
        await page.waitForSelector("[role=dialog]", { state: "detached" });
        assert.deepEqual(seen.errors, [], "script errors");
        assert.deepEqual(seen.console, [], "console errors");
      });

      // A document server that has gone away: the editor's script cannot be
      // loaded in the frame, and the page says so in a sentence.
      execFileSync(SCRIPT, ["stop", dir], { stdio: "ignore" });
      await inContext(t, "en-US", null, async (page) => {
        const seen = watch(page, srv.origin);
        await openDrive(page, srv, "/drive/local/Docs");
        await page.dblclick(row("doc.docx"));
        await page.waitForSelector("[role=dialog] .error");
        assert.match(await page.textContent("[role=dialog] .error"), /editor could not be loaded/);
        await page.screenshot({ path: join(ARTEFACTS, "office_editor_unreachable.png") });
        assert.deepEqual(seen.errors, [], "script errors");
        assert.deepEqual(seen.console.filter((l) => !/ERR_CONNECTION_REFUSED|Failed to load resource/.test(l)), []);
      });
    } finally {
      await srv.stop();
      execFileSync(SCRIPT, ["stop", dir], { stdio: "ignore" });
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test("without a frame address the editor runs in the page, whose policy lets in the document server's script", async (t) => {
    if (shared.chrome?.skip) return t.skip(shared.chrome.skip);
    const dir = mkdtempSync(join(TMP, "office-inpage-"));
    const ds = startDocserver(dir);
    if (ds.skip) return t.skip(ds.skip);
    const srv = await officeServer("browser_office_inpage", ds.base, { "Docs/plan.docx": docx("in the page"), "Docs/sheet.xlsx": "x", "Docs/list.csv": "a,b\r\n1,2\r\n" }, true);
    try {
      // The start page allows the document server's origin for scripts,
      // and no other outside origin than before.
      const shell = await (await fetch(`${srv.origin}/drive/`)).text();
      const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(shell)[1];
      assert.match(policy, new RegExp(`script-src 'self' [^;]*${ds.base.replace(/[.]/g, "\\.")}(;| |$)`));
      await inContext(t, "en-US", null, async (page) => {
        const seen = watch(page, srv.origin);
        await openDrive(page, srv, "/drive/local/Docs");
        await page.dblclick(row("plan.docx"));
        await page.waitForSelector("[role=dialog] .office-frame .fake-title");
        assert.equal((await page.textContent("[role=dialog] .fake-title")).trim(), "plan.docx");
        await eventually(async () => (await page.inputValue("[role=dialog] .fake-text")) === "in the page", "the document's text in the editor");
        await eventually(async () => /reach the document server/.test(await page.textContent("[role=dialog] .office-state").catch(() => "")), "the editor's ready state");
        // The document server was asked for its script.
        const asked = readFileSync(join(dir, "log"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
        assert.ok(asked.some((l) => l.method === "GET" && l.path.startsWith("/web-apps/apps/api/documents/api.js")), "api.js requested");
        await page.screenshot({ path: join(ARTEFACTS, "office_editor_in_page.png") });
        await page.click("[role=dialog] button[name=office_close]");
        await page.waitForSelector("[role=dialog]", { state: "detached" });

        // Open with: the document server is a choice for .csv here, and a
        // .xlsx says it opens there.
        await page.click(row("list.csv"));
        await page.click("[role=toolbar] button[name=open_with]");
        await page.waitForSelector("[role=dialog] [role=radiogroup]");
        assert.deepEqual(await page.$$eval("[role=dialog] [role=radio]", (els) => els.map((e) => e.textContent.trim())), ["Built-in viewer", "Document server"]);
        await page.keyboard.press("Escape");
        await page.click(row("sheet.xlsx"));
        await page.click("[role=toolbar] button[name=open_with]");
        await page.waitForSelector("[role=dialog] .hint");
        assert.equal((await page.textContent("[role=dialog] .hint")).trim(), "Nothing is chosen yet: the document server’s editor opens .xlsx files.");
        await page.screenshot({ path: join(ARTEFACTS, "openwith_office.png") });
        await page.keyboard.press("Escape");
        assert.deepEqual(seen.errors, [], "script errors");
        assert.deepEqual(seen.console, [], "console errors");
      });
    } finally {
      await srv.stop();
      execFileSync(SCRIPT, ["stop", dir], { stdio: "ignore" });
      rmSync(dir, { recursive: true, force: true });
    }
  });

  for (const [locale, said, viewport] of [
    ["en-US", /No document server is configured/, null],
    ["tr-TR", /belge sunucusu yapılandırılmamış/, { width: 390, height: 844 }],
  ]) {
    test(`without a document server a .docx is offered for download (${locale})`, async (t) => {
      if (shared.chrome?.skip) return t.skip(shared.chrome.skip);
      const bytes = docx("kept");
      const srv = await officeServer(`browser_office_off_${locale}`, "", { "Docs/plan.docx": bytes });
      try {
        if (locale.startsWith("tr")) {
          assert.equal((await call(srv, await session(srv), "PATCH", "/api/auth/profile", { locale: "tr" })).status, 200);
        }
        await inContext(t, locale, viewport, async (page) => {
          const seen = watch(page, srv.origin);
          await openDrive(page, srv, "/drive/local/Docs");
          await page.click(row("plan.docx"));
          await page.keyboard.press("Enter");
          await page.waitForSelector("[role=dialog] .notice");
          assert.match(await page.textContent("[role=dialog] .notice"), said);
          const href = await page.getAttribute("[role=dialog] a[name=office_download]", "href");
          assert.ok(href);
          // The download button's label is readable on its colour.
          assert.ok((await contrastOf(page, "[role=dialog] a[name=office_download]")) >= 4.5, "download label contrast");
          const got = await page.evaluate(async (u) => {
            const r = await fetch(u, { credentials: "same-origin" });
            return { status: r.status, size: (await r.arrayBuffer()).byteLength };
          }, href);
          assert.deepEqual(got, { status: 200, size: bytes.length });
          await page.screenshot({ path: join(ARTEFACTS, `office_unconfigured_${locale}.png`) });
          await page.keyboard.press("Escape");
          await page.waitForSelector("[role=dialog]", { state: "detached" });
          assert.deepEqual(seen.errors, [], "script errors");
          // The refused configuration is the browser's own console line.
          assert.deepEqual(seen.console.filter((l) => !/status of 503 .*\/api\/files\/onlyoffice\/config/.test(l)), []);
        });
      } finally {
        await srv.stop();
      }
    });
  }
});

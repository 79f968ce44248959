// Files an administrator adds for an app's interface, and the document
// types apps offer, in Chromium; the apps installed by the app tool on the
// stopped server's data folder. The page of "speller" (allowed to read its
// own package address) fetches an added dictionary from extra/ of its own
// address and shows its first word; the page of "plainspell" (no such
// grant) makes the same fetch and the page's policy refuses it. The file
// manager's New document dialog lists the type "notes" offers with the
// app's label, in English and Turkish, and makes the file from the app's
// template. Console errors other than the policy's own report fail;
// screenshots kept.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive } from "./drive.js";
import { ARTEFACTS, eventually, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const APPTOOL = process.env.TAVMO_APPTOOL;

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>speller</title><script src="app.js"></script></head>
<body><h1>Speller</h1><p>First word: <output id="word">…</output></p></body></html>
`;

const SCRIPT = `
document.addEventListener("DOMContentLoaded", () => {
  const put = (text) => { document.getElementById("word").textContent = text; };
  fetch("extra/dictionaries/en_US/en_US.dic.txt")
    .then((r) => (r.ok ? r.text() : Promise.reject(new Error(String(r.status)))))
    .then((text) => put(text.split("\\n")[1] || "(none)"), () => put("refused"));
});
`;

const view = { id: "v", label: { en: "Speller" }, placement: "page", ui: "index.html" };
const SPELLER = {
  manifest_version: 1,
  name: "speller",
  version: "1.0.0",
  label: { en: "Speller" },
  permissions: ["files:read"],
  ui: { package_fetch: true, extras: { dictionaries: {} } },
  views: [view],
};
const PLAIN = { ...SPELLER, name: "plainspell", label: { en: "Plain speller" }, ui: {} };

const NOTES = {
  manifest_version: 1,
  name: "notes",
  version: "1.0.0",
  label: { en: "Notes" },
  permissions: ["files:read", "files:write"],
  ui: {},
  views: [{ id: "edit", label: { en: "Edit" }, placement: "viewer", ui: "index.html", applies: { kind: "file", ext: ["note"] } }],
  new_documents: [{ ext: "note", label: { en: "New note", tr: "Yeni not" }, view: "edit", template: "t.md" }],
};

const tool = (srv, args) =>
  execFileSync(APPTOOL, [args[0], join(srv.dir, "data"), ...args.slice(1)], { env: { PATH: "/usr/bin:/bin", TAVMO_TEST_TMP: srv.dir } }).toString();
const extras = (srv, verb, args) =>
  execFileSync(APPTOOL, ["extras", verb, join(srv.dir, "data"), ...args], { env: { PATH: "/usr/bin:/bin", TAVMO_TEST_TMP: srv.dir } }).toString();

// The app's bundle of files zipped and installed with the grants; its id
// and the short id of its bundle.
function installApp(srv, manifest, files, grants) {
  const ui = join(srv.dir, `${manifest.name}-ui`);
  mkdirSync(ui, { recursive: true });
  for (const [name, body] of Object.entries(files)) writeFileSync(join(ui, name), body);
  execFileSync("zip", ["-q", "-X", "-r", `../${manifest.name}.zip`, "."], { cwd: ui });
  writeFileSync(join(srv.dir, `${manifest.name}.json`), JSON.stringify(manifest));
  const args = ["install", "--manifest", join(srv.dir, `${manifest.name}.json`), "--ui", join(srv.dir, `${manifest.name}.zip`)];
  for (const g of grants) args.push("--grant", g);
  const status = JSON.parse(tool(srv, args));
  const short = createHash("sha256").update(readFileSync(join(srv.dir, `${manifest.name}.zip`))).digest("hex").slice(0, 16);
  return { id: String(status.id), short };
}

const policyOnly = (lines) => lines.filter((l) => !/Content Security Policy|Content-Security-Policy/.test(l));

async function firstWord(page) {
  await page.waitForFunction(() => document.getElementById("word").textContent !== "…");
  return (await page.textContent("#word")).trim();
}

describe("app extras and document types", () => {
  test("speller reads an added dictionary; without the grant the policy refuses it", (t) => {
    if (!APPTOOL || !existsSync(APPTOOL)) return t.skip("the app tool is not built (TAVMO_APPTOOL)");
    return onFreshServer(t, { name: "browser_appextras" }, async (page, srv, ctx, seen) => {
      await srv.halt();
      const files = { "index.html": PAGE, "app.js": SCRIPT };
      const speller = installApp(srv, SPELLER, files, ["files:read", "ui", "ui:package-fetch"]);
      const plain = installApp(srv, PLAIN, files, ["files:read", "ui"]);
      writeFileSync(join(srv.dir, "words.txt"), "2\nhello\nworld\n");
      const put = JSON.parse(extras(srv, "put", [speller.id, "dictionaries/en_US/en_US.dic.txt", join(srv.dir, "words.txt")]));
      assert.equal(put.kind, "dictionaries");
      await srv.restart();

      const answer = await page.goto(`${srv.origin}/_appui/speller/${speller.short}/index.html`);
      assert.equal(answer.status(), 200);
      assert.equal(await firstWord(page), "hello");
      await page.screenshot({ path: join(ARTEFACTS, "appextras-speller.png") });
      assert.deepEqual(seen.console, [], "console errors");

      await page.goto(`${srv.origin}/_appui/plainspell/${plain.short}/index.html`);
      assert.equal(await firstWord(page), "refused");
      await page.screenshot({ path: join(ARTEFACTS, "appextras-plain.png") });
      assert.ok(seen.console.length > 0, "the policy reported what it refused");
      assert.deepEqual(policyOnly(seen.console), [], "console errors");
    });
  });

  test("the New document dialog offers an app's type and makes it from its template", (t) => {
    if (!APPTOOL || !existsSync(APPTOOL)) return t.skip("the app tool is not built (TAVMO_APPTOOL)");
    return onFreshServer(t, { name: "browser_appnewdoc", dirs: ["Docs"] }, async (page, srv, ctx, seen) => {
      await srv.halt();
      installApp(srv, NOTES, { "index.html": "<p>notes</p>", "t.md": "# A new note\n" }, ["files:read", "files:write", "ui", "ui-new:.note", "ui-viewer:.note"]);
      await srv.restart();

      await openDrive(page, srv, "/drive/local/Docs");
      await page.click("[role=toolbar] button[name=new_doc]");
      const kinds = "[role=dialog] select[name=doc_kind] option";
      await eventually(async () => (await page.$$eval(kinds, (els) => els.map((e) => e.textContent.trim()))).includes("New note (.note)"), "the app's type in the list");
      await page.fill("[role=dialog] input[name=doc_name]", "Ideas");
      await page.selectOption("[role=dialog] select[name=doc_kind]", "app:notes:note");
      await page.screenshot({ path: join(ARTEFACTS, "appnewdoc-dialog.png") });
      await page.keyboard.press("Enter");
      await eventually(async () => (await listed(page)).includes("Ideas.note"), "the new note listed");
      assert.equal(readFileSync(join(srv.files, "Docs", "Ideas.note"), "utf8"), "# A new note\n");
      // A taken name is said in words.
      await page.click("[role=toolbar] button[name=new_doc]");
      await page.fill("[role=dialog] input[name=doc_name]", "Ideas");
      await eventually(async () => (await page.$$(kinds)).length > 6, "the app's type in the list");
      await page.selectOption("[role=dialog] select[name=doc_kind]", "app:notes:note");
      await page.keyboard.press("Enter");
      await page.waitForSelector("[role=dialog] .error");
      assert.match(await page.textContent("[role=dialog] .error"), /already in this folder/);
      await page.keyboard.press("Escape");

      // In Turkish the app's own label.
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector("[role=listbox]");
      await page.click("[role=toolbar] button[name=new_doc]");
      await eventually(async () => (await page.$$eval(kinds, (els) => els.map((e) => e.textContent.trim()))).includes("Yeni not (.note)"), "the Turkish label");
      await page.selectOption("[role=dialog] select[name=doc_kind]", "app:notes:note");
      await page.screenshot({ path: join(ARTEFACTS, "appnewdoc-dialog-tr.png") });
      // The taken name's answer (409) is the one failed request.
      assert.deepEqual(seen.console.filter((l) => !/409 \(Conflict\).*q=newfile/.test(l)), [], "console errors");
    });
  });
});

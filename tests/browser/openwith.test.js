// Open-with choices and new office documents in Chromium: the choice made
// for a .csv file is kept across a reload and read back from the server,
// a .docx offers no document server, new .docx and .odt documents appear
// in the listing as real zips, a taken name is said in words, and the
// dialogs work in Turkish on a 390-pixel screen. Without a document server
// a .csv file is offered the built-in viewer only.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, call, eventually, session, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
// A document server that is configured (nothing here opens its editor).
const DOCSERVER = { TAVMO_ONLYOFFICE_URL: "http://127.0.0.1:9", TAVMO_ONLYOFFICE_JWT: "browser-openwith-docserver-secret" };
const PHONE = { width: 390, height: 844 };
const radio = (choice) => `[role=dialog] [role=radio][name=openwith_${choice}]`;

async function openWith(page, name) {
  await page.click(row(name));
  await page.click("[role=toolbar] button[name=open_with]");
  await page.waitForSelector("[role=dialog] [role=radiogroup]");
}

async function newDoc(page, name, kind) {
  await page.click("[role=toolbar] button[name=new_doc]");
  await page.fill("[role=dialog] input[name=doc_name]", name);
  await page.selectOption("[role=dialog] select[name=doc_kind]", kind);
  await page.keyboard.press("Enter");
}

describe("open with", () => {
  test("a choice for .csv is kept, new office documents appear", (t) =>
    onFreshServer(t, { name: "browser_openwith", env: DOCSERVER, files: { "Docs/sales.csv": "a,b\n1,2\n", "Docs/plan.docx": "x" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local/Docs");
      await openWith(page, "sales.csv");
      assert.deepEqual(await page.$$eval("[role=dialog] [role=radio]", (els) => els.map((e) => e.textContent.trim())), ["Built-in viewer", "Document server"]);
      assert.equal(await page.getAttribute(radio("builtin"), "aria-checked"), "false");
      assert.match(await page.textContent("[role=dialog] .hint"), /Nothing is chosen yet/);
      await page.click(radio("builtin"));
      await page.waitForSelector(`${radio("builtin")}[aria-checked=true]`);
      assert.equal((await page.textContent("[role=dialog] .notice")).trim(), "Built-in viewer now opens .csv files.");
      await page.screenshot({ path: join(ARTEFACTS, "openwith.png") });
      await page.keyboard.press("Escape");

      // After a reload the choice comes back from the server.
      await page.reload();
      await page.waitForSelector("[role=listbox]");
      await openWith(page, "sales.csv");
      await page.waitForSelector(`${radio("builtin")}[aria-checked=true]`);
      assert.equal(await page.getAttribute(radio("onlyoffice"), "aria-checked"), "false");
      assert.match(sql(srv, "SELECT doc FROM user_prefs WHERE surface='account'"), /"openWith":\{"csv":"builtin"\}/);
      // The keyboard reaches the other choice; forgetting empties it.
      await page.focus(radio("builtin"));
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.waitForSelector(`${radio("onlyoffice")}[aria-checked=true]`);
      await page.click("[role=dialog] button[name=openwith_forget]");
      await page.waitForSelector("[role=dialog] .hint");
      assert.equal((await page.textContent("[role=dialog] .notice")).trim(), "The choice for .csv files is forgotten.");
      await page.keyboard.press("Escape");

      // The document server is no choice for a .docx; a refusal from the
      // server (a choice sent anyway) is a sentence.
      await openWith(page, "plan.docx");
      assert.equal(await page.$$eval("[role=dialog] [role=radio]", (els) => els.length), 1);
      await page.keyboard.press("Escape");
      const token = await session(srv);
      const refused = await call(srv, token, "PUT", "/api/me/open-with/docx", { handler: "onlyoffice" });
      assert.equal(refused.status, 400);
      assert.equal(refused.body.error, "bad_handler");

      // New documents: .docx and .odt appear in the listing and are zips.
      await newDoc(page, "Report", "docx");
      await eventually(async () => (await listed(page)).includes("Report.docx"), "Report.docx in the listing");
      await newDoc(page, "Minutes", "odt");
      await eventually(async () => (await listed(page)).includes("Minutes.odt"), "Minutes.odt in the listing");
      for (const f of ["Report.docx", "Minutes.odt"]) execFileSync("unzip", ["-tq", join(srv.files, "Docs", f)]);
      // The same name again is refused in words, in the dialog.
      await newDoc(page, "Report", "docx");
      await page.waitForSelector("[role=dialog] .error");
      assert.equal((await page.textContent("[role=dialog] .error")).trim(), "“Report.docx” is already in this folder. Choose another name.");
      await page.screenshot({ path: join(ARTEFACTS, "newdoc-taken.png") });
      await page.keyboard.press("Escape");
      const errors = seen.console.filter((l) => !/status of (400|409)/.test(l));
      assert.deepEqual(errors, []);
    }));

  test("without a document server a .csv file is offered the built-in viewer only", (t) =>
    onFreshServer(t, { name: "browser_openwith_none", files: { "sales.csv": "a,b\n1,2\n", "plan.docx": "x" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local");
      await openWith(page, "sales.csv");
      assert.deepEqual(await page.$$eval("[role=dialog] [role=radio]", (els) => els.map((e) => e.textContent.trim())), ["Built-in viewer"]);
      assert.match(await page.textContent("[role=dialog] .hint"), /the usual program opens these files/);
      await page.keyboard.press("Escape");
      await openWith(page, "plan.docx");
      assert.match(await page.textContent("[role=dialog] .hint"), /the usual program opens these files/);
      await page.screenshot({ path: join(ARTEFACTS, "openwith-none.png") });
      assert.deepEqual(seen.console, []);
    }));

  test("in Turkish on a phone", (t) =>
    onFreshServer(t, { name: "browser_openwith_tr", env: DOCSERVER, locale: "tr-TR", viewport: PHONE, files: { "tablo.csv": "a\n" } }, async (page, srv, ctx, seen) => {
      const token = await session(srv);
      assert.equal((await call(srv, token, "PATCH", "/api/auth/profile", { locale: "tr" })).status, 200);
      await openDrive(page, srv, "/drive/local");
      await openWith(page, "tablo.csv");
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "“tablo.csv” dosyasını şununla aç");
      await page.click(radio("onlyoffice"));
      await page.waitForSelector(`${radio("onlyoffice")}[aria-checked=true]`);
      assert.equal((await page.textContent("[role=dialog] .notice")).trim(), ".csv dosyalarını artık Belge sunucusu açıyor.");
      await page.screenshot({ path: join(ARTEFACTS, "openwith-tr.png") });
      await page.keyboard.press("Escape");
      await page.click("[role=toolbar] button[name=new_doc]");
      await page.waitForSelector("[role=dialog] select[name=doc_kind]");
      await page.screenshot({ path: join(ARTEFACTS, "newdoc-tr.png") });
      assert.deepEqual(seen.console, []);
    }));
});

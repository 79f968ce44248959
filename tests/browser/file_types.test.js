// The file types page of the system administration in Chromium: every
// kind with the handlers that open it and draw its thumbnails, one turned
// off and saved, then Reset back to the default (the catalogue keeps no
// rule); at the root and in Turkish; and, with apps turned off, the sentence and no controls.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, eventually, intoAdministration, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
// A document server address (nothing answers there): the office kinds are
// then a choice between it and the built-in viewer.
const DOCSERVER = { TAVMO_ONLYOFFICE_URL: "http://127.0.0.1:9", TAVMO_ONLYOFFICE_JWT: "browser-file-types-docserver-secret" };

async function openFileTypes(page, srv, prefix, admin, system, title) {
  await intoAdministration(page, srv, prefix, admin);
  await page.click(`.admin-nav a:has-text("${system}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/system`);
  await page.click(`.system-pages a:has-text("${title}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/system/file-types`);
  await page.waitForSelector(".file-types .kinds tbody tr");
}

describe("file types in a browser", () => {
  test("at the root: the order changed, a handler turned off, then Reset", (t) =>
    onFreshServer(t, { name: "browser_file_types", env: DOCSERVER }, async (page, srv, ctx, seen) => {
      await openFileTypes(page, srv, "", "Administration", "System", "File types");
      await page.fill(".kind-filter input", ".csv");
      const csv = page.locator('.kinds tr[data-kind="csv"]');
      await csv.waitFor();
      assert.equal(await page.locator(".kinds tbody tr").count(), 1, "the filter keeps one kind");
      const handlers = () => csv.locator("td.open li").evaluateAll((els) => els.map((e) => `${e.dataset.handler}${e.classList.contains("off") ? " off" : ""}`));
      assert.deepEqual(await handlers(), ["onlyoffice", "builtin"]);
      assert.match(await csv.locator('td.open li[data-handler="onlyoffice"]').textContent(), /Office document server/);
      assert.equal(await csv.locator("button.reset").count(), 0, "no Reset before a choice");

      // The built-in viewer first, then the document server turned off.
      await csv.locator('td.open li[data-handler="onlyoffice"] button.down').click();
      await page.waitForSelector(".file-types .notice:has-text('The choices for .csv are saved.')");
      await eventually(async () => (await handlers()).join() === "builtin,onlyoffice", "the new order");
      assert.equal(sql(srv, "SELECT capability || ' ' || ext || ' ' || handlers_json FROM file_associations"), 'open csv ["builtin","onlyoffice"]');
      await csv.locator('td.open li[data-handler="onlyoffice"] input[type=checkbox]').click();
      await eventually(async () => (await handlers()).join() === "builtin,onlyoffice off", "onlyoffice off");
      assert.equal(sql(srv, "SELECT handlers_json FROM file_associations"), '["builtin"]');
      await page.screenshot({ path: join(ARTEFACTS, "file-types-saved.png"), fullPage: true });

      await csv.locator("button.reset").click();
      await page.waitForSelector(".file-types .notice:has-text('.csv is back to the default choices.')");
      await eventually(async () => (await handlers()).join() === "onlyoffice,builtin", "the default order");
      assert.equal(await csv.locator("button.reset").count(), 0);
      assert.equal(sql(srv, "SELECT count(*) FROM file_associations"), "0");
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("in Turkish: the page and a Reset", (t) =>
    onFreshServer(t, { name: "browser_file_types_tr", env: DOCSERVER, locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await openFileTypes(page, srv, "", "Yönetim", "Sistem", "Dosya türleri");
      const csv = page.locator('.kinds tr[data-kind="csv"]');
      await csv.waitFor();
      await csv.locator('td.open li[data-handler="onlyoffice"] input[type=checkbox]').click();
      await page.waitForSelector(".file-types .notice:has-text('.csv seçimleri kaydedildi.')");
      await csv.locator("button.reset:has-text('Sıfırla')").click();
      await page.waitForSelector(".file-types .notice:has-text('.csv varsayılan seçimlere döndü.')");
      await page.screenshot({ path: join(ARTEFACTS, "file-types-tr.png"), fullPage: true });
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("with apps turned off: the sentence and no controls", (t) =>
    onFreshServer(t, { name: "browser_file_types_off", env: { TAVMO_APP_PLUGINS_DISABLED: "1" } }, async (page, srv, ctx, seen) => {
      await intoAdministration(page, srv, "", "Administration");
      await page.goto(`${srv.origin}/admin/system/file-types`);
      await page.waitForSelector(".file-types .apps-off");
      assert.equal((await page.textContent(".file-types .apps-off")).trim(),
        "Apps are turned off here: the server itself opens and draws every kind of file.");
      assert.equal(await page.locator(".file-types input, .file-types button").count(), 0, "no controls");
      await page.screenshot({ path: join(ARTEFACTS, "file-types-apps-off.png"), fullPage: true });
      assert.deepEqual(seen.console, [], "console errors");
    }));
});

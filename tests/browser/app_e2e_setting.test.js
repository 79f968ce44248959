// The switch that lets apps open files of encrypted folders, in Chromium:
// the instance settings show it in a sentence with its key, on by default;
// turned off it is stored, the capabilities say so and the page shows it
// off after a reload; in Turkish the sentence is Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const KEY = { TAVMO_SECRET_KEY: "browser app e2e setting key of 32 bytes" };
const ROW = '.setting-row[data-key="apps.e2e_plaintext"]';

async function intoInstanceSettings(page, srv, admin, section) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}/admin/settings`);
  await page.click("a.instance-link");
  await page.waitForURL(`${srv.origin}/admin/settings/instance`);
  await page.waitForSelector(ROW);
}

describe("the apps' end-to-end switch in a browser", () => {
  test("shown in a sentence, turned off and stored, the capabilities follow", (t) =>
    onFreshServer(t, { name: "browser_app_e2e_setting", env: KEY }, async (page, srv) => {
      await intoInstanceSettings(page, srv, "Administration", "Settings");
      const row = page.locator(ROW);
      const sentence = "Let apps open files of encrypted folders in the browser that unlocked them";
      assert.equal((await row.locator(".key").textContent()).trim(), `${sentence} apps.e2e_plaintext`);
      const box = row.locator("input[type=checkbox]");
      assert.equal(await box.isChecked(), true, "on by default");
      assert.equal(await row.locator(".note").count(), 0, "no restart needed");
      await box.uncheck();
      await row.locator("button[type=submit]").click();
      await page.waitForSelector(`.instance-settings .notice:has-text("${sentence} saved.")`);
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'apps.e2e_plaintext'"), "false");
      const caps = await call(srv, await session(srv), "GET", "/api/capabilities");
      assert.equal(caps.status, 200);
      assert.equal(caps.body.apps_e2e_plaintext, false);
      await page.screenshot({ path: join(ARTEFACTS, "app-e2e-setting-off.png"), fullPage: true });
      await page.reload();
      await page.waitForSelector(ROW);
      assert.equal(await page.locator(`${ROW} input[type=checkbox]`).isChecked(), false);
      // The keyboard reaches it: space turns it back on, Enter saves.
      await page.focus(`${ROW} input[type=checkbox]`);
      await page.keyboard.press("Space");
      await page.focus(`${ROW} button[type=submit]`);
      await page.keyboard.press("Enter");
      await page.waitForSelector(`.instance-settings .notice:has-text("${sentence} saved.")`);
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'apps.e2e_plaintext'"), "true");
    }));

  test("in Turkish", (t) =>
    onFreshServer(t, { name: "browser_app_e2e_setting_tr", locale: "tr-TR", env: KEY }, async (page, srv) => {
      await speak(srv, "tr");
      await intoInstanceSettings(page, srv, "Yönetim", "Ayarlar");
      const label = (await page.locator(`${ROW} .key`).textContent()).trim();
      assert.equal(label, "Uygulamaların şifreli klasörlerdeki dosyaları kilidini açan tarayıcıda açmasına izin ver apps.e2e_plaintext");
      await page.screenshot({ path: join(ARTEFACTS, "app-e2e-setting-tr.png"), fullPage: true });
    }));
});

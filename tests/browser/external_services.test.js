// The external services page of the system administration in Chromium:
// the document server and the diagram editor seeded from the environment
// (nothing answers at their loopback addresses), an address that is no web
// address and a moved address without its secret refused under the field
// they name, Test from this server with the state it found, and a new
// secret saved with the environment's note; in Turkish; and a customer
// tenant's administrator, who has no System entry at all.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, asTenantAdmin, intoAdministration, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const ENV = {
  TAVMO_SECRET_KEY: "browser external services key of 32 bytes",
  TAVMO_ONLYOFFICE_URL: "http://127.0.0.1:9/docs",
  TAVMO_ONLYOFFICE_JWT: "browser-external-first-secret",
  TAVMO_DRAWIO_URL: "http://127.0.0.1:9/draw",
};

async function openExternal(page, srv, admin, system, title) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${system}")`);
  await page.waitForURL(`${srv.origin}/admin/system`);
  await page.click(`.system-pages a:has-text("${title}")`);
  await page.waitForURL(`${srv.origin}/admin/system/external`);
  await page.waitForSelector(".external-services form.service");
}

// Console errors are only the refusals the page words itself.
function onlyRefusals(seen) {
  for (const line of seen.console) {
    assert.match(line, /Failed to load resource: the server responded with a status of 400 .*\/api\/admin\/external\//, line);
  }
}

describe("external services in a browser", () => {
  test("refusals under their fields, a test, a new secret", (t) =>
    onFreshServer(t, { name: "browser_external", env: ENV }, async (page, srv, ctx, seen) => {
      await openExternal(page, srv, "Administration", "System", "External services");
      const office = page.locator('form.service[data-service="onlyoffice"]');
      const draw = page.locator('form.service[data-service="drawio"]');
      assert.equal((await office.locator("h3").textContent()).trim(), "Office document server");
      assert.equal((await office.locator(".masked").textContent()).trim(), "•••");

      await draw.locator("input[name=url]").fill("ftp://x");
      await draw.locator("button[type=submit]").click();
      await draw.locator(".field-error:has-text('Enter a full address starting with http:// or https://, or leave it empty.')").waitFor();
      assert.equal(sql(srv, "SELECT url FROM external_services WHERE name='drawio'"), "http://127.0.0.1:9/draw");

      await office.locator("input[name=url]").fill("http://127.0.0.2:9/docs");
      await office.locator("button[type=submit]").click();
      await office.locator(".secret .field-error:has-text('type secret again')").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, "external-refusals.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT url FROM external_services WHERE name='onlyoffice'"), "http://127.0.0.1:9/docs");

      // Test of the saved values: nothing answers there.
      await page.reload();
      await page.waitForSelector(".external-services form.service");
      await office.locator("button.test").click();
      await office.locator(".test-result .state:has-text('Tested from this server: it does not answer.')").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, "external-test.png"), fullPage: true });

      // The new address with a new secret is saved; the environment only
      // gave the first value.
      await office.locator("input[name=url]").fill("http://127.0.0.2:9/docs");
      await office.locator("button.change-secret").click();
      await office.locator("input[name=secret]").fill("browser-external-second-secret");
      await office.locator("button[type=submit]").click();
      await office.locator(".notice:has-text('TAVMO_ONLYOFFICE_URL only gave this service its first value')").waitFor();
      assert.equal(sql(srv, "SELECT url FROM external_services WHERE name='onlyoffice'"), "http://127.0.0.2:9/docs");
      assert.ok(!srv.log().includes("browser-external-second-secret"), "the secret is not logged");
      onlyRefusals(seen);
    }));

  test("in Turkish: the page and a test", (t) =>
    onFreshServer(t, { name: "browser_external_tr", env: ENV, locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await openExternal(page, srv, "Yönetim", "Sistem", "Dış hizmetler");
      const draw = page.locator('form.service[data-service="drawio"]');
      assert.equal((await draw.locator("h3").textContent()).trim(), "Diyagram düzenleyicisi");
      await draw.locator("button.test").click();
      await draw.locator(".test-result .state:has-text('Bu sunucudan denendi: yanıt vermiyor.')").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, "external-tr.png"), fullPage: true });
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("a customer tenant's administrator has no System entry", (t) =>
    onFreshServer(t, { name: "browser_external_tenant", env: { ...ENV, TAVMO_MULTI_TENANT: "true" } }, async (page, srv, ctx) => {
      await asTenantAdmin(srv, ctx);
      await page.goto(`${srv.origin}/admin/users`);
      await page.waitForSelector(".admin-nav a");
      const nav = await page.$$eval(".admin-nav a", (els) => els.map((e) => e.textContent.trim()));
      assert.ok(!nav.includes("System"), nav.join());
      await page.goto(`${srv.origin}/admin/system/external`);
      await page.waitForSelector(".admin-main .banner");
      assert.equal((await page.textContent(".admin-main .banner")).trim(), "Your account cannot use this part of the administration.");
    }));
});

// The search section of the administration in Chromium: the index's
// figures and a rebuild started in words, a memory share out of range
// refused under its field with nothing stored, a change saved to the
// settings table, the section in Turkish at 390 px, and a tenant's
// administrator not offered the instance-wide index at all.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, asTenantAdmin, intoAdministration, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const files = Object.fromEntries(Array.from({ length: 5 }, (_, i) => [`notes/n${i}.txt`, `note number ${i}`]));

// Console errors other than the refused requests the test makes on purpose.
const unexpected = (seen) => seen.console.filter((l) => !/status of 4\d\d/.test(l));

async function intoSearch(page, srv, link, section) {
  await intoAdministration(page, srv, "", link);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}/admin/search`);
  await page.waitForSelector("form.search-settings input[name=memory_percent]");
}

describe("search administration in a browser", () => {
  test("figures, a rebuild, a refused and a saved setting", (t) =>
    onFreshServer(t, { name: "browser_search_admin", files }, async (page, srv, ctx, seen) => {
      await intoSearch(page, srv, "Administration", "Search");
      await page.waitForSelector(".search-index dd.file-count");
      await page.check(".search-index input[name=re_extract]");
      await page.click(".search-index button.rebuild");
      const note = page.locator(".search-index .rebuild-note");
      await note.waitFor();
      assert.equal((await note.textContent()).trim(), "The rebuild started in the background; every file's contents will be read again.");

      await page.fill("form.search-settings input[name=memory_percent]", "51");
      await page.uncheck("form.search-settings input[name=content]");
      await page.click("form.search-settings button.save");
      const under = page.locator("form.search-settings label:has(input[name=memory_percent]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "Enter a whole number from 1 to 50.");
      assert.equal(sql(srv, "SELECT count(*) FROM settings WHERE setting_key IN ('search.memory_percent', 'search.content')"), "0", "nothing half-saved");
      await page.screenshot({ path: join(ARTEFACTS, "search-admin-refused.png"), fullPage: true });

      await page.fill("form.search-settings input[name=memory_percent]", "20");
      await page.click("form.search-settings button.save");
      await page.waitForSelector("form.search-settings .saved-note");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'search.memory_percent'"), "20");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'search.content'"), "false");
      const budget = await page.textContent("form.search-settings .memory-budget");
      assert.match(budget.trim(), /^Now .+ of the .+ the server has\. \((the machine's memory|the container's memory limit)\)$/);
      await page.reload();
      await page.waitForSelector("form.search-settings input[name=memory_percent]");
      assert.equal(await page.inputValue("form.search-settings input[name=memory_percent]"), "20");
      assert.equal(await page.isChecked("form.search-settings input[name=content]"), false);
      await page.waitForSelector(".search-index dd.file-count");
      assert.equal((await page.textContent(".search-index dd.file-count")).trim(), "5");
      await page.screenshot({ path: join(ARTEFACTS, "search-admin.png"), fullPage: true });
      assert.deepEqual(unexpected(seen), []);
    }));

  test("with the index off, in Turkish at 390 px: the index said to be off and a value refused under its field", (t) =>
    onFreshServer(t, { name: "browser_search_admin_tr", locale: "tr-TR", env: { TAVMO_SEARCH_ENABLED: "false" }, viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await intoSearch(page, srv, "Yönetim", "Arama");
      await page.waitForSelector(".search-index .index-off");
      assert.match((await page.textContent(".search-index .index-off")).trim(), /^Bu sunucuda tam metin dizini kapalı/);
      await page.fill("form.search-settings input[name=content_max_mb]", "0");
      await page.click("form.search-settings button.save");
      const under = page.locator("form.search-settings label:has(input[name=content_max_mb]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "1 ile 1024 arasında bir tam sayı girin.");
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `the page is ${width} px wide at 390 px`);
      await page.screenshot({ path: join(ARTEFACTS, "search-admin-tr-390.png"), fullPage: true });
      assert.deepEqual(unexpected(seen), []);
    }));

  test("multi-tenant: a tenant's administrator is not offered the search section", (t) =>
    onFreshServer(t, { name: "browser_search_admin_tenant", env: { TAVMO_MULTI_TENANT: "true" } }, async (page, srv, ctx) => {
      await asTenantAdmin(srv, ctx);
      await page.goto(`${srv.origin}/admin/users`);
      await page.waitForSelector(".admin-nav a");
      const sections = await page.$$eval(".admin-nav a", (as) => as.map((a) => a.textContent.trim()));
      assert.ok(!sections.includes("Search"), sections.join(", "));
      assert.ok(sections.includes("Thumbnails"), sections.join(", "));
    }));
});

// The administration's search box in Chromium: a person found by their
// user name a moment after typing and opened with Enter; the search kept
// among the recent ones across a reload, forgotten one by one and cleared;
// a query too long said in a sentence; the same in Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, intoAdministration, session, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const BOX = "input[name=panel_q]";

async function bob(srv) {
  const made = await call(srv, await session(srv), "POST", "/api/admin/users", { email: "bob@example.test", username: "bobby", display_name: "Bob Stone", password: "correct-horse" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  return made.body.id;
}

describe("the administration's search box", () => {
  test("a person found and opened, recent searches kept, forgotten and cleared", (t) =>
    onFreshServer(t, { name: "browser_panel_search" }, async (page, srv, ctx, seen) => {
      const id = await bob(srv);
      await intoAdministration(page, srv, "", "Administration");
      await page.fill(BOX, "bobb");
      const hit = page.locator('.panel-results [data-kind="user"] button.hit:has-text("Bob Stone")');
      await hit.waitFor();
      assert.equal((await page.textContent('.panel-results [data-kind="user"] h4')).trim(), "People");
      await page.screenshot({ path: join(ARTEFACTS, "panel-search.png") });
      await page.press(BOX, "Enter");
      await page.waitForURL(`${srv.origin}/admin/users/${id}`);
      await page.waitForSelector(".editor .account:has-text('bob@example.test')");

      // The search is kept for the next time, also after a reload.
      await page.reload();
      await page.click(BOX);
      const again = page.locator(".panel-results .recent button.again");
      await again.first().waitFor();
      assert.deepEqual(await again.allTextContents(), ["bobb"]);
      await page.fill(BOX, "stone");
      await hit.waitFor();
      await hit.click();
      // The box closes once the search is kept.
      await page.waitForSelector(".panel-results", { state: "detached" });
      await page.fill(BOX, "");
      await page.locator(".panel-results .recent button.again").nth(1).waitFor();
      assert.deepEqual(await page.locator(".panel-results .recent button.again").allTextContents(), ["stone", "bobb"]);
      await page.click('.panel-results .recent button.forget[aria-label="Forget the search bobb"]');
      await page.waitForFunction(() => document.querySelectorAll(".panel-results .recent li").length === 1);
      await page.click(".panel-results button.clear");
      await page.waitForSelector(".panel-results p:has-text('No recent searches.')");

      // Too long a query is said, not shown as a code.
      await page.fill(BOX, "x".repeat(201));
      await page.waitForSelector(".panel-results .field-error:has-text('Type at most 200 characters.')");
      for (const line of seen.console) assert.match(line, /status of 400 .*panel-search/, line);
    }));

  test("in Turkish", (t) =>
    onFreshServer(t, { name: "browser_panel_search_tr", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await bob(srv);
      assert.equal((await call(srv, await session(srv), "PATCH", "/api/auth/profile", { locale: "tr" })).status, 200);
      await intoAdministration(page, srv, "", "Yönetim");
      assert.equal(await page.getAttribute(BOX, "placeholder"), "Yönetimde ara");
      await page.fill(BOX, "bob");
      await page.waitForSelector('.panel-results [data-kind="user"] h4:has-text("Kişiler")');
      await page.fill(BOX, "");
      await page.waitForSelector(".panel-results p:has-text('Son arama yok.')");
      await page.screenshot({ path: join(ARTEFACTS, "panel-search-tr.png") });
      assert.deepEqual(seen.console, []);
    }));
});

// Administration → Access grants in Chromium: every grant of the instance
// with its storage, path, holder, level and maker; narrowed by storage,
// person and group; a revoke asks first, naming the path and the holder,
// and removes the row and the grant. At the root and in Turkish on a
// 390-pixel screen.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, account, call, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

// Access control on the first storage, a group, and two grants: Bob editor
// of docs, the group owner of other.
async function grantsMade(srv) {
  const bob = await account(srv, "bob@example.test");
  sql(srv, "UPDATE storages SET rbac_enabled = 1");
  sql(srv, "INSERT INTO user_groups (name) VALUES ('Crew')");
  const crew = Number(sql(srv, "SELECT id FROM user_groups WHERE name = 'Crew'"));
  const token = await session(srv);
  for (const body of [
    { path: "local://docs", user_id: bob, level: "editor" },
    { path: "local://other", group_id: crew, level: "owner" },
  ]) {
    const r = await call(srv, token, "POST", "/api/files/permissions", body);
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
}

describe("access grants in a browser", () => {
  test("at the root: the list, its filters and a revoke", (t) =>
    onFreshServer(t, { name: "browser_grants", dirs: ["docs", "other"] }, async (page, srv) => {
      await grantsMade(srv);
      await intoAdministration(page, srv, "", "Administration");
      await page.click('.admin-nav a:has-text("Access grants")');
      await page.waitForURL(`${srv.origin}/admin/grants`);
      await page.waitForSelector(".grants tbody tr");
      assert.equal(await page.locator(".grants tbody tr").count(), 2);
      assert.equal((await page.textContent('tr[data-grant^="user-"] .level')).trim(), "Editor");
      assert.match(await page.textContent('tr[data-grant^="group-"] .holder'), /Crew/);
      await page.screenshot({ path: join(ARTEFACTS, "grants-list.png"), fullPage: true });

      await page.fill("input[name=person]", "bob");
      assert.equal(await page.locator(".grants tbody tr").count(), 1);
      await page.fill("input[name=person]", "nobody");
      await page.waitForSelector(".grants .muted:has-text('No grant matches these filters.')");
      await page.fill("input[name=person]", "");
      await page.selectOption("select[name=group]", "Crew");
      assert.equal(await page.locator(".grants tbody tr").count(), 1);
      await page.selectOption("select[name=group]", "");

      await page.click('tr[data-grant^="user-"] button.revoke');
      assert.equal((await page.textContent("dialog[open] .revoke-what")).trim(), "Revoke the access of bob to local://docs?");
      await page.click("dialog[open] button.danger");
      await page.waitForSelector(".notice:has-text('The access of bob to local://docs was revoked.')");
      assert.equal(await page.locator(".grants tbody tr").count(), 1);
      assert.equal(sql(srv, "SELECT count(*) FROM file_grants"), "0");
      assert.equal(sql(srv, "SELECT count(*) FROM group_file_grants"), "1");
    }));

  test("in Turkish on a phone: the list and a revoke in Turkish", (t) =>
    onFreshServer(t, { name: "browser_grants_tr", locale: "tr-TR", viewport: PHONE, dirs: ["docs", "other"] }, async (page, srv) => {
      await speak(srv, "tr");
      await grantsMade(srv);
      await intoAdministration(page, srv, "", "Yönetim");
      await page.goto(`${srv.origin}/admin/grants`);
      await page.waitForSelector(".grants tbody tr");
      assert.equal((await page.textContent('tr[data-grant^="user-"] .level')).trim(), "Düzenleyici");
      await page.click('tr[data-grant^="group-"] button.revoke');
      assert.equal((await page.textContent("dialog[open] .revoke-what")).trim(), "Crew için local://other erişimi geri alınsın mı?");
      await page.click("dialog[open] button.danger");
      await page.waitForSelector(".notice:has-text('Crew için local://other erişimi geri alındı.')");
      assert.equal(sql(srv, "SELECT count(*) FROM group_file_grants"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "grants-revoked-tr.png"), fullPage: true });
    }));
});

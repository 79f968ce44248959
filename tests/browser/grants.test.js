// Administration → Access grants in Chromium: every grant of the instance
// with its storage, path, holder, level and maker; narrowed by storage,
// person and group; a revoke asks first, naming the path and the holder,
// and removes the row and the grant. At the root, under a base path, and in
// Turkish on a 390-pixel screen.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, eventually, intoAdministration, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

// Waits until the list shows n rows (a filter or a revoke redraws it).
async function rowsAre(page, n) {
  await eventually(async () => (await page.locator(".grants tbody tr").count()) === n, `${n} grant rows`);
}

// Access control on the first storage, a group, and two grants: Bob editor
// of docs, the group owner of other; prefix is the server's base path.
async function grantsMade(srv, prefix = "") {
  const signedIn = await call(srv, "", "POST", `${prefix}/api/auth/login`, { email: srv.email, password: srv.password });
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
  const token = signedIn.body.token;
  const made = await call(srv, token, "POST", `${prefix}/api/admin/users`, { email: "bob@example.test", password: "correct-horse" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const bob = made.body.id;
  sql(srv, "UPDATE storages SET rbac_enabled = 1");
  sql(srv, "INSERT INTO user_groups (name) VALUES ('Crew')");
  const crew = Number(sql(srv, "SELECT id FROM user_groups WHERE name = 'Crew'"));
  for (const body of [
    { path: "local://docs", user_id: bob, level: "editor" },
    { path: "local://other", group_id: crew, level: "owner" },
  ]) {
    const r = await call(srv, token, "POST", `${prefix}/api/files/permissions`, body);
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
      await rowsAre(page, 1);
      assert.equal(await page.locator('tr[data-grant^="user-"]').count(), 1);
      await page.fill("input[name=person]", "nobody");
      await page.waitForSelector(".grants .muted:has-text('No grant matches these filters.')");
      await page.fill("input[name=person]", "");
      await page.selectOption("select[name=group]", "Crew");
      await rowsAre(page, 1);
      assert.equal(await page.locator('tr[data-grant^="group-"]').count(), 1);
      await page.selectOption("select[name=group]", "");
      await rowsAre(page, 2);

      await page.click('tr[data-grant^="user-"] button.revoke');
      assert.equal((await page.textContent("dialog[open] .revoke-what")).trim(), "Revoke the access of bob to local://docs?");
      await page.click("dialog[open] button.danger");
      await page.waitForSelector(".notice:has-text('The access of bob to local://docs was revoked.')");
      await rowsAre(page, 1);
      assert.equal(await page.locator('tr[data-grant^="user-"]').count(), 0);
      assert.equal(sql(srv, "SELECT count(*) FROM file_grants"), "0");
      assert.equal(sql(srv, "SELECT count(*) FROM group_file_grants"), "1");
    }));

  test("under a base path: the list and a revoke, with the server's refusal for a grant gone already", (t) =>
    onFreshServer(t, { name: "browser_grants_base", dirs: ["docs", "other"], env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      await grantsMade(srv, "/files");
      await intoAdministration(page, srv, "/files", "Administration");
      await page.click('.admin-nav a:has-text("Access grants")');
      await page.waitForURL(`${srv.origin}/files/admin/grants`);
      await rowsAre(page, 2);
      // Revoked elsewhere while the page stood: the server's sentence, and
      // the list read again.
      sql(srv, "DELETE FROM file_grants");
      await page.click('tr[data-grant^="user-"] button.revoke');
      await page.click("dialog[open] button.danger");
      const refused = page.locator(".grants .banner");
      await refused.waitFor();
      assert.equal((await refused.textContent()).trim(), "This access was revoked already; the list shows what is left.");
      await rowsAre(page, 1);
      await page.click('tr[data-grant^="group-"] button.revoke');
      await page.click("dialog[open] button.danger");
      await page.waitForSelector(".notice:has-text('The access of Crew to local://other was revoked.')");
      await page.waitForSelector(".grants .muted:has-text('No one has been given access to a folder or file yet.')");
      assert.equal(sql(srv, "SELECT count(*) FROM group_file_grants"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "grants-base-path.png"), fullPage: true });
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

// The audit log in Chromium: a storage renamed and the sign-in security
// changed read as sentences with their targets, the family filter and a
// person filter, a row's recorded details in the side panel, a backwards
// date range refused under its field, a filter that matches nothing said
// in words; a tenant's administrator paging through the tenant's own rows
// only, in Turkish; and a public demo showing its hidden addresses in the
// reader's language.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, asTenantAdmin, call, intoAdministration, session, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();

async function intoAudit(page, srv, link, section) {
  await intoAdministration(page, srv, "", link);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}/admin/audit`);
  await page.waitForSelector(".audit-admin tr.entry");
}

// The navigation asks whether the platform's sections are there: a tenant's
// administrator is refused them, and a server without app plug-ins has no
// app stores, and a demo no storage plug-ins; every other console error
// counts.
const PROBES = /status of (403|503) .*\/api\/admin\/(tenancy|search\/settings|webhooks|replica\/settings|app-plugins\/|app-plugins\/stores|plugins\/)$/;
const unexpected = (seen) => seen.console.filter((l) => !PROBES.test(l));

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

// A local tenant "acme" with an administrator who reads Turkish, signed in
// in the browser; 60 rows of theirs and 60 of the operator.
async function tenantWithRows(srv, ctx) {
  await asTenantAdmin(srv, ctx);
  sql(srv, "UPDATE users SET locale = 'tr' WHERE email = 'boss@acme.test'");
  const rows = (email, n, action) =>
    sql(srv, `WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ${n}) ` +
      `INSERT INTO audit_log (user_id, action, target_type, target_id, ip, created_at) ` +
      `SELECT u.id, '${action}', 'storage', '99', '192.0.2.' || i, CURRENT_TIMESTAMP FROM k, users u WHERE u.email = '${email}'`);
  rows("boss@acme.test", 60, "file.delete");
  rows(srv.email, 60, "storage.update");
}

describe("the audit log in a browser", () => {
  test("changes read as sentences; filters, details and refusals", (t) =>
    onFreshServer(t, { name: "browser_audit", files: { "a.txt": "a" } }, async (page, srv, ctx, seen) => {
      const token = await session(srv);
      const storages = await call(srv, token, "GET", "/api/admin/storages");
      const id = storages.body[0].id;
      assert.equal((await call(srv, token, "PATCH", `/api/admin/storages/${id}`, { name: "Photos" })).status, 200);
      assert.equal((await call(srv, token, "PATCH", "/api/admin/login-security", { account_max_fails: 7 })).status, 200);
      assert.equal((await call(srv, token, "POST", "/api/admin/users", { email: "bob@audit.test", password: "correct-horse" })).status, 200);

      await intoAudit(page, srv, "Administration", "Audit log");
      const what = await texts(page, ".audit-admin tr.entry td.what");
      const target = await texts(page, ".audit-admin tr.entry td.target");
      assert.deepEqual(what.slice(0, 3), ["User: created", "Sign-in security: updated", "Storage: updated"]);
      assert.equal(target[2], "Storage “Photos”");
      assert.equal(target[0], "User “bob@audit.test”");
      assert.equal((await page.textContent(".audit-admin tr.entry td.actor .actor-name")).trim(), "admin");
      assert.equal((await page.textContent(".audit-admin tr.entry td.actor .actor-mail")).trim(), srv.email);
      assert.match((await page.textContent(".audit-admin .count")).trim(), /^1–\d+ of \d+$/);

      // The family filter offers names, sorted, and keeps one family.
      const options = await texts(page, "select[name=action] option");
      assert.equal(options[0], "Any action");
      assert.ok(options.includes("Sign-in security") && options.includes("Storage"), options.join(", "));
      const sorted = [...options.slice(1)].sort((a, b) => a.localeCompare(b, "en"));
      assert.deepEqual(options.slice(1), sorted);
      await page.selectOption("select[name=action]", { label: "Sign-in security" });
      await page.waitForFunction(() => document.querySelectorAll(".audit-admin tr.entry").length === 1);
      assert.deepEqual(await texts(page, ".audit-admin tr.entry td.what"), ["Sign-in security: updated"]);

      // The row's recorded details, and the panel closed from the keyboard.
      await page.click(".audit-admin tr.entry button.details");
      const panel = page.locator(".audit-admin aside.entry-details");
      await panel.waitFor();
      assert.equal((await panel.locator("h3").textContent()).trim(), "Sign-in security: updated");
      assert.equal((await panel.locator("dd.code").textContent()).trim(), "login_security.update");
      const keys = await texts(page, "aside.entry-details dl.metadata dt");
      assert.ok(keys.includes("account_max_fails"), keys.join(", "));
      await page.screenshot({ path: join(ARTEFACTS, "audit-details.png"), fullPage: true });
      // Beside the panel the rows fit their column, the Details button in view.
      assert.ok(await page.$eval(".audit-admin .table-wrap", (w) => w.scrollWidth <= w.clientWidth), "the rows scroll sideways beside the details");
      assert.equal(await page.evaluate(() => document.activeElement?.className), "close");
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "detached" });

      // A person filter: the administrator's own rows, then someone with none.
      await page.selectOption("select[name=action]", "");
      await page.waitForFunction(() => document.querySelectorAll(".audit-admin tr.entry").length >= 3);
      await page.fill("input[name=person]", "bob@");
      await page.click(".found button.pick");
      await page.waitForSelector(".audit-admin .count:has-text('No recorded actions match these filters.')");
      assert.equal((await page.textContent(".picked-name")).trim(), "bob");
      assert.equal(await page.locator(".audit-admin tr.entry").count(), 0);
      await page.click("button.clear-person");
      await page.waitForSelector(".audit-admin tr.entry");

      // The end of a range before its start is refused under its field.
      await page.fill("input[name=from]", "2026-05-10");
      await page.fill("input[name=to]", "2026-05-01");
      await page.click(".audit-admin button.show");
      assert.equal((await page.textContent(".audit-admin .field-error")).trim(), "The end date comes before the start date.");
      await page.click(".audit-admin button.reset");
      await page.waitForSelector(".audit-admin tr.entry");
      assert.equal(await page.locator(".audit-admin .field-error").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "audit.png"), fullPage: true });
      assert.deepEqual(unexpected(seen), []);
    }));

  test("a tenant's administrator pages through the tenant's rows only, in Turkish", (t) =>
    onFreshServer(t, { name: "browser_audit_tenant", locale: "tr-TR", env: { TAVMO_MULTI_TENANT: "true" } }, async (page, srv, ctx, seen) => {
      await tenantWithRows(srv, ctx);
      await page.goto(`${srv.origin}/admin/audit`);
      await page.waitForSelector(".audit-admin tr.entry");
      assert.equal(await page.locator(".audit-admin tr.entry").count(), 50);
      assert.equal((await page.textContent(".audit-admin .count")).trim(), "60 kayıttan 1–50");
      const who = new Set(await texts(page, ".audit-admin tr.entry td.actor .actor-name"));
      assert.deepEqual([...who], ["boss"]);
      assert.deepEqual(new Set(await texts(page, ".audit-admin tr.entry td.actor .actor-mail")), new Set(["boss@acme.test"]));
      assert.deepEqual(new Set(await texts(page, ".audit-admin tr.entry td.what")), new Set(["Dosya: silindi"]));
      assert.equal((await page.textContent(".audit-admin tr.entry td.target")).trim(), "Depolama #99");
      assert.equal((await page.textContent(".audit-admin thead th")).trim(), "Zaman");
      await page.screenshot({ path: join(ARTEFACTS, "audit-tr.png"), fullPage: true });
      await page.click(".audit-admin .pager button.next");
      await page.waitForFunction(() => document.querySelectorAll(".audit-admin tr.entry").length === 10);
      assert.equal((await page.textContent(".audit-admin .pager span")).trim(), "60 kayıttan 51–60");
      assert.equal(await page.isDisabled(".audit-admin .pager button.next"), true);
      await page.click(".audit-admin .pager button.prev");
      await page.waitForFunction(() => document.querySelectorAll(".audit-admin tr.entry").length === 50);
      assert.deepEqual(unexpected(seen), []);
    }));

  test("a public demo shows its hidden addresses in the reader's language", (t) =>
    onFreshServer(t, { name: "browser_audit_demo", locale: "tr-TR", env: { TAVMO_DEMO_MODE: "true" } }, async (page, srv, ctx, seen) => {
      const wrong = await call(srv, "", "POST", "/api/auth/login", { email: "nosuchuser", password: "not-the-password" });
      assert.equal(wrong.status, 401);
      const token = await session(srv);
      assert.equal((await call(srv, token, "PATCH", "/api/auth/profile", { locale: "tr" })).status, 403, "the demo keeps its account");
      sql(srv, `UPDATE users SET locale = 'tr' WHERE email = '${srv.email}'`);
      await ctx.addCookies([{ name: "tavmo_session", value: token, url: srv.origin }]);
      await page.goto(`${srv.origin}/admin/audit`);
      await page.waitForSelector(".audit-admin tr.entry");
      const failed = page.locator(".audit-admin tr.entry[data-action='login.failed']");
      assert.equal((await failed.locator("td.what").textContent()).trim(), "Oturum açma: başarısız");
      assert.equal((await failed.locator("td.target").textContent()).trim(), "Oturum açma “demoda gizli”");
      assert.equal((await failed.locator("td.address").textContent()).trim(), "demoda gizli");
      assert.equal((await page.textContent("body")).includes("nosuchuser"), false);
      await page.screenshot({ path: join(ARTEFACTS, "audit-demo-tr.png"), fullPage: true });
      assert.deepEqual(unexpected(seen), []);
    }));
});

// The tenants of the administration as the platform operator uses them in
// Chromium: a new tenant's realm filled and marked free, a taken realm
// said in a sentence under it, a changed issuer refused under the secret
// while the stored issuer stays, the multi-tenant switch with its restart
// banner kept across a reload, and a customer tenant's administrator who
// has no Tenants entry and is refused in a sentence; at the root, under a
// base path and in Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, asTenantAdmin, call, eventually, intoAdministration, session, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const KEY = { TAVMO_SECRET_KEY: "browser tenants test key of 32 bytes!" };

// Opens the dialog of a new tenant from the list and types its name.
async function newTenant(page, name) {
  await page.click("button.new-tenant");
  await page.waitForSelector("dialog[open].new-tenant");
  await page.fill("dialog[open] input[name=name]", name);
}

async function intoTenants(page, srv, prefix, admin, section) {
  await intoAdministration(page, srv, prefix, admin);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/tenants`);
  await page.waitForSelector(".tenants table");
}

describe("tenants in a browser", () => {
  test("at the root: a tenant made, a taken realm, a secret kept with its issuer, the switch", (t) =>
    onFreshServer(t, { name: "browser_tenants", env: KEY }, async (page, srv) => {
      await intoTenants(page, srv, "", "Administration", "Tenants");
      assert.ok(await page.$('tr .badge.platform:has-text("Platform")'), "the platform's own tenant is marked");
      // The quick start's storage serves the platform's people without a
      // link: the platform's row counts it.
      const platformRow = page.locator("tr:has(.badge.platform) td.storages");
      await eventually(async () => (await platformRow.textContent()).trim() === "1", "the platform's row counts its storage");
      assert.equal(await platformRow.getAttribute("title"), "Every storage that is on serves the platform's people, linked or not.");

      await newTenant(page, "Acme");
      await page.waitForSelector("dialog[open] .realm-state.free:has-text('This realm is free.')");
      assert.equal(await page.inputValue("dialog[open] input[name=slug]"), "acme");
      assert.equal(await page.inputValue("dialog[open] input[name=realm]"), "acme");
      await page.screenshot({ path: join(ARTEFACTS, "tenants-new-free.png") });
      await page.click("dialog[open] button[type=submit]");
      await page.waitForSelector(".notice:has-text('Tenant Acme created with the realm acme.')");
      await page.waitForSelector('tr[data-slug="acme"]');
      assert.equal(sql(srv, "SELECT realm || '|' || enabled FROM providers WHERE slug = 'acme'"), "acme|1");
      assert.equal((await page.textContent('tr[data-slug="acme"] td.storages')).trim(), "0", "nothing serves Acme's people yet");

      // A second Acme: the realm acme is said to be taken, and typing it
      // anyway is refused under the realm.
      await newTenant(page, "Acme");
      await page.waitForSelector("dialog[open] .realm-state.taken");
      assert.equal((await page.textContent("dialog[open] .realm-state")).trim(), "Another tenant already has the realm acme; acme-2 is free and filled in.");
      await page.fill("dialog[open] input[name=slug]", "acme-eu");
      await page.fill("dialog[open] input[name=realm]", "acme");
      await page.waitForSelector("dialog[open] .realm-state.taken:has-text('Another tenant already has this realm.')");
      await page.click("dialog[open] button[type=submit]");
      const under = page.locator("dialog[open] label:has(input[name=realm]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "Another tenant already has this realm.");
      assert.equal(await page.inputValue("dialog[open] input[name=slug]"), "acme-eu", "what was typed stays");
      assert.equal(sql(srv, "SELECT count(*) FROM providers WHERE slug = 'acme-eu'"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "tenants-realm-taken.png") });
      await page.keyboard.press("Escape");

      // A stored secret does not follow a changed issuer.
      const token = await session(srv);
      const made = await call(srv, token, "POST", "/api/admin/providers", {
        slug: "beta",
        name: "Beta",
        oidc_issuer: "https://id.beta.test/realms/beta",
        oidc_client_id: "files",
        oidc_client_secret: "beta-secret-of-the-test",
      });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      await page.goto(`${srv.origin}/admin/tenants/${made.body.id}`);
      await page.waitForSelector(".tenant-editor .secret-set:has-text('•••')");
      await page.fill("input[name=oidc_issuer]", "http://127.0.0.1:9/x");
      await page.click("button.save");
      const secretError = page.locator(".secret .field-error");
      await secretError.waitFor();
      assert.equal((await secretError.textContent()).trim(), "The issuer changed: type the client secret again. A saved secret is only sent to the issuer it was saved for.");
      assert.equal(await page.inputValue("input[name=oidc_issuer]"), "http://127.0.0.1:9/x", "what was typed stays");
      await page.screenshot({ path: join(ARTEFACTS, "tenants-secret-needed.png") });
      await page.reload();
      await page.waitForSelector(".tenant-editor input[name=oidc_issuer]");
      assert.equal(await page.inputValue("input[name=oidc_issuer]"), "https://id.beta.test/realms/beta");
      assert.ok(sql(srv, "SELECT oidc_client_secret FROM providers WHERE slug = 'beta'").startsWith("enc:v1:"));

      // Suspending, then deleting with the account box ticked.
      sql(srv, `INSERT INTO users (email, username, password_hash, role, provider_id, enabled) SELECT 'ann@beta.test', 'ann', password_hash, 'user', ${made.body.id}, 1 FROM users WHERE role = 'admin' ORDER BY id LIMIT 1`);
      await page.reload();
      await page.click("button.suspend");
      await page.waitForSelector(".notice:has-text('The tenant is suspended.')");
      assert.equal(sql(srv, "SELECT enabled FROM providers WHERE slug = 'beta'"), "0");
      await page.click("button.delete");
      assert.ok(await page.isDisabled("button.confirm-delete"), "deleting accounts needs the box ticked");
      await page.check("input[name=with_accounts]");
      await page.click("button.confirm-delete");
      await page.waitForURL(`${srv.origin}/admin/tenants`);
      await page.waitForSelector(".notice:has-text('Tenant Beta deleted.')");
      assert.equal(sql(srv, "SELECT count(*) FROM users WHERE email = 'ann@beta.test'"), "0");

      // The switch: on for the next start, the banner stays after a reload.
      await page.click("a.mode-link");
      await page.waitForURL(`${srv.origin}/admin/tenants/mode`);
      await page.waitForSelector(".tenancy .in-force:has-text('Off')");
      await page.click("button.switch-on");
      await page.waitForSelector(".banner.restart:has-text('restart tavmo to use it')");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'tenancy.multi_tenant'"), "true");
      await page.reload();
      await page.waitForSelector(".banner.restart:has-text('Multi-tenant mode is switched on for the next start')");
      await page.screenshot({ path: join(ARTEFACTS, "tenants-mode-restart.png") });
      // Switching off again asks for the number of tenants.
      await page.click("button.switch-off");
      await page.fill("input[name=confirm]", "7");
      await page.click("button.confirm-off");
      await page.waitForSelector(".confirm .field-error:has-text('Type the number of tenants, 1, to switch off.')");
      await page.fill("input[name=confirm]", "1");
      await page.click("button.confirm-off");
      await page.waitForSelector(".notice:has-text('multi-tenant mode is off after the next start')");
      assert.equal(await page.$(".banner.restart"), null, "no restart needed any more");
    }));

  test("at the root, multi-tenant: a tenant's administrator has no Tenants entry and is refused in a sentence", (t) =>
    onFreshServer(t, { name: "browser_tenants_confined", env: { ...KEY, TAVMO_MULTI_TENANT: "true" }, viewport: { width: 390, height: 844 } }, async (page, srv, ctx) => {
      // The tenant's administrator signs in with the tenant's realm.
      await asTenantAdmin(srv, ctx);
      await page.goto(`${srv.origin}/admin/users`);
      await page.waitForSelector(".admin-nav a");
      const entries = await page.$$eval(".admin-nav a", (as) => as.map((a) => a.textContent.trim()));
      assert.ok(entries.includes("Users"), entries.join(", "));
      assert.ok(!entries.includes("Tenants"), entries.join(", "));
      await page.goto(`${srv.origin}/admin/tenants`);
      await page.waitForSelector(".banner:has-text('Your account cannot use this part of the administration.')");
      await page.screenshot({ path: join(ARTEFACTS, "tenants-confined-refused.png") });

      // The operator's list on a narrow screen.
      const other = await ctx.browser().newContext({ locale: "en-US", viewport: { width: 390, height: 844 } });
      try {
        const op = await other.newPage();
        const seen = watch(op, srv.origin);
        await intoTenants(op, srv, "", "Administration", "Tenants");
        await op.waitForSelector('tr[data-slug="acme"]');
        assert.equal((await op.textContent('tr[data-slug="acme"] td:nth-child(6)')).trim(), "1");
        await op.screenshot({ path: join(ARTEFACTS, "tenants-list-390.png"), fullPage: true });
        assert.deepEqual(seen.errors, [], "script errors of the operator");
        assert.deepEqual(seen.foreign, [], "requests of the operator to other origins");
      } finally {
        await other.close();
      }
    }));

  test("multi-tenant: a tenant with passwords, its administrator made on its page, signing in as realm/name", (t) =>
    onFreshServer(t, { name: "browser_tenants_admin", env: { ...KEY, TAVMO_MULTI_TENANT: "true" }, files: { "platform.txt": "the platform's\n" } }, async (page, srv, ctx) => {
      await intoTenants(page, srv, "", "Administration", "Tenants");
      await newTenant(page, "Acme");
      await page.waitForSelector("dialog[open] .realm-state.free");
      assert.equal(await page.inputValue("dialog[open] select[name=auth_type]"), "local");
      await page.click("dialog[open] button[type=submit]");
      await page.waitForSelector('tr[data-slug="acme"]');
      assert.equal(sql(srv, "SELECT auth_type FROM providers WHERE slug = 'acme'"), "local");
      await page.click('tr[data-slug="acme"] a');
      await page.waitForSelector(".tenant-editor .muted:has-text('Realm: acme.')");

      // An own address with a port could never match the host a sign-in
      // comes to: refused under the field, nothing stored.
      await page.fill(".tenant-editor input[name=host]", "files.acme.test:8443");
      await page.click(".tenant-editor button.save");
      const hostError = page.locator(".tenant-editor label:has(input[name=host]) .field-error");
      await hostError.waitFor();
      assert.match(await hostError.textContent(), /^Write the host name alone, such as files\.acme\.example/);
      assert.equal(sql(srv, "SELECT COALESCE(host, '') FROM providers WHERE slug = 'acme'"), "");
      await page.fill(".tenant-editor input[name=host]", "");

      // The tenant's administrator, made on its page.
      await page.fill(".tenant-admin input[name=admin_email]", "boss@acme.test");
      await page.fill(".tenant-admin input[name=admin_password]", "acme-boss-password-42");
      await page.click(".tenant-admin button.make-admin");
      await page.waitForSelector(".tenant-admin .admin-made");
      assert.equal((await page.textContent(".tenant-admin .admin-made")).trim(),
        "boss@acme.test is now an administrator of Acme. They sign in as acme/boss@acme.test.");
      assert.equal(sql(srv, "SELECT u.role || '|' || p.slug FROM users u JOIN providers p ON p.id = u.provider_id WHERE u.email = 'boss@acme.test'"), "admin|acme");
      await page.screenshot({ path: join(ARTEFACTS, "tenants-admin-made.png"), fullPage: true });

      // They sign in on the platform's address as acme/boss@acme.test and
      // get a session there, with none of the platform's storages.
      const other = await ctx.browser().newContext({ locale: "en-US" });
      try {
        const boss = await other.newPage();
        const seen = watch(boss, srv.origin);
        await boss.goto(`${srv.origin}/drive/`);
        await boss.waitForSelector('input[name="password"]');
        await boss.fill('input[name="email"]', "acme/boss@acme.test");
        await boss.fill('input[name="password"]', "acme-boss-password-42");
        const answer = boss.waitForResponse((r) => r.url().endsWith("/api/auth/login"));
        await boss.click('button[type="submit"]');
        const signedIn = await answer;
        assert.equal(signedIn.status(), 200);
        await boss.waitForURL((u) => u.pathname.startsWith("/drive/") && !u.pathname.includes("login"));
        assert.ok((await other.cookies(srv.origin)).some((c) => c.name === "tavmo_session"), "a session here, not a hand-off");
        await eventually(async () => /\d items?$/.test((await boss.textContent(".fm-status").catch(() => "")).trim()), "the file manager");
        const storages = await boss.$$eval("select[aria-label='Storage'] option", (os) => os.map((o) => o.textContent.trim()));
        assert.ok(!storages.includes("local"), `the platform's storage is not the tenant's: ${storages.join(", ")}`);
        assert.equal(await boss.$("[role=listbox] [data-name='platform.txt']"), null, "the platform's files are not listed");
        await boss.screenshot({ path: join(ARTEFACTS, "tenants-admin-drive.png"), fullPage: true });

        // Their administration loads no platform-only section.
        await boss.goto(`${srv.origin}/admin/users`);
        await boss.waitForSelector(".admin-nav a");
        for (const entry of await boss.$$eval(".admin-nav a", (as) => as.map((a) => a.getAttribute("href")))) {
          await boss.goto(`${srv.origin}${entry}`);
          await boss.waitForSelector(".admin-nav a");
          await boss.waitForLoadState("networkidle");
        }
        assert.deepEqual(seen.console, [], "console errors of the tenant's administrator");
        assert.deepEqual(seen.errors, [], "script errors of the tenant's administrator");
      } finally {
        await other.close();
      }
    }));

  test("under a base path: a tenant made from the dialog", (t) =>
    onFreshServer(t, { name: "browser_tenants_base", env: { ...KEY, TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      await intoTenants(page, srv, "/files", "Administration", "Tenants");
      await newTenant(page, "Acme");
      await page.waitForSelector("dialog[open] .realm-state.free");
      await page.click("dialog[open] button[type=submit]");
      await page.waitForSelector('tr[data-slug="acme"]');
      await page.click('tr[data-slug="acme"] a');
      await page.waitForURL(/\/files\/admin\/tenants\/\d+$/);
      await page.waitForSelector(".tenant-editor .muted:has-text('Realm: acme.')");
      await page.click("a:has-text('All tenants')");
      await page.waitForURL(`${srv.origin}/files/admin/tenants`);
    }));

  test("in Turkish: a reserved realm refused under its field, what was typed kept", (t) =>
    onFreshServer(t, { name: "browser_tenants_tr", locale: "tr-TR", env: KEY }, async (page, srv) => {
      await speak(srv, "tr");
      await intoTenants(page, srv, "", "Yönetim", "Kiracılar");
      await newTenant(page, "Yönetim Takımı");
      await page.waitForSelector("dialog[open] .realm-state.free:has-text('Bu alan boş.')");
      await page.fill("dialog[open] input[name=realm]", "ADMIN");
      await page.click("dialog[open] button[type=submit]");
      const under = page.locator("dialog[open] label:has(input[name=realm]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "Bu alan sunucunun kendi kullanımına ayrılmış; başka birini seçin.");
      assert.equal(await page.inputValue("dialog[open] input[name=name]"), "Yönetim Takımı");
      assert.equal(sql(srv, "SELECT count(*) FROM providers"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "tenants-reserved-tr.png") });
      await page.fill("dialog[open] input[name=realm]", "yonetim");
      await page.click("dialog[open] button[type=submit]");
      await page.waitForSelector(".notice:has-text('Yönetim Takımı kiracısı yonetim alanıyla oluşturuldu.')");
    }));
});

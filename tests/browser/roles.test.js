// The roles of the administration as a person uses them in Chromium: a new
// role holding only "download" is previewed as one for viewers before it is
// saved; given to Bob on his Permissions tab it turns "create files" to
// denied; a gap of the user defaults shows in the banner and Restore takes
// it away for good; a delegated administrator sees Users and Roles to read
// only, without the built-in roles; at the root, under a base path and in
// Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, account, intoAdministration, signIn, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();

// Makes the role "Auditors" with only the download permission through the
// editor, checking the holder line before saving; its id.
async function makeAuditors(page, srv, prefix, holderLine) {
  await page.click("button.new-role");
  await page.waitForURL(`${srv.origin}${prefix}/admin/roles/new`);
  await page.fill("input[name=name]", "Auditors");
  await page.check('input[data-key="files.download"]');
  await page.waitForSelector(`.holder-line:has-text("${holderLine}")`);
  await page.screenshot({ path: join(ARTEFACTS, `roles-editor${prefix ? "-base" : ""}.png`) });
  await page.click("button.save");
  await page.waitForURL(new RegExp(`${prefix}/admin/roles/\\d+$`));
  return page.url().split("/").pop();
}

describe("roles in a browser", () => {
  test("at the root: a viewer role given to Bob, a gap restored, a delegate reading only", (t) =>
    onFreshServer(t, { name: "browser_roles" }, async (page, srv, ctx) => {
      const bob = await account(srv, "bob@example.test");
      await account(srv, "dele@example.test");
      sql(srv, "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"admin.users\":\"allow\"}' FROM users WHERE email = 'dele@example.test'");

      await intoAdministration(page, srv, "", "Administration");
      await page.click('.admin-nav a:has-text("Roles")');
      await page.waitForURL(`${srv.origin}/admin/roles`);
      await page.waitForSelector(".roles .muted:has-text('There are no custom roles yet.')");
      const id = await makeAuditors(page, srv, "", "Holders will be: viewer");
      assert.equal(sql(srv, `SELECT permissions_json FROM permission_rules WHERE id = ${id}`), '["files.download"]');

      // Bob's Permissions tab: the role makes "Create files" denied.
      await page.goto(`${srv.origin}/admin/users/${bob}`);
      await page.click("button.tab-permissions");
      await page.waitForSelector('.user-permissions tr[data-key="files.create"]');
      assert.equal((await page.textContent('tr[data-key="files.create"] .effective')).trim(), "Allowed");
      await page.selectOption("select[name=custom_role]", id);
      await page.click("button.save-roles");
      await page.waitForSelector(".user-permissions .notice:has-text('The permissions were saved.')");
      assert.equal((await page.textContent('tr[data-key="files.create"] .effective')).trim(), "Denied");
      assert.equal((await page.textContent('tr[data-key="files.download"] .source')).trim(), "the role “Auditors”");
      assert.equal(sql(srv, `SELECT role FROM users WHERE id = ${bob}`), "viewer");
      await page.screenshot({ path: join(ARTEFACTS, "roles-user-permissions.png") });

      // A gap of the stored user defaults: the banner, Restore, and a reload
      // keeps it gone.
      sql(srv, "INSERT OR REPLACE INTO settings (setting_key, value) VALUES ('permissions.defaults', '[\"files.download\",\"files.create\"]')");
      await page.goto(`${srv.origin}/admin/roles`);
      const line = page.locator(".gaps .gap");
      await line.waitFor();
      assert.equal((await line.locator(".gap-text").textContent()).trim(),
        "New permission “Encrypt files” is not in the User defaults.");
      await page.screenshot({ path: join(ARTEFACTS, "roles-gap.png") });
      await page.click(".gaps button.restore");
      await page.waitForSelector(".gaps .gap", { state: "detached" });
      await page.reload();
      await page.waitForSelector('tr[data-role="Auditors"]');
      assert.equal(await page.$(".gaps .gap"), null, "the gap stays gone");
      assert.ok(sql(srv, "SELECT value FROM settings WHERE setting_key = 'permissions.defaults'").includes("files.encrypt"));

      // The built-in viewer cannot hold "create files": the server's sentence.
      await page.click("a.builtin-link");
      await page.waitForURL(`${srv.origin}/admin/roles/builtin`);
      await page.click("button.tab-viewer");
      await page.waitForSelector(".preset-line:has-text('Read only')");
      await page.check('input[data-key="files.create"]');
      await page.click("button.save");
      await page.waitForSelector(".builtin-roles .banner:has-text('A viewer can never hold: Create files.')");
      await page.screenshot({ path: join(ARTEFACTS, "roles-builtin-refused.png") });

      // The delegate sees Users and Roles, reads the roles and has no way to
      // change them or to the built-in roles.
      const other = await ctx.browser().newContext({ locale: "en-US" });
      try {
        const dele = await other.newPage();
        const seen = watch(dele, srv.origin);
        await dele.goto(`${srv.origin}/admin/login`);
        assert.equal((await signIn(dele, "dele@example.test", "correct-horse")).status(), 200);
        await dele.waitForURL((u) => u.href.startsWith(`${srv.origin}/drive/`));
        await dele.goto(`${srv.origin}/admin/roles`);
        await dele.waitForSelector('tr[data-role="Auditors"]');
        const nav = (await dele.locator(".admin-nav a").allTextContents()).map((s) => s.trim());
        assert.ok(nav.includes("Users") && nav.includes("Roles"), nav.join(","));
        assert.equal(await dele.$("button.new-role"), null, "no New button");
        assert.equal(await dele.$("a.builtin-link"), null, "no way to the built-in roles");
        assert.equal(await dele.$("button.delete"), null, "no deletion");
        await dele.screenshot({ path: join(ARTEFACTS, "roles-delegate.png") });
        assert.deepEqual(seen.errors, [], "script errors of the delegate");
        assert.deepEqual(seen.foreign, [], "requests of the delegate to other origins");
      } finally {
        await other.close();
      }
    }));

  test("under a base path: a new role previewed and saved", (t) =>
    onFreshServer(t, { name: "browser_roles_base", env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      await intoAdministration(page, srv, "/files", "Administration");
      await page.click('.admin-nav a:has-text("Roles")');
      await page.waitForURL(`${srv.origin}/files/admin/roles`);
      await makeAuditors(page, srv, "/files", "Holders will be: viewer");
      await page.click("a:has-text('All roles')");
      await page.waitForSelector('tr[data-role="Auditors"]');
    }));

  test("in Turkish: the holder line and a refusal in words", (t) =>
    onFreshServer(t, { name: "browser_roles_tr", locale: "tr-TR" }, async (page, srv) => {
      await speak(srv, "tr");
      await intoAdministration(page, srv, "", "Yönetim");
      await page.click('.admin-nav a:has-text("Roller")');
      await page.waitForURL(`${srv.origin}/admin/roles`);
      await page.click("button.new-role");
      await page.check('input[data-key="files.create"]');
      await page.waitForSelector('.holder-line:has-text("Sahipler şu olacak: kullanıcı")');
      await page.click("button.save");
      const under = page.locator("label:has(input[name=name]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "Rolün bir adı olmalı.");
      assert.equal(await page.isChecked('input[data-key="files.create"]'), true, "nothing lost from the form");
      assert.equal(sql(srv, "SELECT count(*) FROM permission_rules"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "roles-refused-tr.png") });
    }));
});

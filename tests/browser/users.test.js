// The accounts of the administration as a person uses them in Chromium:
// the list, a new account refused under its field and then made, an
// invitation whose password shows once, the only administrator kept, a
// password reset that signs the other browser out, a refused password and
// a deletion; at the root, under a base path and in Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, signIn, speak, sql, watch, withChromium } from "./harness.js";

// The characters the server makes passwords of.
const MADE = /^[ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789!@#$%&*]{16}$/;

const onFreshServer = withChromium();

const row = (email) => `tr[data-email="${email}"]`;

// Opens the new-account dialog and fills it; fields: name -> value.
async function fillNewAccount(page, fields, invite = false) {
  await page.click("button.new-account");
  await page.waitForSelector("dialog[open] input[name=email]");
  for (const [name, value] of Object.entries(fields)) await page.fill(`dialog[open] input[name=${name}]`, value);
  if (invite) await page.check("dialog[open] input[name=send_invite]");
}

// The made password the page shows once.
async function shownPassword(page) {
  await page.waitForSelector(".once-password");
  return page.inputValue(".once-password");
}

describe("accounts in a browser", () => {
  test("at the root: accounts, a refused and a made account, an invitation, the only administrator, a reset", (t) =>
    onFreshServer(t, { name: "browser_users" }, async (page, srv, ctx) => {
      await intoAdministration(page, srv, "", "Administration");
      await page.waitForSelector(row(srv.email));
      assert.equal((await page.textContent(`${row(srv.email)} td.role`)).trim(), "Administrator");
      assert.equal(await page.getAttribute('.admin-nav a[aria-current="page"]', "href"), "/admin/users");
      await page.screenshot({ path: join(ARTEFACTS, "users-list.png") });

      // A username too short: the sentence under the field, and no row.
      await fillNewAccount(page, { email: "bo@example.test", username: "Bo", password: "correct-horse" });
      const refused = page.waitForResponse((r) => r.url().endsWith("/api/admin/users") && r.request().method() === "POST");
      await page.click("dialog[open] button[type=submit]");
      assert.equal((await refused).status(), 400);
      const under = page.locator("dialog[open] label:has(input[name=username]) .field-error");
      assert.equal((await under.textContent()).trim(), "A username needs at least 3 characters.");
      assert.equal(sql(srv, "SELECT count(*) FROM users WHERE email = 'bo@example.test'"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "users-new-account-refused.png") });

      // Fixed, the account is made and its row appears without a reload.
      await page.evaluate(() => (window.stayed = true));
      await page.fill("dialog[open] input[name=username]", "bob");
      await page.keyboard.press("Enter");
      await page.waitForSelector(row("bo@example.test"));
      assert.equal(await page.evaluate(() => window.stayed), true, "no reload");
      assert.equal(await page.$("dialog[open]"), null, "the dialog closed");
      assert.equal(sql(srv, "SELECT username FROM users WHERE email = 'bo@example.test'"), "bob");

      // An invitation without a mailer: the password once, not after a reload.
      await fillNewAccount(page, { email: "ivy@example.test" }, true);
      assert.equal(await page.$("dialog[open] input[name=password]"), null, "no password field with an invitation");
      await page.click("dialog[open] button[type=submit]");
      const made = await shownPassword(page);
      assert.match(made, MADE);
      await page.screenshot({ path: join(ARTEFACTS, "users-invitation-password.png") });
      await page.click("dialog[open] .done button.primary");
      await page.waitForSelector(row("ivy@example.test"));
      await page.reload();
      await page.waitForSelector(row("ivy@example.test"));
      assert.ok(!(await page.content()).includes(made), "the password is gone after a reload");

      // Another browser signs in with it and has no way into the administration.
      const other = await ctx.browser().newContext({ locale: "en-US" });
      try {
        const ivy = await other.newPage();
        const ivySeen = watch(ivy, srv.origin);
        await ivy.goto(`${srv.origin}/admin/login`);
        assert.equal((await signIn(ivy, "ivy@example.test", made)).status(), 200);
        await ivy.waitForURL(`${srv.origin}/drive/local`);
        await ivy.waitForSelector("button.who");
        assert.equal(await ivy.$("a.barlink"), null, "no Administration link");

        // Demoting the only administrator is refused and the role reads
        // "admin" again.
        await page.click(`${row(srv.email)} a`);
        await page.waitForURL(/\/admin\/users\/\d+$/);
        await page.selectOption("select[name=role]", "user");
        await page.click("button.primary:has-text('Save changes')");
        await page.waitForSelector(".banner");
        assert.equal((await page.textContent(".banner")).trim(), "This is the only administrator: make another account an administrator first.");
        assert.equal(await page.inputValue("select[name=role]"), "admin");
        assert.equal(sql(srv, `SELECT role FROM users WHERE email = '${srv.email}'`), "admin");
        await page.screenshot({ path: join(ARTEFACTS, "users-last-admin-refused.png") });

        // A reset shows the new password once and signs the other browser out.
        await page.goBack();
        await page.waitForURL(`${srv.origin}/admin/users`);
        await page.click(`${row("ivy@example.test")} a`);
        await page.click("button[name=reset]");
        const reset = await shownPassword(page);
        assert.match(reset, MADE);
        assert.notEqual(reset, made);
        await page.screenshot({ path: join(ARTEFACTS, "users-reset-password.png") });
        await ivy.reload();
        await ivy.waitForURL(`${srv.origin}/drive/login?redirect=%2Fdrive%2Flocal`);
        assert.deepEqual(ivySeen.errors, [], "script errors of the other browser");
        assert.deepEqual(ivySeen.foreign, [], "requests of the other browser to other origins");
      } finally {
        await other.close();
      }

      // The search narrows the list as it is typed.
      await page.click('.admin-nav a:has-text("Users")');
      await page.waitForURL(`${srv.origin}/admin/users`);
      await page.fill("input[name=q]", "ivy");
      await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 1);
      assert.equal(await page.getAttribute("tbody tr", "data-email"), "ivy@example.test");

      // A short password set by hand is refused under its field; deleting
      // takes the address typed out.
      await page.fill("input[name=q]", "bo@");
      await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 1);
      await page.click(`${row("bo@example.test")} a`);
      await page.fill("input[name=new_password]", "short");
      await page.click("button:has-text('Set password')");
      const tooShort = page.locator("label:has(input[name=new_password]) .field-error");
      await tooShort.waitFor();
      assert.equal((await tooShort.textContent()).trim(), "A password needs at least 8 characters.");
      await page.click("button.danger:has-text('Delete account')");
      await page.fill("dialog[open] input[name=confirm]", "bo@example");
      assert.equal(await page.isDisabled("dialog[open] button.danger"), true, "a wrong address deletes nothing");
      await page.fill("dialog[open] input[name=confirm]", "bo@example.test");
      await page.click("dialog[open] button.danger");
      await page.waitForURL(/\/admin\/users(\?|$)/);
      await page.waitForSelector(".notice:has-text('The account bo@example.test was deleted.')");
      assert.equal(sql(srv, "SELECT count(*) FROM users WHERE email = 'bo@example.test'"), "0");
      await page.fill("input[name=q]", "ivy");
      await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 1);
      await page.waitForURL(`${srv.origin}/admin/users?q=ivy`);
    }));

  test("under a base path: a new account with its address tidied", (t) =>
    onFreshServer(t, { name: "browser_users_base", env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      await intoAdministration(page, srv, "/files", "Administration");
      await page.waitForSelector(row(srv.email));
      await fillNewAccount(page, { email: "Bob@Example.test ", password: "correct-horse" });
      await page.click("dialog[open] button[type=submit]");
      await page.waitForSelector(row("bob@example.test"));
      assert.equal(sql(srv, "SELECT role FROM users WHERE email = 'bob@example.test'"), "user");
      await page.click(`${row("bob@example.test")} a`);
      await page.waitForURL(/\/files\/admin\/users\/\d+$/);
      assert.equal((await page.textContent(".editor .account")).trim(), "bob@example.test");
      await page.click("a:has-text('All accounts')");
      await page.waitForURL(`${srv.origin}/files/admin/users`);
      await page.waitForSelector(row("bob@example.test"));
    }));

  test("in Turkish: the refusal and the invitation", (t) =>
    onFreshServer(t, { name: "browser_users_tr", locale: "tr-TR" }, async (page, srv) => {
      await speak(srv, "tr");
      await intoAdministration(page, srv, "", "Yönetim");
      await page.waitForSelector(row(srv.email));
      assert.equal((await page.textContent(".admin-main h1")).trim(), "Kullanıcılar");
      assert.equal((await page.textContent(`${row(srv.email)} td.role`)).trim(), "Yönetici");
      await page.screenshot({ path: join(ARTEFACTS, "users-list-tr.png") });

      await fillNewAccount(page, { email: "bo@example.test", username: "Bo", password: "correct-horse" });
      await page.click("dialog[open] button[type=submit]");
      const under = page.locator("dialog[open] label:has(input[name=username]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "Kullanıcı adı en az 3 karakter olmalı.");
      await page.screenshot({ path: join(ARTEFACTS, "users-new-account-refused-tr.png") });
      await page.click("dialog[open] button:has-text('Vazgeç')");

      await fillNewAccount(page, { email: "ayse@example.test" }, true);
      await page.click("dialog[open] button[type=submit]");
      assert.match(await shownPassword(page), MADE);
      assert.equal((await page.textContent("dialog[open] .warning")).trim(), "Bu parola yalnızca şimdi gösteriliyor. Kopyalayın ve güvenli bir yoldan iletin.");
      await page.screenshot({ path: join(ARTEFACTS, "users-invitation-password-tr.png") });
      await page.keyboard.press("Escape");
      await page.waitForSelector(row("ayse@example.test"));
    }));
});

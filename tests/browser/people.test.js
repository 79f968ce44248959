// Sharing with people in the file manager in Chromium: the administrator
// gives Bob editor of docs through the dialog, lowers him to viewer and
// removes him; a refusal shows the server's sentence; for Bob as a viewer
// of the folder the button is disabled; invitations by e-mail make a link,
// grant a known address and make an account, each told in words. In English, and in Turkish on a
// 390-pixel screen.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, account, call, eventually, session, signIn, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

async function giveTo(page, who, level) {
  await page.fill(".people input[name=people_search]", who);
  await page.selectOption(".people select[name=people_level]", level);
  await page.click(`.people-found li[data-found="user-${who}"] button.add`);
}

describe("sharing with people", () => {
  test("a grant given, lowered and removed, a refusal, and a viewer's disabled button", (t) =>
    onFreshServer(t, { name: "browser_people", dirs: ["docs"], files: { "docs/notes.txt": "notes\n" } }, async (page, srv, ctx) => {
      const bob = await account(srv, "bob@example.test");
      sql(srv, "UPDATE users SET username = 'bob', display_name = 'bob' WHERE email = 'bob@example.test'");
      const vera = await account(srv, "vera@example.test");
      sql(srv, `UPDATE users SET role = 'viewer', username = 'vera', display_name = 'vera' WHERE id = ${vera}`);
      sql(srv, "UPDATE storages SET rbac_enabled = 1");
      await openDrive(page, srv, "/drive/local");
      await page.click(row("docs"));
      await page.click("[role=toolbar] button[name=people]");
      await page.waitForSelector(".people .own-level");
      assert.equal((await page.textContent(".people .own-level")).trim(), "Your access here: Owner.");

      await giveTo(page, "bob", "editor");
      await page.waitForSelector(".people .notice:has-text('bob now has access.')");
      assert.equal(sql(srv, `SELECT path_prefix || '|' || level FROM file_grants WHERE user_id = ${bob}`), "docs|editor");
      await page.screenshot({ path: join(ARTEFACTS, "people-dialog.png"), fullPage: true });

      // A viewer account cannot be made an editor: the server's sentence.
      await giveTo(page, "vera", "editor");
      const refused = page.locator(".people .banner");
      await refused.waitFor();
      assert.equal((await refused.textContent()).trim(), "This account can only be given viewer access.");
      assert.equal(sql(srv, `SELECT count(*) FROM file_grants WHERE user_id = ${vera}`), "0");

      await page.selectOption('.people li.direct[data-holder="bob"] select', "viewer");
      await page.waitForSelector(".people .notice:has-text('The access of bob was changed.')");
      assert.equal(sql(srv, `SELECT level FROM file_grants WHERE user_id = ${bob}`), "viewer");

      // Bob, a viewer of docs, may not share it.
      const other = await ctx.browser().newContext({ locale: "en-US" });
      try {
        const b = await other.newPage();
        const seen = watch(b, srv.origin);
        await b.goto(`${srv.origin}/drive/local/docs`);
        await b.waitForSelector('input[name="password"]');
        assert.equal((await signIn(b, "bob@example.test", "correct-horse")).status(), 200);
        await b.waitForSelector("[role=listbox]");
        await eventually(async () => !(await b.textContent(".fm-status")).includes("…"), "Bob's listing");
        assert.ok(await b.isDisabled("[role=toolbar] button[name=people]"), "a viewer's Share with people is disabled");
        assert.deepEqual(seen.errors, []);
        assert.deepEqual(seen.foreign, []);
      } finally {
        await other.close();
      }

      await page.click('.people li.direct[data-holder="bob"] button.remove');
      await page.waitForSelector(".people .notice:has-text('bob no longer has access.')");
      assert.equal(sql(srv, "SELECT count(*) FROM file_grants"), "0");

      // Invitations by e-mail; this server has no mail set up, so each
      // outcome also says what the mail would have carried.
      const invite = async (email, level, create = false) => {
        await page.fill(".people input[name=invite_email]", email);
        await page.selectOption(".people select[name=invite_level]", level);
        await page.setChecked(".people input[name=invite_create]", create);
        await page.click(".people button[name=invite]");
      };
      await invite("stranger@example.test", "viewer");
      await page.waitForSelector(".invited .notice:has-text('A link was made, but the mail to stranger@example.test could not be sent')");
      const link = await page.getAttribute(".invited a", "href");
      assert.match(link, /\/s\/[0-9a-z]+$/);
      assert.equal(sql(srv, "SELECT count(*) FROM shares"), "1");
      assert.equal(sql(srv, "SELECT count(*) FROM file_grants"), "0");

      await invite("  BOB@example.test ", "editor");
      await page.waitForSelector(".invited .notice:has-text('Access granted to bob@example.test.')");
      assert.equal((await page.textContent(".invited .muted")).trim(), "The notice mail could not be sent.");
      assert.equal(sql(srv, `SELECT path_prefix || '|' || level FROM file_grants WHERE user_id = ${bob}`), "docs|editor");
      await page.waitForSelector('.people li.direct[data-holder="bob"]');

      await invite("nia@example.test", "viewer", true);
      await page.waitForSelector(".invited .notice:has-text('Account created for nia@example.test.')");
      const password = await page.inputValue(".invited .once-password");
      assert.match(password, /^[0-9]{12}$/);
      assert.equal(sql(srv, "SELECT role FROM users WHERE email = 'nia@example.test'"), "user");
      await page.screenshot({ path: join(ARTEFACTS, "people-invited.png"), fullPage: true });
    }));

  test("in Turkish on a phone: the dialog and a grant", (t) =>
    onFreshServer(t, { name: "browser_people_tr", locale: "tr-TR", viewport: PHONE, dirs: ["docs"] }, async (page, srv) => {
      await speak(srv, "tr");
      await account(srv, "bob@example.test");
      sql(srv, "UPDATE users SET username = 'bob', display_name = 'bob' WHERE email = 'bob@example.test'");
      sql(srv, "UPDATE storages SET rbac_enabled = 1");
      await openDrive(page, srv, "/drive/local");
      await page.click(row("docs"));
      await page.click("[role=toolbar] button[name=people]");
      await page.waitForSelector(".people .own-level");
      assert.equal((await page.textContent(".people .own-level")).trim(), "Buradaki erişiminiz: Sahip.");
      await giveTo(page, "bob", "editor");
      await page.waitForSelector(".people .notice:has-text('bob artık erişebilir.')");
      await page.screenshot({ path: join(ARTEFACTS, "people-dialog-tr.png"), fullPage: true });
    }));
});

// The signed-in person's own account page in Chromium: reached from the
// menu under their name, the profile saved, a wrong current password told
// in a sentence and a right one signing the other sessions out, two-factor
// sign-in refused with the server's sentence where the server has no key
// and set up, used and turned off where it has one,
// and an API token made, shown once, used as a WebDAV password, renamed
// and deleted; on a 390-pixel screen and in Turkish. The first start's
// administrator is asked to change the generated password on every page
// until they do, and nobody else is.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ROWS } from "./drive.js";
import { ARTEFACTS, call, eventually, session, signIn, speak, sql, withChromium } from "./harness.js";
import { totp } from "./server.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

const heading = async (page) => (await page.textContent(".admin-main h1")).trim();
const panel = (title) => `.panel:has(h3:text-is("${title}"))`;

// Signs in at /drive/ and opens the Account page from the menu.
async function intoAccount(page, srv, menuText = "Account", nudged = () => {}) {
  await page.goto(`${srv.origin}/drive/`);
  await page.waitForSelector('input[name="password"]');
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  await page.waitForSelector(ROWS.split(" ")[0]);
  await nudged();
  await page.focus("button.who");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), menuText, "the menu opens on its first entry");
  await page.keyboard.press("Enter");
  await page.waitForURL(`${srv.origin}/admin/account`);
  await page.waitForSelector(".account-page");
}

async function davStatus(srv, user, password) {
  const r = await fetch(`${srv.origin}/dav/local/`, {
    method: "PROPFIND",
    headers: { Depth: "1", Authorization: "Basic " + Buffer.from(`${user}:${password}`).toString("base64") },
  });
  await r.arrayBuffer();
  return r.status;
}

describe("the account page", () => {
  test("profile, password, two-factor and API tokens", (t) =>
    onFreshServer(t, { name: "browser_account", viewport: PHONE }, async (page, srv, ctx, seen) => {
      // A second session of the same account, which the password change
      // is to end.
      const other = await ctx.browser().newContext({ locale: "en-US" });
      const token = await session(srv);
      await other.addCookies([{ name: "tavmo_session", value: token, url: srv.origin }]);
      const otherPage = await other.newPage();
      await otherPage.goto(`${srv.origin}/drive/local`);
      await otherPage.waitForSelector("button.who");

      const NUDGE = "You still sign in with the password generated at installation, which is written in a file in the server's data folder. Choose your own password";
      const nudge = async () => (await page.textContent(".password-nudge")).replace(/\s+/g, " ").trim();
      await intoAccount(page, srv, "Account", async () => {
        assert.equal(await nudge(), NUDGE, "the file manager asks for a password of one's own");
        assert.equal(await page.getAttribute(".password-nudge a", "href"), "/admin/account");
        await page.screenshot({ path: join(ARTEFACTS, "account-nudge-files.png") });
      });
      assert.equal(await nudge(), NUDGE, "so does the account page");
      assert.equal(await heading(page), "Account");
      assert.equal(await page.title(), "Account · Tavmo");
      // The person's own pages are in the menu, not among the administration's sections.
      assert.equal(await page.$('.admin-nav a:has-text("Account")'), null);

      // The profile: a display name, saved and read back by the server.
      await page.fill('input[name="display_name"]', "Ada Admin");
      await page.click(`${panel("Profile")} button[type=submit]`);
      await page.waitForSelector(`${panel("Profile")} .notice`);
      assert.equal(sql(srv, "SELECT display_name FROM users WHERE id = 1"), "Ada Admin");

      // Two new passwords that differ are stopped before the server.
      const pw = panel("Password");
      await page.fill('input[name="current_password"]', srv.password);
      await page.fill('input[name="new_password"]', "a fresh long passphrase");
      await page.fill('input[name="repeat_password"]', "a fresh long passphrose");
      await page.click(`${pw} button[type=submit]`);
      assert.equal((await page.textContent(`${pw} .field-error`)).trim(), "The two new passwords are not the same.");

      // A wrong current password: the server's sentence, nothing changed.
      await page.fill('input[name="current_password"]', "not the password");
      await page.fill('input[name="repeat_password"]', "a fresh long passphrase");
      await page.click(`${pw} button[type=submit]`);
      await page.waitForSelector(`${pw} .banner`);
      assert.equal((await page.textContent(`${pw} .banner`)).trim(), "Old password incorrect.");
      assert.equal((await call(srv, "", "POST", "/api/auth/login", { email: srv.email, password: srv.password })).status, 200);

      await page.fill('input[name="current_password"]', srv.password);
      await page.click(`${pw} button[type=submit]`);
      await page.waitForSelector(`${pw} .notice`);
      assert.equal((await page.textContent(`${pw} .notice`)).trim(), "Password changed. Your other sessions were signed out.");
      assert.equal(await page.$(".password-nudge"), null, "the nudge goes with the generated password");
      assert.equal(await page.inputValue('input[name="current_password"]'), "");
      assert.equal((await call(srv, "", "POST", "/api/auth/login", { email: srv.email, password: "a fresh long passphrase" })).status, 200);
      // The other session is gone: its next page goes to the sign-in.
      await otherPage.goto(`${srv.origin}/drive/local`);
      await otherPage.waitForURL((u) => u.pathname === "/drive/login");
      await other.close();
      // This one goes on, asked no more.
      const me = await page.evaluate(() => fetch("/api/auth/me").then(async (r) => [r.status, await r.json()]));
      assert.equal(me[0], 200);
      assert.equal(me[1].first_run_password, undefined);

      // Two-factor sign-in without the server's key: the server's sentence,
      // and the button stays off.
      const tfa = panel("Two-factor sign-in");
      await page.click(`${tfa} button[name=enroll]`);
      await page.waitForSelector(`${tfa} .notice`);
      assert.match((await page.textContent(`${tfa} .notice`)).trim(), /^This server has no encryption key set/);
      assert.equal(await page.isDisabled(`${tfa} button[name=enroll]`), true);

      // A new token: its name and rights, shown once, one row in the
      // catalogue, taken by WebDAV as a password.
      await page.click("button[name=new_token]");
      await page.waitForSelector("[role=dialog]");
      await page.fill('[role=dialog] input[name="label"]', "backup job");
      await page.check('[role=dialog] input[name="scope_write"]');
      await page.fill('[role=dialog] input[name="expires_in_days"]', "30");
      await page.screenshot({ path: join(ARTEFACTS, "account-new-token.png") });
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(".once-password");
      const made = await page.inputValue(".once-password");
      assert.match(made, /^[0-9a-f]{32,}$/);
      assert.equal((await page.textContent(`${panel("API tokens")} .warning`)).trim(), "Shown only now. Copy it before closing.");
      assert.equal(sql(srv, "SELECT label || '|' || scopes || '|' || (expires_at IS NOT NULL) FROM api_tokens"), "backup job|read,write|1");
      const cells = await page.$$eval(`${panel("API tokens")} tbody tr td`, (els) => els.slice(0, 5).map((e) => e.textContent.trim()));
      assert.deepEqual([cells[0], cells[1], cells[3]], ["backup job", "Read, Write", "Never"]);
      assert.equal(await davStatus(srv, "admin", made), 207);
      assert.equal(await davStatus(srv, "admin", made.slice(0, -1) + (made.endsWith("0") ? "1" : "0")), 401);
      await page.screenshot({ path: join(ARTEFACTS, "account-phone.png"), fullPage: true });

      // Renamed, then deleted after the question; WebDAV no longer takes it.
      await page.click(`button[aria-label="Rename backup job"]`);
      await page.fill('[role=dialog] input[name="label"]', "nightly");
      await page.click("[role=dialog] button[type=submit]");
      await eventually(async () => sql(srv, "SELECT label FROM api_tokens") === "nightly", "the rename");
      await page.waitForSelector(`${panel("API tokens")} td:text-is("nightly")`);
      await page.click(`button[aria-label="Delete nightly"]`);
      assert.match((await page.textContent("[role=dialog] p")).trim(), /^Delete the token “nightly”\?/);
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(`${panel("API tokens")} p.muted:text-is("You have no API tokens.")`);
      assert.equal(sql(srv, "SELECT count(*) FROM api_tokens"), "0");
      assert.equal(await davStatus(srv, "admin", made), 401);
      // The only console errors are the two refusals provoked above.
      assert.deepEqual(
        seen.console.map((l) => /status of (\d+).*?(\/api\/\S+)/.exec(l)?.slice(1).join(" ") ?? l),
        ["401 /api/auth/password", "503 /api/auth/totp/enroll"],
      );
    }));

  test("two-factor sign-in set up with the server's key, asked at sign-in, and turned off", (t) =>
    onFreshServer(t, { name: "browser_account_totp", env: { TAVMO_SECRET_KEY: "browser-test-secret-key-0123456789abcdef" } }, async (page, srv, ctx, seen) => {
      await intoAccount(page, srv);
      const tfa = panel("Two-factor sign-in");
      await page.click(`${tfa} button[name=enroll]`);
      await page.waitForSelector(`${tfa} img.qr`);
      const secret = await page.inputValue(`${tfa} .once-password`);
      assert.match(secret, /^[A-Z2-7]{16,}=*$/);
      // A wrong code: the server's sentence under the field, still off.
      const wrong = String((Number(totp(secret)) + 500000) % 1000000).padStart(6, "0");
      await page.fill(`${tfa} input[name="code"]`, wrong);
      await page.click(`${tfa} button[type=submit]`);
      await page.waitForSelector(`${tfa} .field-error, ${tfa} .banner`);
      assert.doesNotMatch((await page.textContent(`${tfa} .field-error, ${tfa} .banner`)).trim(), /^[a-z_]+$/);
      assert.equal(sql(srv, "SELECT totp_enabled FROM users WHERE id = 1"), "0");
      // The app's code turns it on; the recovery codes are shown once.
      await page.fill(`${tfa} input[name="code"]`, totp(secret));
      await page.click(`${tfa} button[type=submit]`);
      await page.waitForSelector(`${tfa} .notice:text-is("Two-factor sign-in is on.")`);
      assert.ok((await page.textContent(`${tfa} pre.codes`)).trim().split("\n").length >= 5, "recovery codes");
      assert.equal(sql(srv, "SELECT totp_enabled FROM users WHERE id = 1"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "account-totp.png"), fullPage: true });
      // A sign-in with the password alone is asked for the code now.
      const bare = await call(srv, "", "POST", "/api/auth/login", { email: srv.email, password: srv.password });
      assert.equal(bare.status, 401);
      assert.equal(bare.body.totp_required, true);
      // Turned off with the password and a code.
      await page.fill(`${tfa} input[name="totp_password"]`, srv.password);
      await page.fill(`${tfa} input[name="totp_off_code"]`, totp(secret));
      await page.click(`${tfa} form button[type=submit]`);
      await page.waitForSelector(`${tfa} .notice:text-is("Two-factor sign-in is off.")`);
      assert.equal(sql(srv, "SELECT totp_enabled FROM users WHERE id = 1"), "0");
      assert.equal((await call(srv, "", "POST", "/api/auth/login", { email: srv.email, password: srv.password })).status, 200);
      assert.deepEqual(
        seen.console.map((l) => /status of (\d+).*?(\/api\/\S+)/.exec(l)?.slice(1).join(" ") ?? l),
        ["401 /api/auth/totp/verify"],
      );
    }));

  test("in Turkish, for an account that is no administrator", (t) =>
    onFreshServer(t, { name: "browser_account_tr", locale: "tr-TR" }, async (page, srv) => {
      const admin = await session(srv);
      const made = await call(srv, admin, "POST", "/api/admin/users", { email: "pat@example.test", password: "correct-horse", locale: "tr" });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      await page.goto(`${srv.origin}/drive/`);
      await page.waitForSelector('input[name="password"]');
      assert.equal((await signIn(page, "pat@example.test", "correct-horse")).status(), 200);
      await page.waitForSelector("button.who");
      await page.click("button.who");
      await page.click('[role=menu] a:has-text("Hesap")');
      await page.waitForURL(`${srv.origin}/admin/account`);
      await page.waitForSelector(".account-page");
      assert.equal(await heading(page), "Hesap");
      assert.equal(await page.$(".admin-nav"), null);
      assert.equal(await page.$(".password-nudge"), null, "only the first administrator is asked");
      await page.click("button[name=new_token]");
      await page.fill('[role=dialog] input[name="label"]', "yedek");
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(".once-password");
      assert.equal((await page.textContent(`${panel("API anahtarları")} .warning`)).trim(), "Yalnızca şimdi gösteriliyor. Kapatmadan önce kopyalayın.");
      assert.equal(sql(srv, "SELECT u.email || '|' || t.scopes FROM api_tokens t JOIN users u ON u.id = t.user_id"), "pat@example.test|read");
      await page.screenshot({ path: join(ARTEFACTS, "account-tr.png"), fullPage: true });
    }));

  test("in Turkish: the first administrator asked to change the generated password, until another administrator sets it", (t) =>
    onFreshServer(t, { name: "browser_account_nudge_tr", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await ctx.addCookies([{ name: "tavmo_session", value: await session(srv), url: srv.origin }]);
      await page.goto(`${srv.origin}/admin/users`);
      await page.waitForSelector(".password-nudge");
      assert.equal((await page.textContent(".password-nudge")).replace(/\s+/g, " ").trim(),
        "Hâlâ kurulumda üretilen ve sunucunun veri klasöründeki bir dosyaya yazılmış parolayla giriş yapıyorsunuz. Kendi parolanızı seçin");
      await page.screenshot({ path: join(ARTEFACTS, "account-nudge-tr.png") });
      // Another administrator sets a new password for the account: the
      // generated one is gone, and so is the nudge.
      const token = await session(srv);
      const other = await call(srv, token, "POST", "/api/admin/users", { email: "eve@example.test", password: "correct-horse", role: "admin" });
      assert.equal(other.status, 200, JSON.stringify(other.body));
      const eve = await session(srv, "eve@example.test", "correct-horse");
      const first = Number(sql(srv, `SELECT id FROM users WHERE email = '${srv.email}'`));
      const reset = await call(srv, eve, "PATCH", `/api/admin/users/${first}`, { password: "a new one chosen by eve" });
      assert.equal(reset.status, 200, JSON.stringify(reset.body));
      await ctx.addCookies([{ name: "tavmo_session", value: await session(srv, srv.email, "a new one chosen by eve"), url: srv.origin }]);
      await page.goto(`${srv.origin}/drive/`);
      await page.waitForSelector("button.who");
      assert.equal(await page.$(".password-nudge"), null);
      assert.equal(sql(srv, "SELECT count(*) FROM settings WHERE setting_key = 'auth.first_run_password'"), "0");
      assert.deepEqual(seen.console, []);
    }));
});

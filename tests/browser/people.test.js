// Sharing with people in the file manager in Chromium: the administrator
// gives Bob editor of docs through the dialog, lowers him to viewer and
// removes him; a refusal shows the server's sentence; for Bob as a viewer
// of the folder the button is disabled; invitations by e-mail make a link,
// grant a known address and make an account, each told in words. Under a
// base path, Bob uploads into the folder as an editor and is refused with
// the server's sentence once lowered to viewer, and an invitation mails a
// link through a private SMTP sink. In English, and in Turkish on a
// 390-pixel screen.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, TMP, account, call, eventually, intoAdministration, session, signIn, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };
const SMTP = fileURLToPath(new URL("../../scripts/smtp-private.sh", import.meta.url));

// The private SMTP sink in dir: { port } once it runs, { skip } when it
// cannot start, and stop().
function smtpSink(dir) {
  execFileSync("bash", [SMTP, "start", dir], { stdio: "ignore" });
  const stop = () => execFileSync("bash", [SMTP, "stop", dir], { stdio: "ignore" });
  const skip = existsSync(join(dir, "skip")) ? readFileSync(join(dir, "skip"), "utf8").trim() : "";
  if (skip) return { skip, stop };
  return { port: readFileSync(join(dir, "port"), "utf8").trim(), stop };
}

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

  test("under a base path: Bob's upload as an editor, refused as a viewer, and a link sent by mail", async (t) => {
    const sink = smtpSink(join(TMP, "browser_people_base_sink"));
    try {
      if (sink.skip) return t.skip(`no SMTP sink: ${sink.skip}`);
      await onFreshServer(t, { name: "browser_people_base", dirs: ["docs"], env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv, ctx) => {
        const signedIn = await call(srv, "", "POST", "/files/api/auth/login", { email: srv.email, password: srv.password });
        assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
        const token = signedIn.body.token;
        const mail = await call(srv, token, "PATCH", "/files/api/admin/settings", { "smtp.host": "127.0.0.1", "smtp.port": sink.port, "smtp.from": "Tavmo <noreply@example.test>" });
        assert.equal(mail.status, 200, JSON.stringify(mail.body));
        const verified = await call(srv, token, "POST", "/files/api/admin/settings/smtp-test", {});
        assert.deepEqual(verified.body, { ok: true, sent: false });
        const made = await call(srv, token, "POST", "/files/api/admin/users", { email: "bob@example.test", password: "correct-horse" });
        assert.equal(made.status, 200, JSON.stringify(made.body));
        const bob = made.body.id;
        sql(srv, "UPDATE users SET username = 'bob', display_name = 'bob' WHERE email = 'bob@example.test'");
        sql(srv, "UPDATE storages SET rbac_enabled = 1");
        await openDrive(page, srv, "/drive/local", "/files");
        await page.click(row("docs"));
        await page.click("[role=toolbar] button[name=people]");
        await giveTo(page, "bob", "editor");
        await page.waitForSelector(".people .notice:has-text('bob now has access.')");

        const other = await ctx.browser().newContext({ locale: "en-US" });
        try {
          const b = await other.newPage();
          const seen = watch(b, srv.origin);
          await b.goto(`${srv.origin}/files/drive/local/docs`);
          await b.waitForSelector('input[name="password"]');
          assert.equal((await signIn(b, "bob@example.test", "correct-horse")).status(), 200);
          await b.waitForSelector("[role=listbox]");
          await eventually(async () => !(await b.textContent(".fm-status")).includes("…"), "Bob's listing");
          const chooser = b.waitForEvent("filechooser");
          await b.click("[role=toolbar] button:has-text('Upload')");
          await (await chooser).setFiles({ name: "by-bob.txt", mimeType: "text/plain", buffer: Buffer.from("from bob\n") });
          const done = b.locator(".fm-uploads li.job:has([aria-label='by-bob.txt']) .job-state");
          await eventually(async () => (await done.textContent().catch(() => "")).trim() === "Uploaded.", "Bob's upload");
          assert.equal(readFileSync(join(srv.files, "docs", "by-bob.txt"), "utf8"), "from bob\n");
          await b.waitForSelector(row("by-bob.txt"));

          // Lowered to viewer by the owner, Bob's next upload is refused
          // by the server, which the page says in a sentence.
          await page.selectOption('.people li.direct[data-holder="bob"] select', "viewer");
          await page.waitForSelector(".people .notice:has-text('The access of bob was changed.')");
          await b.setInputFiles("input.chooser", { name: "late.txt", mimeType: "text/plain", buffer: Buffer.from("late\n") });
          const late = b.locator(".fm-uploads li.job:has([aria-label='late.txt']) .job-state");
          await eventually(async () => {
            const said = (await late.textContent().catch(() => "")).trim();
            return said !== "" && said !== "Waiting…" && !said.includes(" of ");
          }, "the refused upload's outcome");
          const said = (await late.textContent()).trim();
          assert.notEqual(said, "Uploaded.");
          assert.ok(/^[A-Z].*[.!]$/.test(said) && !/_/.test(said), `a sentence, not a code: ${said}`);
          assert.ok(!existsSync(join(srv.files, "docs", "late.txt")), "nothing written");
          // As a viewer Bob still sees what is there.
          await b.click("[role=toolbar] button:has-text('Refresh')");
          await b.waitForSelector(row("by-bob.txt"));
          await b.screenshot({ path: join(ARTEFACTS, "people-viewer-upload-refused.png"), fullPage: true });
          assert.deepEqual(seen.errors, []);
          assert.deepEqual(seen.foreign, []);
        } finally {
          await other.close();
        }

        await page.fill(".people input[name=invite_email]", "stranger@example.test");
        await page.selectOption(".people select[name=invite_level]", "viewer");
        await page.click(".people button[name=invite]");
        await page.waitForSelector(".invited .notice:has-text('Link sent to stranger@example.test.')");
        // Mailed, the link is not shown: it went to the person invited.
        assert.equal(await page.$(".invited a"), null);
        const link = `${srv.origin}/files/s/${sql(srv, "SELECT token FROM shares")}`;
        const box = join(TMP, "browser_people_base_sink", "mail");
        await eventually(async () => existsSync(join(box, "1.eml")), "the link's mail");
        assert.match(readFileSync(join(box, "1.env"), "utf8"), /stranger@example\.test/);
        assert.ok(readFileSync(join(box, "1.eml"), "utf8").includes(link), "the mail carries the link under the base path");
        assert.equal(sql(srv, `SELECT count(*) FROM file_grants WHERE user_id = ${bob}`), "1");
        await page.screenshot({ path: join(ARTEFACTS, "people-link-sent.png"), fullPage: true });

        // A file in docs shows Bob's grant as inherited, with where it comes from.
        await page.goto(`${srv.origin}/files/drive/local/docs`);
        await page.waitForSelector(row("by-bob.txt"));
        await page.click(row("by-bob.txt"));
        await page.click("[role=toolbar] button[name=people]");
        const from = page.locator('.people li.inherited[data-holder="bob"]');
        await from.waitFor();
        assert.equal((await from.locator(".muted").textContent()).trim(), "Viewer · from /docs");
        assert.equal(await page.locator(".people li.direct").count(), 0);
      });
    } finally {
      sink.stop();
    }
  });

  test("the quick start's storage: per-folder access switched on in its editor, a folder shared with one person", (t) =>
    onFreshServer(t, {
      name: "browser_people_seeded",
      // As scripts/run.sh seeds it: "Files", in the data folder.
      storageInData: true,
      env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" },
      dirs: ["team", "hr"],
      files: { "team/plan.txt": "the plan\n", "hr/pay.txt": "pay\n" },
    }, async (page, srv, ctx) => {
      await account(srv, "bob@example.test");
      await account(srv, "carol@example.test");
      sql(srv, "UPDATE users SET username = substr(email, 1, instr(email, '@') - 1), display_name = substr(email, 1, instr(email, '@') - 1) WHERE email LIKE '%@example.test'");
      await intoAdministration(page, srv, "", "Administration");
      await page.click('.admin-nav a:has-text("Storages")');
      await page.click('tr[data-name="Files"] a');
      const rbac = page.locator("input[name=rbac_enabled]");
      await rbac.waitFor();
      assert.equal(await rbac.isChecked(), false);
      assert.match(await page.textContent("#rbac-hint"), /^Off: every account that may use this storage sees all of its files\./);
      await rbac.check();
      await page.click("button[type=submit]");
      await page.waitForSelector(".notice:has-text('Files is saved.')");
      assert.equal(await page.locator(".banner").count(), 0);
      assert.equal(sql(srv, "SELECT rbac_enabled FROM storages WHERE name = 'Files'"), "1");
      assert.match(await page.textContent("#rbac-hint"), /^On: administrators see everything;/);
      await page.screenshot({ path: join(ARTEFACTS, "people-seeded-storage.png"), fullPage: true });

      // The interval alone can be changed too, the folder left where it is.
      const interval = await call(srv, await session(srv), "PATCH", `/api/admin/storages/${sql(srv, "SELECT id FROM storages WHERE name = 'Files'")}`, { sync_interval_s: 600 });
      assert.equal(interval.status, 200, JSON.stringify(interval.body));

      await page.goto(`${srv.origin}/drive/Files`);
      await page.waitForSelector(row("team"));
      await page.click(row("team"));
      await page.click("[role=toolbar] button[name=people]");
      await page.waitForSelector(".people .own-level");
      await giveTo(page, "bob", "viewer");
      await page.waitForSelector(".people .notice:has-text('bob now has access.')");

      // Bob sees the folder shared with him and nothing else; Carol sees
      // nothing, and finds nothing either.
      const sees = async (email) => {
        const other = await ctx.browser().newContext({ locale: "en-US" });
        try {
          const p = await other.newPage();
          const seen = watch(p, srv.origin);
          await p.goto(`${srv.origin}/drive/Files`);
          await p.waitForSelector('input[name="password"]');
          assert.equal((await signIn(p, email, "correct-horse")).status(), 200);
          await p.waitForURL((u) => u.pathname.startsWith("/drive/"));
          await eventually(async () => /\d items?$/.test((await p.textContent(".fm-status").catch(() => "")).trim()), `${email}'s listing`);
          const names = await p.$$eval("[role=listbox] [role=option]", (els) => els.map((e) => e.dataset.name));
          const found = await call(srv, await session(srv, email, "correct-horse"), "GET", "/api/files/search?q=plan");
          assert.deepEqual(seen.errors, []);
          return { names, found: (found.body.results || []).map((f) => f.path) };
        } finally {
          await other.close();
        }
      };
      assert.deepEqual(await sees("bob@example.test"), { names: ["team"], found: ["/team/plan.txt"] });
      assert.deepEqual(await sees("carol@example.test"), { names: [], found: [] });
      await page.screenshot({ path: join(ARTEFACTS, "people-seeded-shared.png"), fullPage: true });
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

// The settings of the administration in Chromium: a changed mail server
// without the password is refused under the password and a reload shows
// the stored server; the accent's hover colour shown as it is typed; the
// mail test in words; a protection value out of range refused under its
// field with nothing stored; the instance settings; a tenant's own
// administrator sees only branding; at the root, under a base path and in
// Turkish.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, asTenantAdmin, call, eventually, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const SMTP = fileURLToPath(new URL("../../scripts/smtp-private.sh", import.meta.url));
const onFreshServer = withChromium();
const KEY = { TAVMO_SECRET_KEY: "browser settings test key of 32 bytes" };

async function intoSettings(page, srv, prefix, admin, section) {
  await intoAdministration(page, srv, prefix, admin);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/settings`);
  await page.waitForSelector("form.settings-form.branding");
}

describe("settings in a browser", () => {
  test("at the root: the mail password kept with its server, the accent, the mail test, protection, instance", (t) =>
    onFreshServer(t, { name: "browser_settings", env: KEY }, async (page, srv) => {
      const token = await session(srv);
      const mail = await call(srv, token, "PATCH", "/api/admin/settings", {
        "smtp.host": "127.0.0.1",
        "smtp.port": "9",
        "smtp.from": "Tavmo <noreply@example.test>",
        "smtp.password": "mail-password-of-the-test",
      });
      assert.equal(mail.status, 200, JSON.stringify(mail.body));
      await intoSettings(page, srv, "", "Administration", "Settings");

      await page.waitForSelector("form.mail .secret-set:has-text('•••')");
      await page.fill("form.mail input[name='smtp.host']", "mail2.example.test");
      await page.fill("form.mail input[name='smtp.port']", "2525");
      await page.click("form.mail button.save");
      const under = page.locator("form.mail .secret .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "The server or its protection changed: type the password again. A saved password is only sent where it was saved for.");
      assert.equal(await page.inputValue("form.mail input[name='smtp.host']"), "mail2.example.test", "what was typed stays");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'smtp.port'"), "9", "nothing half-saved");
      await page.screenshot({ path: join(ARTEFACTS, "settings-secret-needed.png"), fullPage: true });
      await page.reload();
      await page.waitForSelector("form.mail input[name='smtp.host']");
      assert.equal(await page.inputValue("form.mail input[name='smtp.host']"), "127.0.0.1");

      // The mail test says what happened in a sentence.
      await page.click("form.mail button.send-test");
      await page.waitForSelector("form.mail .test-outcome");
      assert.equal((await page.textContent("form.mail .test-outcome")).trim(), "The mail server could not be reached.");

      // The accent's colours follow what is typed.
      await page.fill("form.branding input[name='branding.accent']", "#2f6ceb");
      // The swatches follow the typed value (an earlier accent's may stand
      // until the form has drawn again).
      await page.waitForSelector("form.branding .swatch.hover[data-colour='#275bc7']");
      assert.equal(await page.getAttribute("form.branding .swatch.text", "data-colour"), "#ffffff");
      await page.click("form.branding button.save");
      await page.waitForSelector("form.branding .saved-note");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'branding.accent'"), "#2f6ceb");
      await page.screenshot({ path: join(ARTEFACTS, "settings-branding.png") });

      // Protection: 0 days in the trash is refused and nothing is stored.
      await page.waitForSelector("form.protection input[name=trash_retention_days]");
      await page.fill("form.protection input[name=trash_retention_days]", "0");
      await page.fill("form.protection input[name=versions_keep_n]", "5");
      await page.click("form.protection button.save");
      const days = page.locator("form.protection label:has(input[name=trash_retention_days]) .field-error");
      await days.waitFor();
      assert.equal((await days.textContent()).trim(), "Enter a whole number from 1 to 3650.");
      assert.equal(sql(srv, "SELECT count(*) FROM settings WHERE setting_key IN ('trash.retention_days', 'versions.keep_n')"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "settings-protection-refused.png") });
      await page.reload();
      await page.waitForSelector("form.protection input[name=trash_retention_days]");
      assert.equal(await page.inputValue("form.protection input[name=trash_retention_days]"), "30");

      // The virus scanner: none on this server, told in a sentence; a save
      // window under its bounds refused under its field; switching
      // scanning off is kept and asks for a restart.
      const avState = page.locator("form.protection .av-status");
      assert.equal((await avState.textContent()).trim(),
        "No virus scanner was found on this server. Install ClamAV (clamscan or clamdscan), or give the address of a clamd daemon.");
      await page.fill("form.protection input[name=av_save_scan_window_minutes]", "1");
      await page.click("form.protection button.save");
      const win = page.locator("form.protection label:has(input[name=av_save_scan_window_minutes]) .field-error");
      await win.waitFor();
      assert.equal((await win.textContent()).trim(), "Enter a whole number from 2 to 60.");
      await page.fill("form.protection input[name=av_save_scan_window_minutes]", "10");
      await page.uncheck("form.protection input[name=av_enabled]");
      await page.click("form.protection button.save");
      await page.waitForSelector("form.protection .saved-note");
      assert.equal((await avState.textContent()).trim(), "Virus scanning is switched off: files are not scanned.");
      await page.waitForSelector("form.protection .av-restart");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'antivirus.enabled'"), "false");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'antivirus.save_scan_window_minutes'"), "10");
      assert.equal((await page.locator("form.protection label:has(input[name=av_save_scan_window_minutes]) small").textContent()).trim(), "From 2 to 60.");
      await page.screenshot({ path: join(ARTEFACTS, "settings-protection-scanner.png"), fullPage: true });

      // The instance settings, one row saved on its own.
      await page.click("a.instance-link");
      await page.waitForURL(`${srv.origin}/admin/settings/instance`);
      await page.waitForSelector(".instance-settings .setting-row");
      // Each setting in words, its key beside it; a row saved on its own.
      const sync = page.locator('.setting-row[data-key="sync.default_interval_minutes"]');
      assert.equal((await sync.locator(".key").textContent()).trim(), "How often storages are compared with their files sync.default_interval_minutes");
      await sync.locator("input[name='sync.default_interval_minutes']").fill("30");
      await sync.locator("button[type=submit]").click();
      await page.waitForSelector(".instance-settings .notice:has-text('How often storages are compared with their files saved.')");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'sync.default_interval_minutes'"), "30");
      await page.screenshot({ path: join(ARTEFACTS, "settings-instance.png") });
    }));

  test("the mail test is of the form on the screen, and its mail names the site", async (t) => {
    const dir = join(TMP, "browser_settings_mail_sink");
    execFileSync("bash", [SMTP, "start", dir], { stdio: "ignore" });
    try {
      const skip = existsSync(join(dir, "skip")) ? readFileSync(join(dir, "skip"), "utf8").trim() : "";
      if (skip) return t.skip(`no SMTP sink: ${skip}`);
      const port = readFileSync(join(dir, "port"), "utf8").trim();
      await onFreshServer(t, { name: "browser_settings_mail", env: KEY }, async (page, srv) => {
        await intoSettings(page, srv, "", "Administration", "Settings");
        // Nothing saved yet: the form is filled in and tested as it stands.
        await page.fill("form.mail input[name='smtp.host']", "127.0.0.1");
        await page.fill("form.mail input[name='smtp.port']", port);
        await page.fill("form.mail input[name='smtp.from']", "Tavmo <noreply@example.test>");
        await page.fill("form.mail input[name=test_to]", "ops@example.test");
        assert.equal((await page.textContent("form.mail button.send-test")).trim(), "Save and send test mail");
        await page.click("form.mail button.send-test");
        await page.waitForSelector("form.mail .test-outcome");
        assert.equal((await page.textContent("form.mail .test-outcome")).trim(), "Sent to ops@example.test.");
        assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'smtp.port'"), port);
        assert.equal((await page.textContent("form.mail button.send-test")).trim(), "Send test mail");
        await page.screenshot({ path: join(ARTEFACTS, "settings-mail-test.png"), fullPage: true });
        const mail = readFileSync(join(dir, "mail", "1.eml"), "utf8");
        assert.match(mail, /^Subject: Test mail from Tavmo\r?$/m);
      });
    } finally {
      execFileSync("bash", [SMTP, "stop", dir], { stdio: "ignore" });
    }
  });

  test("a virus scanner that reaches no daemon: why nothing is scanned and how many files wait, in en and tr", (t) => {
    // clamdscan told of a socket where no daemon listens, and a clamscan
    // without signatures: nothing answers.
    const scanners = mkdtempSync(join(TMP, "browser-av-"));
    writeFileSync(join(scanners, "clamdscan.conf"), `LocalSocket ${join(scanners, "clamd.sock")}\n`);
    mkdirSync(join(scanners, "cd"));
    writeFileSync(join(scanners, "cd", "clamdscan"), `#!/bin/sh\nexec /usr/bin/clamdscan --config-file=${join(scanners, "clamdscan.conf")} "$@"\n`, { mode: 0o755 });
    mkdirSync(join(scanners, "db"));
    mkdirSync(join(scanners, "nodb"));
    writeFileSync(join(scanners, "nodb", "clamscan"), `#!/bin/sh\nexec /usr/bin/clamscan -d ${join(scanners, "db")} "$@"\n`, { mode: 0o755 });
    if (!existsSync("/usr/bin/clamdscan") || !existsSync("/usr/bin/clamscan")) {
      t.skip("ClamAV (clamdscan, clamscan) is not installed");
      return;
    }
    const env = { ...KEY, TAVMO_CLAMAV_BIN: join(scanners, "cd", "clamdscan"), PATH: `${join(scanners, "nodb")}:/usr/bin:/bin` };
    const files = { "report.pdf": "a report\n", "notes.txt": "notes\n" };
    return onFreshServer(t, { name: "browser_settings_av", env, files }, async (page, srv) => {
      // The catalogue finds the two files; they wait for a scanner.
      await eventually(() => sql(srv, "SELECT count(*) FROM ops_queue WHERE type = 'antivirus_scan' AND json_extract(payload, '$.waiting') = 1") === "2",
        "the two files wait for a scan");
      await intoSettings(page, srv, "", "Administration", "Settings");
      await page.waitForSelector("form.protection .av-status");
      const state = (await page.textContent("form.protection .av-status")).trim();
      assert.ok(state.startsWith("Files are not scanned: clamdscan reaches no clamd"), state);
      assert.equal((await page.textContent("form.protection .av-waiting")).trim(),
        "2 files wait for their scan and are scanned as soon as a scanner answers.");
      await page.screenshot({ path: join(ARTEFACTS, "settings-protection-scanner-down.png"), fullPage: true });
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector("form.protection .av-waiting");
      assert.ok((await page.textContent("form.protection .av-status")).trim().startsWith("Dosyalar taranmıyor: "));
      assert.equal((await page.textContent("form.protection .av-waiting")).trim(),
        "2 dosya taranmayı bekliyor; bir tarayıcı yanıt verir vermez taranacaklar.");
      await page.screenshot({ path: join(ARTEFACTS, "settings-protection-scanner-down-tr.png"), fullPage: true });
      rmSync(scanners, { recursive: true, force: true });
    });
  });

  test("at the root, multi-tenant: a tenant's administrator sees only branding, written as the tenant's own", (t) =>
    onFreshServer(t, { name: "browser_settings_tenant", env: { ...KEY, TAVMO_MULTI_TENANT: "true" }, viewport: { width: 390, height: 844 } }, async (page, srv, ctx) => {
      const { tenant } = await asTenantAdmin(srv, ctx);
      await page.goto(`${srv.origin}/admin/settings`);
      await page.waitForSelector("form.settings-form.branding");
      const forms = await page.$$eval("form.settings-form", (fs) => fs.map((f) => [...f.classList].filter((c) => c !== "panel" && c !== "settings-form").join(" ")));
      assert.deepEqual(forms, ["branding"]);
      assert.equal(await page.$("a.instance-link"), null);
      await page.fill("form.branding input[name='branding.name']", "Acme Files");
      await page.click("form.branding button.save");
      await page.waitForSelector("form.branding .saved-note");
      assert.equal(sql(srv, `SELECT value FROM settings WHERE setting_key = 'tenant.${tenant}.branding.name'`), "Acme Files");
      assert.equal(sql(srv, "SELECT count(*) FROM settings WHERE setting_key = 'branding.name'"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "settings-tenant-branding-390.png"), fullPage: true });
    }));

  test("under a base path: the sign-in protection saved", (t) =>
    onFreshServer(t, { name: "browser_settings_base", env: { ...KEY, TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      await intoSettings(page, srv, "/files", "Administration", "Settings");
      await page.fill("form.login input[name='login.ip_max_fails']", "20");
      await page.click("form.login button.save");
      await page.waitForSelector("form.login .saved-note");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'login.ip_max_fails'"), "20");
    }));

  test("in Turkish: a protection value out of range refused under its field", (t) =>
    onFreshServer(t, { name: "browser_settings_tr", locale: "tr-TR", env: KEY }, async (page, srv) => {
      await speak(srv, "tr");
      await intoSettings(page, srv, "", "Yönetim", "Ayarlar");
      await page.waitForSelector("form.protection input[name=drafts_limit]");
      await page.fill("form.protection input[name=drafts_limit]", "0");
      await page.click("form.protection button.save");
      const under = page.locator("form.protection label:has(input[name=drafts_limit]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "1 ile 1000 arasında bir tam sayı girin.");
      await page.screenshot({ path: join(ARTEFACTS, "settings-protection-tr.png"), fullPage: true });
    }));
});

// The administration's frame in Chromium: the way in from the file
// manager, the left navigation of the sections the caller may use, moving
// between them with the mouse, the keyboard and the browser's back and
// forward buttons, the system page, and the way in kept
// from those who may not use it; at the root, under a base path and in
// Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, intoAdministration, session, signIn, speak, sql, watch, withChromium } from "./harness.js";


const SECTIONS_EN = ["Dashboard", "Users", "Groups", "Roles", "Access grants", "Storages", "Tenants", "This tenant", "Appearance", "Settings", "Encryption",
  "Search", "Thumbnails", "Mail templates", "Webhooks", "Mail digests", "Replication", "Duplicate files", "Apps", "Plug-ins", "Usage", "Audit log", "System"];
const SECTIONS_TR = ["Pano", "Kullanıcılar", "Gruplar", "Roller", "Erişim izinleri", "Depolamalar", "Kiracılar", "Bu kiracı", "Görünüm", "Ayarlar", "Şifreleme",
  "Arama", "Küçük resimler", "E-posta şablonları", "Web kancaları", "E-posta özetleri", "Çoğaltma", "Yinelenen dosyalar", "Uygulamalar", "Eklentiler", "Kullanım", "Denetim kaydı", "Sistem"];

const onFreshServer = withChromium();

const navTexts = (page) => page.$$eval(".admin-nav a", (els) => els.map((e) => e.textContent.trim()));
const heading = async (page) => (await page.textContent(".admin-main h1")).trim();

// In a second browser context: signs in as email and runs body(page).
async function asOther(ctx, srv, email, password, body) {
  const other = await ctx.browser().newContext({ locale: "en-US" });
  try {
    const page = await other.newPage();
    const seen = watch(page, srv.origin);
    await page.goto(`${srv.origin}/admin/login`);
    assert.equal((await signIn(page, email, password)).status(), 200);
    await page.waitForURL(`${srv.origin}/drive/local`);
    await page.waitForSelector("button.who");
    await body(page);
    assert.deepEqual(seen.errors, [], `script errors of ${email}`);
    assert.deepEqual(seen.foreign, [], `requests of ${email} to other origins`);
  } finally {
    await other.close();
  }
}

describe("the administration in a browser", () => {
  test("at the root: the way in, the sections, the keyboard, back and forward, and who may come in", (t) =>
    onFreshServer(t, { name: "browser_admin" }, async (page, srv, ctx) => {
      await intoAdministration(page, srv, "", "Administration");
      assert.deepEqual(await navTexts(page), SECTIONS_EN);
      assert.equal(await page.getAttribute('.admin-nav a[aria-current="page"]', "href"), "/admin/users");
      assert.equal(await heading(page), "Users");
      assert.equal(await page.title(), "Users · Administration · Tavmo");

      // The keyboard reaches a section; its page opens and the heading
      // takes the focus.
      await page.focus('.admin-nav a:has-text("Users")');
      for (let i = SECTIONS_EN.indexOf("Users"); i < SECTIONS_EN.indexOf("System"); i++) await page.keyboard.press("Tab");
      assert.equal((await page.evaluate(() => document.activeElement.textContent)).trim(), "System");
      await page.keyboard.press("Enter");
      await page.waitForURL(`${srv.origin}/admin/system`);
      await page.waitForSelector(".system-pages a:has-text('File types')");
      assert.equal(await heading(page), "System");
      assert.equal(await page.evaluate(() => document.activeElement.tagName), "H1");
      await page.screenshot({ path: join(ARTEFACTS, "admin-section-system.png") });

      // Back and forward move between the sections without a reload.
      await page.evaluate(() => (window.stayed = true));
      await page.goBack();
      await page.waitForURL(`${srv.origin}/admin/users`);
      assert.equal(await heading(page), "Users");
      await page.goForward();
      await page.waitForURL(`${srv.origin}/admin/system`);
      assert.equal(await heading(page), "System");
      assert.equal(await page.evaluate(() => window.stayed), true, "no reload");

      // A section's own address opens it; one that goes deeper is no page.
      await page.goto(`${srv.origin}/admin/templates/mail.share`);
      await page.waitForSelector(".template-editor h2.key");
      assert.equal(await heading(page), "Mail templates");
      await page.goto(`${srv.origin}/admin/users/1/more`);
      await page.waitForSelector(".lead");
      assert.equal((await page.textContent(".lead")).trim(), "There is no page at this address.");

      // A plain account has no way in, and the address tells it so.
      const admin = await session(srv);
      for (const email of ["pat@example.test", "dele@example.test"]) {
        const made = await call(srv, admin, "POST", "/api/admin/users", { email, password: "correct-horse" });
        assert.equal(made.status, 200, JSON.stringify(made.body));
      }
      await asOther(ctx, srv, "pat@example.test", "correct-horse", async (pat) => {
        assert.equal(await pat.$("a.barlink"), null, "no Administration link");
        await pat.goto(`${srv.origin}/admin/users`);
        await pat.waitForSelector(".admin-main .banner");
        assert.equal((await pat.textContent(".admin-main .banner")).trim(), "Your account cannot use this part of the administration.");
        assert.deepEqual(await navTexts(pat), []);
        await pat.screenshot({ path: join(ARTEFACTS, "admin-denied.png") });
      });

      // An account holding admin.users sees the sections of that key its
      // endpoints let it into.
      sql(srv, "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"admin.users\":\"allow\"}' FROM users WHERE email = 'dele@example.test'");
      await asOther(ctx, srv, "dele@example.test", "correct-horse", async (dele) => {
        await dele.click('a.barlink:has-text("Administration")');
        await dele.waitForURL(`${srv.origin}/admin/users`);
        await dele.waitForSelector(".admin-nav a");
        assert.deepEqual(await navTexts(dele), ["Users", "Groups", "Roles"]);
        await dele.goto(`${srv.origin}/admin/system`);
        await dele.waitForSelector(".admin-main .banner");
        assert.equal((await dele.textContent(".admin-main .banner")).trim(), "Your account cannot use this part of the administration.");
      });
    }));

  test("at 390 px: every section fits the screen and the menu with Sign out is whole", (t) =>
    onFreshServer(t, { name: "browser_admin_phone", viewport: { width: 390, height: 844 } }, async (page, srv) => {
      await intoAdministration(page, srv, "", "Administration");
      const hrefs = await page.$$eval(".admin-nav a", (as) => as.map((a) => a.getAttribute("href")));
      const wide = [];
      for (const href of hrefs) {
        await page.goto(`${srv.origin}${href}`);
        await page.waitForSelector(".admin-nav a");
        await page.waitForLoadState("networkidle");
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        if (width > 390) wide.push(`${href} ${width}px`);
      }
      assert.deepEqual(wide, [], "sections wider than the screen");
      await page.goto(`${srv.origin}/admin/users`);
      await page.click("button.who");
      const out = await page.$eval("[role=menu] button.signout", (b) => { const r = b.getBoundingClientRect(); return { left: r.left, right: r.right }; });
      assert.ok(out.left >= 0 && out.right <= 390, `Sign out at ${JSON.stringify(out)}`);
      await page.screenshot({ path: join(ARTEFACTS, "admin-menu-390.png") });
    }));

  test("under a base path: the way in, a section's own address, and back to the files", (t) =>
    onFreshServer(t, { name: "browser_admin_base", env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      await intoAdministration(page, srv, "/files", "Administration");
      const hrefs = await page.$$eval(".admin-nav a", (els) => els.map((e) => e.getAttribute("href")));
      assert.ok(hrefs.length === SECTIONS_EN.length && hrefs.every((h) => h.startsWith("/files/admin/")), hrefs.join());
      await page.click('.admin-nav a:has-text("System")');
      await page.waitForURL(`${srv.origin}/files/admin/system`);
      await page.waitForSelector(".system-pages a[href='/files/admin/system/file-types']");
      await page.goto(`${srv.origin}/files/admin/system/file-types`);
      await page.waitForSelector(".file-types .kinds");
      assert.equal(await heading(page), "System");
      await page.click("a.barlink:has-text('Files')");
      await page.waitForURL(`${srv.origin}/files/drive/local`);
      await page.waitForSelector("[role=listbox]");
    }));

  test("in Turkish: the way in, the sections and the system page", (t) =>
    onFreshServer(t, { name: "browser_admin_tr", locale: "tr-TR" }, async (page, srv) => {
      await speak(srv, "tr");
      await intoAdministration(page, srv, "", "Yönetim");
      assert.deepEqual(await navTexts(page), SECTIONS_TR);
      await page.click('.admin-nav a:has-text("Sistem")');
      await page.waitForURL(`${srv.origin}/admin/system`);
      await page.waitForSelector(".system-pages a:has-text('Dosya türleri')");
      assert.equal(await page.title(), "Sistem · Yönetim · Tavmo");
      await page.screenshot({ path: join(ARTEFACTS, "admin-section-system-tr.png") });
    }));
});

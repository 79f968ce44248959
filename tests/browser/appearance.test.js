// Appearance → Themes as an administrator uses it in Chromium: a theme
// file imported shows as a card, becomes the page's colours once it is the
// default, previews and exports; a file without a required colour is
// refused with the server's sentence and adds no card; an operator
// stylesheet that hides everything hides the file manager but not the
// Appearance page, where the theme can still be deleted; an anonymous share
// page shows a brand name holding a tag as text. At the root, under a base
// path, and in Turkish on a 390-pixel screen.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, contrastOf, intoAdministration, session, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

const REQUIRED = ["--fe-bg", "--fe-bg-elev", "--fe-text", "--fe-text-muted", "--fe-border", "--fe-primary", "--fe-primary-hover", "--fe-primary-soft", "--fe-primary-ink", "--fe-danger", "--fe-warning", "--fe-ok"];

function variant(bg, ink) {
  const m = Object.fromEntries(REQUIRED.map((k) => [k, ink]));
  m["--fe-bg"] = bg;
  m["--fe-bg-elev"] = "#1c2a36";
  return m;
}

function themeFile(name, doc) {
  return { name, mimeType: "application/json", buffer: Buffer.from(JSON.stringify(doc)) };
}

const OCEAN = { tavmo_theme: 1, key: "ocean", name: "Ocean", light: variant("#101820", "#e6f0fa"), dark: variant("#05080b", "#e6f0fa") };
function withoutOk() {
  const light = { ...OCEAN.light };
  delete light["--fe-ok"];
  return { ...OCEAN, key: "broken", name: "Broken", light };
}

function setting(srv, key, value) {
  sql(srv, `INSERT INTO settings (setting_key, value) VALUES ('${key}', '${value}') ON CONFLICT(setting_key) DO UPDATE SET value = excluded.value`);
}

const background = (page, selector) => page.$eval(selector, (el) => getComputedStyle(el).backgroundColor);

// Opens Appearance from the left navigation and waits for the cards.
async function intoAppearance(page, srv, prefix, label) {
  await page.click(`.admin-nav a:has-text("${label}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/appearance/themes`);
  await page.waitForSelector('.theme-card[data-theme="default"]');
}

describe("themes in a browser", () => {
  test("the sign-in page of a new visitor carries the brand: name, logo and accent", (t) =>
    onFreshServer(t, { name: "browser_appearance_signin" }, async (page, srv) => {
      // A 1x1 picture as the logo.
      const logo = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
      setting(srv, "branding.name", "Acme Files");
      setting(srv, "branding.accent", "#0f766e");
      setting(srv, "branding.logo_url", logo);
      await page.goto(`${srv.origin}/admin/login`);
      await page.waitForSelector(".signin h1 img.brand-logo");
      assert.equal((await page.textContent(".signin h1")).trim(), "Acme Files");
      assert.equal(await page.getAttribute(".signin h1 img.brand-logo", "src"), logo);
      await page.waitForFunction(() => document.title.endsWith("· Acme Files"));
      // The accent on the sign-in button.
      assert.equal(await background(page, ".signin button[type=submit]"), "rgb(15, 118, 110)");
      await page.screenshot({ path: join(ARTEFACTS, "appearance-signin-brand.png") });
    }));

  test("at the root: import, default theme, preview, export, refusal, operator stylesheet, delete, share page brand", (t) =>
    onFreshServer(t, { name: "browser_appearance", dirs: ["Docs"] }, async (page, srv, ctx) => {
      // Set before the server first reads them (it keeps them 15 seconds).
      setting(srv, "branding.name", "<b>x</b>");
      setting(srv, "ui.default_theme", "custom:ocean");

      await intoAdministration(page, srv, "", "Administration");
      await intoAppearance(page, srv, "", "Appearance");
      assert.ok(await page.$(".appearance.fe-css-immune"), "the page is out of the operator stylesheet's reach");
      assert.equal(await page.locator(".theme-card").count(), 8, "the built-in themes");

      await page.setInputFiles("input.file-input", themeFile("ocean.json", OCEAN));
      await page.waitForSelector(".notice:has-text('The theme Ocean was imported.')");
      await page.waitForSelector('.theme-card[data-theme="custom:ocean"]');
      assert.equal(sql(srv, "SELECT theme_key || '|' || name FROM custom_themes"), "ocean|Ocean");

      // A file without --fe-ok: the server's sentence, no card, nothing kept.
      await page.setInputFiles("input.file-input", themeFile("broken.json", withoutOk()));
      const refused = page.locator(".appearance .banner");
      await refused.waitFor();
      assert.equal((await refused.textContent()).trim(), "The theme's light variant is missing --fe-ok.");
      assert.equal(await page.locator(".theme-card").count(), 9);
      assert.equal(sql(srv, "SELECT count(*) FROM custom_themes"), "1");

      // The preview paints the sample page with the theme.
      await page.click('.theme-card[data-theme="custom:ocean"] button.preview');
      assert.equal(await background(page, ".theme-preview .sample"), "rgb(16, 24, 32)");
      await page.screenshot({ path: join(ARTEFACTS, "appearance-themes.png"), fullPage: true });

      // Export downloads the theme document.
      const download = page.waitForEvent("download");
      await page.click('.theme-card[data-theme="custom:ocean"] button.export');
      const got = await download;
      assert.equal(got.suggestedFilename(), "ocean.tavmo-theme.json");
      const doc = JSON.parse(readFileSync(await got.path(), "utf8"));
      assert.equal(doc.tavmo_theme, 1);
      assert.equal(doc.key, "ocean");
      assert.equal(doc.light["--fe-bg"], "#101820");

      // Ocean is the default: the page itself takes its colours.
      await page.reload();
      await page.waitForSelector('.theme-card[data-theme="custom:ocean"] .default-badge');
      assert.equal(await background(page, "body"), "rgb(16, 24, 32)");
      // The rest of the page follows the dark theme too: the navigation and
      // a button read as text on the theme's colours, not as the theme's
      // light text on the browser's light surfaces or dark text on its own.
      for (const selector of [".admin-nav a", '.theme-card[data-theme="custom:ocean"] button.preview']) {
        const ratio = await contrastOf(page, selector);
        assert.ok(ratio >= 4.5, `${selector}: contrast ${ratio.toFixed(2)}`);
      }

      // An operator stylesheet that hides everything: the file manager goes,
      // the Appearance page stays and works.
      setting(srv, "ui.custom_css", "* {display:none !important}");
      setting(srv, "ui.custom_css_enabled", "true");
      await page.goto(`${srv.origin}/drive/`);
      await page.waitForFunction(() => document.getElementById("fe-operator-css")?.textContent.includes("@scope"));
      assert.equal(await page.locator(".files").isVisible(), false, "the file manager is hidden");
      await page.goto(`${srv.origin}/admin/appearance/themes`);
      await page.waitForSelector('.theme-card[data-theme="custom:ocean"]');
      assert.ok(await page.locator(".appearance").isVisible(), "the Appearance page is visible");
      await page.screenshot({ path: join(ARTEFACTS, "appearance-immune.png"), fullPage: true });
      await page.click('.theme-card[data-theme="custom:ocean"] button.delete');
      assert.equal((await page.textContent("dialog[open] .delete-what")).trim(), "Delete the theme Ocean? Where it is the default theme, the built-in default theme takes its place.");
      await page.click("dialog[open] button.danger");
      await page.waitForSelector(".notice:has-text('The theme Ocean was deleted.')");
      assert.equal(await page.$('.theme-card[data-theme="custom:ocean"]'), null);
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'ui.default_theme'"), "default");

      // An anonymous visitor of a share: the brand name is text.
      const made = await call(srv, await session(srv), "POST", "/api/files/share", { path: "local://Docs" });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      const visitor = await ctx.browser().newContext({ locale: "en-US" });
      try {
        const anon = await visitor.newPage();
        const seen = watch(anon, srv.origin);
        await anon.goto(`${srv.origin}/s/${made.body.token}`);
        await anon.waitForSelector(".public-brand .brand-name");
        assert.equal((await anon.textContent(".public-brand .brand-name")).trim(), "<b>x</b>");
        assert.equal(await anon.$(".public-head b"), null, "no markup from the name");
        await anon.screenshot({ path: join(ARTEFACTS, "appearance-share-brand.png"), fullPage: true });
        assert.deepEqual(seen.errors, [], "script errors of the visitor");
        assert.deepEqual(seen.foreign, [], "requests of the visitor to other origins");
      } finally {
        await visitor.close();
      }
    }));

  test("under a base path: a theme imported and previewed", (t) =>
    onFreshServer(t, { name: "browser_appearance_base", env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      await intoAdministration(page, srv, "/files", "Administration");
      await intoAppearance(page, srv, "/files", "Appearance");
      await page.setInputFiles("input.file-input", themeFile("ocean.json", OCEAN));
      await page.waitForSelector('.theme-card[data-theme="custom:ocean"]');
      await page.click('.theme-card[data-theme="custom:ocean"] button.preview');
      assert.equal(await background(page, ".theme-preview .sample"), "rgb(16, 24, 32)");
      // Keyboard: the import button is reached and named.
      await page.focus("button.import");
      assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Import a theme…");
    }));

  test("in Turkish on a phone: a refused theme file in Turkish, nothing added", (t) =>
    onFreshServer(t, { name: "browser_appearance_tr", locale: "tr-TR", viewport: PHONE }, async (page, srv) => {
      await speak(srv, "tr");
      await intoAdministration(page, srv, "", "Yönetim");
      await page.goto(`${srv.origin}/admin/appearance`);
      await page.waitForURL(`${srv.origin}/admin/appearance/themes`);
      await page.waitForSelector('.theme-card[data-theme="default"]');
      await page.setInputFiles("input.file-input", themeFile("broken.json", withoutOk()));
      const refused = page.locator(".appearance .banner");
      await refused.waitFor();
      assert.equal((await refused.textContent()).trim(), "Temanın açık çeşidinde --fe-ok eksik.");
      assert.equal(sql(srv, "SELECT count(*) FROM custom_themes"), "0");
      assert.equal(await page.locator(".theme-card").count(), 8);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 390, `the page fits the screen (${wide} px)`);
      await page.screenshot({ path: join(ARTEFACTS, "appearance-refused-tr.png"), fullPage: true });
    }));
});

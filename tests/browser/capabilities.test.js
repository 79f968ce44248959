// What the server offers decides what the pages show, in Chromium: on a
// server with apps off, no full-text index and no assistant set up (as its
// capabilities answer says), the file manager has no Apps or Assistant
// button, searches names only and opens an office document with no
// document server straight to the download; the administration still has
// its Apps and Search pages, which say the feature is off and where it is
// turned on, and the person's own assistant page says the assistant is not
// theirs here; nothing asks the old probes. On a server where they are on,
// every button is there. English and Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { modelProvider } from "./llm.js";
import { ARTEFACTS, call, eventually, session, speak, withChromium } from "./harness.js";
import { listed, openDrive, row } from "./drive.js";

const onFreshServer = withChromium();
const FILES = { "notes.txt": "quarterly figures\n", "plan.docx": "not opened here\n" };
const OFF = { TAVMO_APP_PLUGINS_DISABLED: "1", TAVMO_SEARCH_ENABLED: "0" };
const KEY = { TAVMO_SECRET_KEY: "browser capabilities key of 32 bytes!" };

// The endpoints the administration asked before the capabilities answer
// decided, one per platform section, and the file manager's assistant
// probe.
const OLD_PROBES = ["/api/admin/tenancy", "/api/admin/themes/", "/api/admin/search/settings", "/api/admin/webhooks",
  "/api/admin/replica/settings", "/api/admin/app-plugins/", "/api/admin/plugins/", "/api/admin/usage", "/api/admin/file-types",
  "/api/files/assistant"];
const probesIn = (paths) => paths.filter((p) => OLD_PROBES.includes(p));

const WORDS = {
  en: {
    locale: "en-US", admin: "Administration", apps: "Apps", search: "Search", system: "System", assistant: "AI assistant",
    office: /No document server is configured/,
    appsOff: "Apps were switched off in this server's configuration (TAVMO_APP_PLUGINS_DISABLED), so none can be installed or run.",
    indexOff: /^The full-text index is off on this server/,
    assistantOff: "The AI assistant is not available to you on this server.",
    menu: ["Account", "My links", "Trash", "Notifications", "AI assistant"],
  },
  tr: {
    locale: "tr-TR", admin: "Yönetim", apps: "Uygulamalar", search: "Arama", system: "Sistem", assistant: "Yapay zekâ asistanı",
    office: /belge sunucusu yapılandırılmamış/,
    appsOff: "Uygulamalar bu sunucunun yapılandırmasında kapatıldı (TAVMO_APP_PLUGINS_DISABLED); hiçbiri kurulamaz ve çalıştırılamaz.",
    indexOff: /^Bu sunucuda tam metin dizini kapalı/,
    assistantOff: "Yapay zekâ asistanı bu sunucuda size açık değil.",
    menu: ["Hesap", "Bağlantılarım", "Çöp kutusu", "Bildirimler", "Yapay zekâ asistanı"],
  },
};

// The paths of the page's requests to the server, in order.
function requested(page, origin) {
  const paths = [];
  page.on("request", (r) => {
    if (r.url().startsWith(origin + "/")) paths.push(new URL(r.url()).pathname);
  });
  return paths;
}

// The capabilities answer the page reads when it starts.
function capsRead(page) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === "/api/capabilities").then((r) => r.json());
}

async function menuEntries(page) {
  await page.click("button.who");
  await page.waitForSelector("[role=menu] a[role=menuitem]");
  const got = await page.$$eval("[role=menu] a[role=menuitem]", (els) => els.map((e) => e.textContent.trim()));
  await page.keyboard.press("Escape");
  return got;
}

const navEntries = (page) => page.$$eval(".admin-nav a", (els) => els.map((e) => e.firstChild.textContent.trim()));

async function searchFor(page, words) {
  await page.fill(".fm-search", words);
  await page.press(".fm-search", "Enter");
  await page.waitForSelector("h1:has-text('" + words + "')");
}

async function intoAdmin(page, srv, w) {
  await page.click(`a.barlink:has-text("${w.admin}")`);
  await page.waitForURL(`${srv.origin}/admin/dashboard`);
  await page.waitForSelector(".admin-nav a");
}

describe("what the server offers, in a browser", () => {
  for (const lang of ["en", "tr"]) {
    const w = WORDS[lang];
    test(`apps, search and the assistant off: no buttons for them, their pages say why (${lang})`, (t) =>
      onFreshServer(t, { name: `browser_caps_off_${lang}`, env: OFF, files: FILES, locale: w.locale }, async (page, srv, ctx, seen) => {
        if (lang !== "en") await speak(srv, lang);
        const paths = requested(page, srv.origin);
        const caps = capsRead(page);
        await openDrive(page, srv, "/drive/local");
        const c = await caps;
        assert.equal(c.app_plugins.enabled, false, "apps off");
        assert.equal(c.search_enabled, false, "no full-text index");
        assert.equal(c.assistant?.button, false, "no assistant button");
        assert.equal(c.assistant?.permitted, true, "the person may use the assistant");
        assert.equal(c.onlyoffice_url, "", "no document server");
        assert.equal(c.external?.onlyoffice?.enabled, false, "the document server listed as off");

        const toolbar = page.locator("[role=toolbar]");
        await toolbar.locator("button[name=new_doc]").waitFor();
        assert.equal(await toolbar.locator("button[name=apps]").count(), 0, "no Apps button");
        assert.equal(await toolbar.locator("button[name=assistant]").count(), 0, "no Assistant button");
        assert.deepEqual(await menuEntries(page), w.menu, "the assistant's own page stays in the menu");

        // Names only: the content search is not asked.
        await searchFor(page, "notes");
        await eventually(async () => (await listed(page)).includes("notes.txt"), "the name found");
        assert.ok(!paths.includes("/api/files/search"), "no content search asked");
        await page.press(".fm-search", "Escape");

        // An office document opens to its download, without asking for an editor.
        await page.click(row("plan.docx"));
        await page.keyboard.press("Enter");
        await page.waitForSelector("[role=dialog] .notice");
        assert.match(await page.textContent("[role=dialog] .notice"), w.office);
        assert.ok(await page.getAttribute("[role=dialog] a[name=office_download]", "href"));
        assert.ok(!paths.some((p) => p.startsWith("/api/files/onlyoffice/")), "no editor configuration asked");
        await page.keyboard.press("Escape");
        await page.waitForSelector("[role=dialog]", { state: "detached" });

        await intoAdmin(page, srv, w);
        const nav = await navEntries(page);
        assert.deepEqual(probesIn(paths), [], "no probes asked");
        assert.ok([w.apps, w.search, w.system].every((s) => nav.includes(s)), `the pages of what is off stay: ${nav}`);
        await page.screenshot({ path: join(ARTEFACTS, `capabilities-off-${lang}.png`), fullPage: true });

        // Each says the feature is off and where it is turned on.
        await page.click(`.admin-nav a:has-text("${w.apps}")`);
        await page.waitForURL(`${srv.origin}/admin/apps`);
        await page.waitForSelector(".apps-off");
        assert.equal((await page.textContent(".apps-off")).trim(), w.appsOff);
        assert.equal(await page.locator(".apps-admin button, .apps-admin input").count(), 0, "no controls while apps are off");
        await page.click(`.admin-nav a:has-text("${w.search}")`);
        await page.waitForURL(`${srv.origin}/admin/search`);
        await page.waitForSelector(".search-index .index-off");
        assert.match((await page.textContent(".search-index .index-off")).trim(), w.indexOff);
        await page.screenshot({ path: join(ARTEFACTS, `capabilities-off-search-${lang}.png`), fullPage: true });
        await page.goto(`${srv.origin}/admin/assistant`);
        await page.waitForSelector(".assistant-prefs .notice");
        assert.equal((await page.textContent(".assistant-prefs .notice")).trim(), w.assistantOff);
        await page.screenshot({ path: join(ARTEFACTS, `capabilities-off-assistant-${lang}.png`), fullPage: true });
        assert.deepEqual(seen.console, [], "console errors");
      }));
  }

  test("apps, search and the assistant on: their entries are there", async (t) => {
    const llm = modelProvider();
    if (llm.skip) return t.skip(`the test model provider cannot start: ${llm.skip}`);
    t.after(llm.stop);
    const w = WORDS.en;
    return onFreshServer(t, { name: "browser_caps_on", env: KEY, files: FILES }, async (page, srv, ctx, seen) => {
      const on = await call(srv, await session(srv), "PATCH", "/api/admin/assistant",
        { enabled: true, provider: "openai", base_url: `${llm.base}/v1`, model: "m", api_key: "sk-browser-caps" });
      assert.equal(on.status, 200, JSON.stringify(on.body));
      const paths = requested(page, srv.origin);
      const caps = capsRead(page);
      await openDrive(page, srv, "/drive/local");
      const c = await caps;
      assert.equal(c.app_plugins.enabled, true, "apps on");
      assert.equal(c.search_enabled, true, "full-text index on");
      assert.equal(c.assistant?.button, true, "the assistant's button");

      const toolbar = page.locator("[role=toolbar]");
      await toolbar.locator("button[name=apps]").waitFor();
      await toolbar.locator("button[name=assistant]").waitFor();
      assert.deepEqual(await menuEntries(page), w.menu);

      // The content search is asked beside the names.
      await searchFor(page, "quarterly");
      await eventually(async () => paths.includes("/api/files/search"), "the content search asked");
      await page.press(".fm-search", "Escape");
      await page.screenshot({ path: join(ARTEFACTS, "capabilities-on-drive.png"), fullPage: true });

      await intoAdmin(page, srv, w);
      const nav = await navEntries(page);
      assert.deepEqual(probesIn(paths), [], "no probes asked");
      assert.ok([w.apps, w.search, w.system].every((s) => nav.includes(s)), `Apps, Search and System: ${nav}`);
      await page.click(`.admin-nav a:has-text("${w.apps}")`);
      await page.waitForURL(`${srv.origin}/admin/apps`);
      await page.waitForSelector(".apps-admin ul.runtime li");
      assert.equal(await page.locator(".apps-off").count(), 0, "apps on: no sentence of them off");
      await page.goto(`${srv.origin}/admin/assistant`);
      await page.waitForSelector(".assistant-prefs input[name=confirm_all]");
      await page.screenshot({ path: join(ARTEFACTS, "capabilities-on-admin.png"), fullPage: true });
      assert.deepEqual(seen.console, [], "console errors");
    });
  });
});

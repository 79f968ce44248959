// Setting an app up and adding files to an app in Chromium, with the test
// guest "links" (one route and a setup step of its own) and an interface
// app that reads dictionaries, both installed by the app tool on the
// stopped server's data folder: a path the server keeps for itself shows
// its sentence under Path, finishing before the app's own step says so,
// an address is added, the app's step is finished and so is the setup;
// erasing asks for the app's name (a wrong one shows the sentence). A
// dictionary is uploaded and deleted, and a zip given as a dictionary
// shows the "not a text file" sentence. The catalogue an app's release
// offers (served on loopback by the test): items not installed, partly
// installed by an upload, installed with Install, and an item whose file
// is not the catalogue's refused with the server's sentence, reached at
// the Extras tab's own address. The setup tab, opened at its own address,
// and the catalogue in Turkish. No script error, no foreign request, no
// console error but the refusals the test provokes; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const APPTOOL = process.env.TAVMO_APPTOOL;
const GUESTS = process.env.TAVMO_GUESTS_DIR;
const missing = () => !APPTOOL || !GUESTS || !existsSync(APPTOOL) || !existsSync(join(GUESTS, "links.wasm"));
const SKIP = "the app tool and the links test guest are not built (TAVMO_APPTOOL, TAVMO_GUESTS_DIR)";

function apptool(srv, args) {
  return execFileSync(APPTOOL, [args[0], join(srv.dir, "data"), ...args.slice(1)], {
    env: { PATH: "/usr/bin:/bin", TAVMO_TEST_TMP: srv.dir },
    encoding: "utf8",
  });
}

// The links app and the dictionary app "dict" installed; the server
// started again on what the tool wrote.
async function withSetupApps(srv) {
  await srv.halt();
  const links = join(srv.dir, "links.json");
  writeFileSync(links, JSON.stringify({
    manifest_version: 1, name: "links", version: "1.0.0", label: { en: "Links", tr: "Bağlantılar" },
    permissions: ["public_routes"],
    routes: [{ id: "r", label: { en: "Short links", tr: "Kısa bağlantılar" }, default_prefix: "go" }],
    views: [{ id: "setup", placement: "setup", label: { en: "Set up" } }],
    setup: { view: "setup" },
  }));
  apptool(srv, ["install", "--manifest", links, "--wasm", join(GUESTS, "links.wasm"), "--grant", "public_routes"]);
  const ui = join(srv.dir, "dictui");
  mkdirSync(ui, { recursive: true });
  writeFileSync(join(ui, "index.html"), "<!DOCTYPE html><p>dict</p>");
  execFileSync("/bin/sh", ["-c", `cd '${ui}' && zip -q -X -r ../dict.zip .`], { env: { PATH: "/usr/bin:/bin" } });
  const dict = join(srv.dir, "dict.json");
  writeFileSync(dict, JSON.stringify({
    manifest_version: 1, name: "dict", version: "1.0.0", label: { en: "Dictionary" }, permissions: ["files:read"],
    ui: { package_fetch: true, extras: { dictionaries: {} } },
    views: [{ id: "v", label: { en: "V" }, placement: "page", ui: "index.html" }],
  }));
  apptool(srv, ["install", "--manifest", dict, "--ui", join(srv.dir, "dict.zip"), "--grant", "files:read", "--grant", "ui",
    "--grant", "ui:package-fetch"]);
  await srv.restart();
}

async function openApp(page, srv, admin, apps, name, tab) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${apps}")`);
  await page.waitForURL(`${srv.origin}/admin/apps`);
  await page.click(`tr[data-app="${name}"] a.details`);
  await page.waitForSelector(`button.tab-${tab}`);
  await page.click(`button.tab-${tab}`);
}

const text = async (page, sel) => (await page.textContent(sel)).trim();
const sha = (b) => createHash("sha256").update(b).digest("hex");

// The files of a dictionary catalogue on a loopback port: Polski and
// Deutsch whole, Français with a file that is not what the catalogue
// says. The server is closed when the test ends.
const PL_DIC = "2\nkot\npies\n";
async function catalogServer(t) {
  const files = { "pl.dic": PL_DIC, "pl.aff": "SET UTF-8\n", "de.dic": "1\nHund\n", "de.aff": "SET UTF-8\n", "fr.dic": "1\nchien\n" };
  const file = (path, url, size = Buffer.byteLength(files[url])) => ({ path, url, size, sha256: sha(files[url]) });
  const fr = { ...file("fr_FR/fr_FR.dic.txt", "fr.dic"), sha256: sha("something else") };
  const catalog = JSON.stringify({
    format: "tavmo-extras/1", kind: "dictionaries",
    items: [
      { id: "pl_PL", label: "Polski", license: "GPL-3.0", files: [file("pl_PL/pl_PL.dic.txt", "pl.dic"), file("pl_PL/pl_PL.aff.txt", "pl.aff")] },
      { id: "de_DE", label: "Deutsch", license: "MPL-2.0", files: [file("de_DE/de_DE.dic.txt", "de.dic"), file("de_DE/de_DE.aff.txt", "de.aff")] },
      { id: "fr_FR", label: "Français", license: "MPL-2.0", files: [fr] },
    ],
  });
  files["catalog.json"] = catalog;
  const server = createServer((req, res) => {
    const body = files[req.url.slice(1)];
    if (body === undefined) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" }).end(body);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  t.after(() => new Promise((ok) => server.close(ok)));
  return { url: `http://127.0.0.1:${server.address().port}/catalog.json`, sha256: sha(catalog) };
}

// The app "spell" whose dictionaries come with a catalogue; its id.
async function withCatalogApp(srv, catalog) {
  await srv.halt();
  const ui = join(srv.dir, "spellui");
  mkdirSync(ui, { recursive: true });
  writeFileSync(join(ui, "index.html"), "<!DOCTYPE html><p>spell</p>");
  execFileSync("/bin/sh", ["-c", `cd '${ui}' && zip -q -X -r ../spell.zip .`], { env: { PATH: "/usr/bin:/bin" } });
  const m = join(srv.dir, "spell.json");
  writeFileSync(m, JSON.stringify({
    manifest_version: 1, name: "spell", version: "1.0.0", label: { en: "Spell", tr: "Yazım" }, permissions: ["files:read"],
    ui: { package_fetch: true, extras: { dictionaries: { catalog } } },
    views: [{ id: "v", label: { en: "V" }, placement: "page", ui: "index.html" }],
  }));
  const out = apptool(srv, ["install", "--manifest", m, "--ui", join(srv.dir, "spell.zip"), "--grant", "files:read", "--grant", "ui",
    "--grant", "ui:package-fetch"]);
  await srv.restart();
  return String(JSON.parse(out).id);
}

// Signed in, at an address of the administration.
async function openAt(page, srv, admin, path) {
  await intoAdministration(page, srv, "", admin);
  await page.goto(`${srv.origin}${path}`);
}
// The refusals the test provokes are the only console errors allowed.
const unexpected = (lines) => lines.filter((l) => !/status of (400|409|422)/.test(l));

describe("app setup and added files", () => {
  test("addresses, the app's step, finishing, erasing; a dictionary added, a zip refused", (t) => {
    if (missing()) return t.skip(SKIP);
    return onFreshServer(t, { name: "browser_apps_setup" }, async (page, srv, ctx, seen) => {
      await withSetupApps(srv);
      await openApp(page, srv, "Administration", "Apps", "links", "setup");
      await page.waitForSelector('.app-step button[name="app_action_finish"]');
      assert.equal(await text(page, ".setup-state"),
        "This app waits to be set up: give each of its routes an address, finish its own step, then finish the setup.");

      // A path the server keeps for itself: the sentence under Path.
      const route = '.route[data-route="r"]';
      await page.fill(`${route} input[name="prefix"]`, "api");
      await page.click(`${route} button.add`);
      await page.waitForSelector(`${route} .field-error`);
      assert.equal(await text(page, `${route} .field-error`), "This path is used by tavmo itself. Choose another one.");
      assert.equal(await page.getAttribute(`${route} input[name="prefix"]`, "aria-invalid"), "true");
      await page.screenshot({ path: join(ARTEFACTS, "apps-setup-refused.png"), fullPage: true });

      // Finishing before the app's own step says so.
      await page.click("button.finish");
      await page.waitForSelector(".setup-tab .banner");
      assert.equal(await text(page, ".setup-tab .banner"), "Finish the app's own setup step first.");

      // An address, by keyboard: Enter in the field adds it.
      await page.fill(`${route} input[name="prefix"]`, "go");
      await page.press(`${route} input[name="prefix"]`, "Enter");
      await page.waitForSelector(`${route} .bases li a.url`);
      assert.equal(await text(page, `${route} .bases li a.url`), `${srv.origin}/go`);
      await page.click('.app-step button[name="app_action_finish"]');
      await page.waitForFunction(() => document.querySelector(".app-step h3 .muted")?.textContent.trim() === "(done)");
      await page.click("button.finish");
      await page.waitForSelector('.setup-tab .notice:has-text("The app is set up and running.")');
      assert.equal(await text(page, ".setup-state"), "The setup is finished.");
      assert.equal(await page.$(`${route} button.remove`), null, "no removal once set up");
      await page.screenshot({ path: join(ARTEFACTS, "apps-setup-done.png"), fullPage: true });

      // Erasing waits for the app's name.
      await page.click("button.reconfigure");
      await page.waitForSelector(".erase-counts");
      assert.equal(await text(page, ".erase-counts"),
        "Erasing removes 0 stored keys, 0 state rows, 0 file locks and 0 links of this app.");
      await page.fill('.erase input[name="confirm"]', "Links");
      await page.click(".erase button.confirm");
      await page.waitForSelector(".erase .field-error");
      assert.equal(await text(page, ".erase .field-error"), "Type the app's name exactly to confirm.");
      await page.screenshot({ path: join(ARTEFACTS, "apps-setup-erase.png"), fullPage: true });
      await page.fill('.erase input[name="confirm"]', "links");
      await page.click(".erase button.confirm");
      await page.waitForSelector('.setup-tab .notice:has-text("The app\'s data was erased; set it up again.")');
      assert.ok((await text(page, ".setup-state")).startsWith("This app waits to be set up"));

      // A dictionary added and deleted; a zip refused with its sentence.
      await page.click(".app-details a");
      await page.waitForURL(`${srv.origin}/admin/apps`);
      await page.click('tr[data-app="dict"] a.details');
      await page.click("button.tab-extras");
      const form = '.upload[data-kind="dictionaries"]';
      await page.waitForSelector(form);
      assert.equal(await text(page, ".extras-tab .none"), "No files added yet.");
      await page.fill(`${form} input[name="lang"]`, "pl_PL");
      await page.setInputFiles(`${form} input[name="file"]`, { name: "pl.dic", mimeType: "text/plain", buffer: Buffer.from("2\nkot\npies\n") });
      await page.click(`${form} button.add`);
      await page.waitForSelector('.extras li[data-path="dictionaries/pl_PL/pl_PL.dic.txt"]');
      assert.equal(await text(page, ".extras-tab .notice"), "dictionaries/pl_PL/pl_PL.dic.txt was added.");
      await page.screenshot({ path: join(ARTEFACTS, "apps-extras.png"), fullPage: true });
      await page.fill(`${form} input[name="lang"]`, "de_DE");
      await page.setInputFiles(`${form} input[name="file"]`, { name: "de.zip", mimeType: "application/zip", buffer: readFileSync(join(srv.dir, "dict.zip")) });
      await page.click(`${form} button.add`);
      await page.waitForSelector(".extras-tab .banner");
      assert.equal(await text(page, ".extras-tab .banner"),
        "extra/dictionaries/de_DE/de_DE.dic.txt is not a text file. A dictionary is the .aff or .dic file itself, not a zip or another archive.");
      await page.screenshot({ path: join(ARTEFACTS, "apps-extras-zip.png"), fullPage: true });
      await page.click('.extras li[data-path="dictionaries/pl_PL/pl_PL.dic.txt"] button.remove');
      await page.waitForSelector(".extras-tab .none");

      assert.deepEqual(seen.errors, [], "script errors");
      assert.deepEqual(seen.foreign, [], "foreign requests");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    });
  });

  test("the catalogue of added files: not installed, partly installed, installed; a broken item refused", (t) => {
    if (missing()) return t.skip(SKIP);
    return onFreshServer(t, { name: "browser_apps_extras_catalog", env: { TAVMO_PLUGIN_LOOPBACK_SOURCES: "1" } }, async (page, srv, ctx, seen) => {
      const id = await withCatalogApp(srv, await catalogServer(t));
      await openAt(page, srv, "Administration", `/admin/apps/${id}/extras`);
      const row = (item) => `.catalog[data-kind="dictionaries"] tr[data-item="${item}"]`;
      await page.waitForSelector(row("pl_PL"));
      assert.equal(await page.getAttribute("button.tab-extras", "aria-selected"), "true");
      assert.equal(await text(page, '.catalog[data-kind="dictionaries"] h3'), "Ready-made files to install (dictionaries)");
      for (const item of ["pl_PL", "de_DE", "fr_FR"]) assert.equal(await text(page, `${row(item)} .item-state`), "Not installed");
      assert.equal(await text(page, `${row("pl_PL")} td:nth-child(3)`), "21 B in 2 files");

      // One of Polski's two files uploaded by hand: partly installed.
      const form = '.upload[data-kind="dictionaries"]';
      await page.fill(`${form} input[name="lang"]`, "pl_PL");
      await page.setInputFiles(`${form} input[name="file"]`, { name: "pl.dic", mimeType: "text/plain", buffer: Buffer.from(PL_DIC) });
      await page.click(`${form} button.add`);
      await page.waitForSelector(`${row("pl_PL")}.item-partial`);
      assert.equal(await text(page, `${row("pl_PL")} .item-state`), "Partly installed");

      // Deutsch installed whole, by keyboard.
      await page.focus(`${row("de_DE")} button.install`);
      await page.keyboard.press("Enter");
      await page.waitForSelector(`${row("de_DE")}.item-installed`);
      assert.equal(await text(page, ".extras-tab .notice"), "Deutsch was installed (2 files).");
      assert.equal(await text(page, `${row("de_DE")} button.install`), "Install again");
      assert.ok(await page.$('.extras li[data-path="dictionaries/de_DE/de_DE.aff.txt"]'), "the item's files are listed");
      await page.screenshot({ path: join(ARTEFACTS, "apps-extras-catalog.png"), fullPage: true });

      // Français's file is not the catalogue's: the sentence, nothing added.
      await page.click(`${row("fr_FR")} button.install`);
      await page.waitForSelector(".extras-tab .banner");
      const refused = await text(page, ".extras-tab .banner");
      assert.match(refused, /^The app's list of files to install could not be used \(extras: .*fr_FR.*\)\. Nothing was added\.$/);
      assert.equal(await text(page, `${row("fr_FR")} .item-state`), "Not installed");
      assert.equal(await page.$('.extras li[data-path^="dictionaries/fr_FR"]'), null);
      await page.screenshot({ path: join(ARTEFACTS, "apps-extras-catalog-refused.png"), fullPage: true });

      // The tab's address is kept: reopening it opens the same tab.
      assert.equal(new URL(page.url()).pathname, `/admin/apps/${id}/extras`);
      await page.click("button.tab-overview");
      await page.waitForFunction((p) => location.pathname === p, `/admin/apps/${id}`);

      assert.deepEqual(seen.errors, [], "script errors");
      assert.deepEqual(seen.foreign, [], "foreign requests");
      assert.deepEqual(seen.console.filter((l) => !/status of 502/.test(l)), [], "console errors");
    });
  });

  test("the setup tab at its own address and the catalogue, in Turkish", (t) => {
    if (missing()) return t.skip(SKIP);
    return onFreshServer(t, { name: "browser_apps_setup_addr_tr", locale: "tr-TR", env: { TAVMO_PLUGIN_LOOPBACK_SOURCES: "1" } }, async (page, srv, ctx, seen) => {
      const id = await withCatalogApp(srv, await catalogServer(t));
      await withSetupApps(srv);
      await speak(srv, "tr");
      // The apps list offers the setup of an app waiting for it.
      await intoAdministration(page, srv, "", "Yönetim");
      await page.goto(`${srv.origin}/admin/apps`);
      await page.waitForSelector('tr[data-app="links"] a.set-up');
      assert.equal(await text(page, 'tr[data-app="links"] a.set-up'), "Kurulumu yap");
      await page.click('tr[data-app="links"] a.set-up');
      await page.waitForSelector('.app-step button[name="app_action_finish"]');
      assert.match(new URL(page.url()).pathname, /^\/admin\/apps\/\d+\/setup$/);
      assert.equal(await page.getAttribute("button.tab-setup", "aria-selected"), "true");
      await page.reload();
      await page.waitForSelector('.app-step button[name="app_action_finish"]');
      assert.equal(await page.getAttribute("button.tab-setup", "aria-selected"), "true");

      await page.goto(`${srv.origin}/admin/apps/${id}/extras`);
      await page.waitForSelector('.catalog tr[data-item="pl_PL"]');
      assert.equal(await text(page, ".catalog h3"), "Kurulabilecek hazır dosyalar (dictionaries)");
      assert.equal(await text(page, '.catalog tr[data-item="pl_PL"] .item-state'), "Kurulu değil");
      await page.click('.catalog tr[data-item="pl_PL"] button.install');
      await page.waitForSelector('.catalog tr[data-item="pl_PL"].item-installed');
      assert.equal(await text(page, ".extras-tab .notice"), "Polski kuruldu (2 dosya).");
      assert.equal(await text(page, '.catalog tr[data-item="pl_PL"] .item-state'), "Kurulu");
      await page.screenshot({ path: join(ARTEFACTS, "apps-extras-catalog-tr.png"), fullPage: true });
      assert.deepEqual(seen.errors, [], "script errors");
      assert.deepEqual(seen.foreign, [], "foreign requests");
      assert.deepEqual(seen.console, [], "console errors");
    });
  });

  test("the setup tab in Turkish", (t) => {
    if (missing()) return t.skip(SKIP);
    return onFreshServer(t, { name: "browser_apps_setup_tr", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await withSetupApps(srv);
      await speak(srv, "tr");
      await openApp(page, srv, "Yönetim", "Uygulamalar", "links", "setup");
      await page.waitForSelector('.app-step button[name="app_action_finish"]');
      assert.equal(await text(page, "button.tab-setup"), "Kurulum");
      assert.equal(await text(page, '.app-step button[name="app_action_finish"]'), "Bitir");
      await page.click("button.finish");
      await page.waitForSelector(".setup-tab .banner");
      const said = await text(page, ".setup-tab .banner");
      assert.ok(said && said !== "Finish the app's own setup step first." && !said.includes("setup_app_step"), said);
      await page.screenshot({ path: join(ARTEFACTS, "apps-setup-tr.png"), fullPage: true });
      assert.deepEqual(seen.errors, [], "script errors");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    });
  });
});

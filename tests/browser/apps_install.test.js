// Installing apps in Chromium: an interface-only app whose viewer opens
// .md files uploaded and reviewed; a permission left unticked is refused
// with the server's sentence, then every permission ticked and its viewer
// put first for .md files (the file-type choice stored so), then upgraded
// with the permission it adds marked; the xyzthumb test guest with settings,
// an action and thumbnails uploaded too, the action switched off, its secret setting
// stored and shown as "Stored" after a reload, a refused value said under
// its field, a thumbnail limit out of its bounds said under it, a good one
// noted in the app's log; an upgrade from its source said to be not
// available. In Turkish the review and the refusal. No script error and no
// console error but the refusals provoked; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const GUESTS = process.env.TAVMO_GUESTS_DIR;
const SECRET = "s3cret-browser-token";
const env = { TAVMO_SECRET_KEY: "the server's own secret key, 32+ bytes" };

// The viewer app's manifest and ui.zip, and the drawer app's manifest, in
// the test's folder.
function appFiles(dir) {
  const ui = join(dir, "mdview-ui");
  mkdirSync(ui, { recursive: true });
  writeFileSync(join(ui, "index.html"), "<!doctype html><title>md</title><p>md</p>\n");
  execFileSync("sh", ["-c", `cd '${ui}' && zip -q -X -r ../mdview-ui.zip .`]);
  writeFileSync(join(dir, "mdview.json"), JSON.stringify({
    manifest_version: 1,
    name: "mdview",
    version: "1.0.0",
    label: { en: "Markdown viewer", tr: "Markdown görüntüleyici" },
    ui: {},
    views: [{ id: "v", label: { en: "Markdown" }, placement: "viewer", ui: "index.html", applies: { ext: ["md"] } }],
  }));
  writeFileSync(join(dir, "mdview-1.1.0.json"), JSON.stringify({
    manifest_version: 1,
    name: "mdview",
    version: "1.1.0",
    label: { en: "Markdown viewer", tr: "Markdown görüntüleyici" },
    ui: {},
    views: [
      { id: "v", label: { en: "Markdown" }, placement: "viewer", ui: "index.html", applies: { ext: ["md"] } },
      { id: "t", label: { en: "Text" }, placement: "viewer", ui: "index.html", applies: { ext: ["txt"] } },
    ],
  }));
  writeFileSync(join(dir, "xyzthumb.json"), JSON.stringify({
    manifest_version: 1,
    name: "xyzthumb",
    version: "1.0.0",
    label: { en: "Drawer" },
    permissions: ["settings"],
    settings: [
      { key: "token", type: "string", label: "Token", secret: true },
      { key: "mode", type: "select", label: "Mode", required: true, options: [{ value: "a", label: "A" }, { value: "b", label: "B" }] },
      { key: "count", type: "int", label: "Count", min: 1, max: 9 },
    ],
    actions: [{ id: "conv", label: { en: "Convert" }, applies: { kind: "file", ext: ["txt"] } }],
    thumbnails: { applies: { ext: ["png"] } },
  }));
  return {
    manifest: join(dir, "mdview.json"),
    manifest11: join(dir, "mdview-1.1.0.json"),
    ui: join(dir, "mdview-ui.zip"),
    drawer: join(dir, "xyzthumb.json"),
    wasm: join(GUESTS, "xyzthumb.wasm"),
  };
}

async function openApps(page, srv, admin, apps) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${apps}")`);
  await page.waitForURL(`${srv.origin}/admin/apps`);
  await page.waitForSelector(".apps-admin ul.runtime li");
}

// The upload tab filled and reviewed.
async function review(page, files, opener = "button.install-open") {
  await page.click(opener);
  await page.waitForSelector(".install-panel");
  await page.setInputFiles(".install-panel input[name=manifest]", files.manifest);
  if (files.ui) await page.setInputFiles(".install-panel input[name=ui]", files.ui);
  if (files.wasm) await page.setInputFiles(".install-panel input[name=wasm]", files.wasm);
  await page.click(".install-panel button.review");
  await page.waitForSelector(".review-panel, .install-panel .refusal");
  const refused = await page.locator(".install-panel .refusal").count();
  assert.equal(refused, 0, refused ? await page.textContent(".install-panel .refusal") : "");
}

const text = async (page, sel) => (await page.textContent(sel)).trim();
const tickAll = async (page) => {
  for (const box of await page.$$(".review-panel .grants input[type=checkbox]")) await box.check();
};
const unexpected = (lines) => lines.filter((l) => !/status of (400|409|501)/.test(l));

describe("installing apps", () => {
  test("upload, review, a refused grant, install with .md first; settings, limits and the log", (t) => {
    if (!GUESTS || !existsSync(join(GUESTS, "xyzthumb.wasm"))) return t.skip("the xyzthumb test guest is not built (TAVMO_GUESTS_DIR)");
    return onFreshServer(t, { name: "browser_apps_install", env }, async (page, srv, ctx, seen) => {
      const files = appFiles(srv.dir);
      await openApps(page, srv, "Administration", "Apps");

      await review(page, { manifest: files.manifest, ui: files.ui });
      assert.equal(await text(page, ".review-title"), "Markdown viewer 1.0.0");
      const boxes = await page.$$(".review-panel .grants input[type=checkbox]");
      assert.ok(boxes.length >= 1, "the permissions to grant");
      const kind = page.locator('.file-type[data-kind="open .md"]');
      assert.equal((await kind.locator("label span").textContent()).trim(), "Open .md files");
      await page.screenshot({ path: join(ARTEFACTS, "apps-install-review.png"), fullPage: true });

      // One permission left unticked: refused with the server's sentence.
      await tickAll(page);
      await boxes[0].uncheck();
      await page.click(".review-panel button.install");
      await page.waitForSelector(".install-panel .refusal");
      assert.match(await text(page, ".install-panel .refusal-message"),
        /^Every permission in the manifest has to be granted; missing: .+\. Review the list again and retry\.$/);
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugins"), "0");

      // Every permission, and the viewer first for .md files.
      await boxes[0].check();
      await kind.locator("select").selectOption("first");
      await page.click(".review-panel button.install");
      await page.waitForSelector('.notice:has-text("Markdown viewer 1.0.0 is installed.")');
      await page.waitForSelector('tr[data-app="mdview"]');
      assert.ok(sql(srv, "SELECT handlers_json FROM file_associations WHERE capability = 'open' AND ext = 'md'").startsWith('["app:mdview/v"'));
      assert.equal(await page.locator(".association-errors").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "apps-installed.png"), fullPage: true });

      // An upgrade's review marks the permission it adds and offers only the
      // kind it adds.
      await review(page, { manifest: files.manifest11, ui: files.ui }, 'tr[data-app="mdview"] button.upgrade');
      assert.equal(await page.locator(".review-panel .grant.new").count(), 1);
      assert.deepEqual(await page.$$eval(".review-panel .file-type", (els) => els.map((e) => e.dataset.kind)), ["open .txt"]);
      await tickAll(page);
      await page.click(".review-panel button.install");
      await page.waitForSelector('.notice:has-text("Markdown viewer is at version 1.1.0 now.")');
      assert.equal(sql(srv, "SELECT version FROM app_plugins WHERE name = 'mdview'"), "1.1.0");

      // The xyzthumb guest with its settings, an action and thumbnails.
      await review(page, { manifest: files.drawer, wasm: files.wasm });
      await tickAll(page);
      await page.click(".review-panel button.install");
      await page.waitForSelector('.notice:has-text("Drawer 1.0.0 is installed.")');
      const id = sql(srv, "SELECT id FROM app_plugins WHERE name = 'xyzthumb'");
      await page.click('tr[data-app="xyzthumb"] a.details');
      await page.waitForURL(`${srv.origin}/admin/apps/${id}`);

      // A secret stored, shown as "Stored" after a reload; a refused value.
      await page.click("button.tab-settings");
      await page.waitForSelector(".settings-form");
      await page.fill(".settings-form input[name=token]", SECRET);
      await page.selectOption(".settings-form select[name=mode]", "a");
      await page.click(".settings-form button.save");
      await page.waitForSelector('.notice:has-text("The settings were saved.")');
      assert.ok(sql(srv, "SELECT value FROM app_plugin_settings WHERE key = 'token'").startsWith("enc:v1:"));
      await page.reload();
      await page.click("button.tab-settings");
      await page.waitForSelector('.setting[data-setting="token"] .stored');
      assert.equal(await text(page, '.setting[data-setting="token"] .stored'), "Stored");
      assert.equal(await page.locator(".settings-form input[name=token]").count(), 0);
      await page.fill(".settings-form input[name=count]", "12");
      await page.click(".settings-form button.save");
      await page.waitForSelector("#setting-error-count");
      assert.equal(await text(page, "#setting-error-count"), "Enter 9 or less.");
      assert.ok(!(await page.content()).includes(SECRET));
      await page.screenshot({ path: join(ARTEFACTS, "apps-settings.png"), fullPage: true });

      // The action switched off stays off after a reload.
      await page.click("button.tab-actions");
      await page.waitForSelector('.overrides-table tr[data-action="conv"]');
      await page.uncheck('.overrides-table tr[data-action="conv"] input[name=enabled]');
      await page.click(".actions-tab button.save");
      await page.waitForSelector('.notice:has-text("Who may use the actions was saved.")');
      await page.reload();
      await page.click("button.tab-actions");
      await page.waitForSelector('.overrides-table tr[data-action="conv"]');
      assert.equal(await page.isChecked('.overrides-table tr[data-action="conv"] input[name=enabled]'), false);
      assert.equal(await text(page, '.overrides-table tr[data-action="conv"] td'), "Convert");

      // A thumbnail limit outside its bounds, then one within them.
      await page.click("button.tab-thumbnails");
      await page.waitForSelector(".limits-form");
      await page.fill(".limits-form input[name=timeout_s]", "61");
      await page.click(".limits-form button.save");
      await page.waitForSelector('.limit[data-limit="timeout_s"] .field-error');
      assert.equal(await text(page, '.limit[data-limit="timeout_s"] .field-error'), "timeout_s takes 1..60 (0 is the default).");
      await page.screenshot({ path: join(ARTEFACTS, "apps-thumbnail-limits.png"), fullPage: true });
      await page.fill(".limits-form input[name=timeout_s]", "30");
      await page.click(".limits-form button.save");
      await page.waitForSelector('.notice:has-text("The thumbnail limits were saved.")');
      assert.equal(sql(srv, "SELECT timeout_s FROM app_thumb_limits"), "30");

      // The log notes the limits; nothing newer after that.
      await page.click("button.tab-log");
      await page.waitForSelector('.log-line .msg:has-text("thumbnail limits: 0 MB, 30 s, 0 MB of memory, 0 at once (0 = the default)")');
      await page.click(".log-tab button.newer");
      await page.waitForSelector('.notice:has-text("Nothing newer.")');
      await page.screenshot({ path: join(ARTEFACTS, "apps-log.png"), fullPage: true });

      // An app uploaded has no source to upgrade from.
      await page.click('a:has-text("All apps")');
      await page.click('tr[data-app="xyzthumb"] button.upgrade');
      await page.click(".install-panel button.tab-source");
      await page.click(".install-panel button.review");
      await page.waitForSelector(".install-panel .refusal");
      assert.equal(await text(page, ".install-panel .refusal-message"),
        "The manifest is not a valid tavmo-app.json: xyzthumb was not installed from a repository or an address, so it has no source to read a newer version from");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    });
  });

  test("in Turkish: the review and a refused grant", (t) =>
    onFreshServer(t, { name: "browser_apps_install_tr", env, locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      const files = appFiles(srv.dir);
      await speak(srv, "tr");
      await openApps(page, srv, "Yönetim", "Uygulamalar");
      assert.equal(await text(page, "button.install-open"), "Kur");
      await review(page, { manifest: files.manifest, ui: files.ui });
      assert.equal(await text(page, ".review-title"), "Markdown görüntüleyici 1.0.0");
      assert.equal(await text(page, '.file-type[data-kind="open .md"] label span'), ".md dosyalarını aç");
      await page.click(".review-panel button.install");
      await page.waitForSelector(".install-panel .refusal");
      assert.match(await text(page, ".install-panel .refusal-message"), /^Bildirim dosyasındaki her izin verilmeli; eksik olanlar: /);
      await page.screenshot({ path: join(ARTEFACTS, "apps-install-refused-tr.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugins"), "0");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    }));
});

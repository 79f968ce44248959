// The storage plug-ins page in Chromium: the reference plug-in uploaded
// through the install form, running, switched off and on, its log read,
// and removed after the confirmation; an install whose source is refused
// shows the refusal's sentence (the diagnostic folded under it) and the
// row that stayed, with Remove; the page under a base path, and in
// Turkish; with storage plug-ins off the page says so and offers nothing.
// No script or console error but the refusals the test provokes;
// screenshots kept.
import assert from "node:assert/strict";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const REFERENCE = fileURLToPath(new URL("../plugins/dirplug.py", import.meta.url));

const text = async (page, sel) => (await page.textContent(sel)).trim();
const row = (name) => `tr[data-plugin="${name}"]`;
// The refusal the test provokes is the only console error allowed.
const unexpected = (lines) => lines.filter((l) => !/status of 400/.test(l));

async function openPlugins(page, srv, prefix, admin, section) {
  await intoAdministration(page, srv, prefix, admin);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/plugins`);
  await page.waitForSelector(".plugins-admin");
}

async function upload(page, name, source = "") {
  await page.check('input[name=how][value="file"]');
  await page.fill("form.install input[name=name]", name);
  await page.setInputFiles("form.install input[name=file]", REFERENCE);
  await page.fill("form.install input[name=source]", source);
  await page.click("button.install-submit");
}

async function running(page, name) {
  for (let i = 0; i < 180; i++) {
    await page.reload();
    await page.waitForSelector(`${row(name)} .state`);
    if ((await text(page, `${row(name)} .state-word`)) === "Running") return;
    await page.waitForTimeout(500);
  }
  assert.fail(`${name} did not come up`);
}

describe("the storage plug-ins page", () => {
  test("install, switch off and on, log, a refused source, remove", (t) =>
    onFreshServer(t, { name: "browser_storage_plugins_admin" }, async (page, srv, ctx, seen) => {
      await openPlugins(page, srv, "", "Administration", "Plug-ins");
      await page.waitForSelector('.plugins-admin p.muted:has-text("No storage plug-in is installed yet.")');
      assert.equal(await text(page, ".fact-signature"), "Plug-ins need no signature on this server.");

      await upload(page, "testfs");
      await page.waitForSelector('.notice:has-text("testfs was installed.")');
      await running(page, "testfs");
      assert.equal(sql(srv, "SELECT enabled FROM plugins WHERE name='testfs'"), "1");
      assert.ok((await text(page, `${row("testfs")} .capabilities`)).includes("write"));
      assert.equal(await text(page, `${row("testfs")} .source`), "Uploaded file, no source");
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-list.png"), fullPage: true });

      await page.click(`${row("testfs")} input[role=switch]`);
      await page.waitForSelector('.notice:has-text("testfs is off.")');
      assert.equal(sql(srv, "SELECT enabled FROM plugins WHERE name='testfs'"), "0");
      assert.equal(await text(page, `${row("testfs")} .state-word`), "Switched off");
      await page.click(`${row("testfs")} input[role=switch]`);
      await page.waitForSelector('.notice:has-text("testfs is on.")');
      assert.equal(sql(srv, "SELECT enabled FROM plugins WHERE name='testfs'"), "1");

      await page.click(`${row("testfs")} button.logs`);
      await page.waitForSelector("dialog.logs-dialog[open] .log-lines li");
      assert.equal(await text(page, "dialog.logs-dialog[open] h2"), "Log of testfs");
      await page.keyboard.press("Escape");

      // A source the server refuses: its sentence, the diagnostic folded,
      // and the plug-in that stayed installed, with Remove.
      await upload(page, "halfway", "http://x/y");
      await page.waitForSelector(".refusal .refusal-text");
      assert.equal(await text(page, ".refusal .refusal-text"),
        "The storage plugin could not be installed: a source is owner/name (a GitHub repository) or the https address of a tavmo-storage.json");
      assert.equal(await page.locator(".refusal details[open]").count(), 0);
      await page.waitForSelector(`${row("halfway")} button.remove`);
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-refused.png"), fullPage: true });

      await page.click(`${row("halfway")} button.remove`);
      await page.waitForSelector("dialog.remove-dialog[open]");
      assert.equal(await text(page, "dialog.remove-dialog[open] h2"), "Remove halfway");
      assert.equal(await text(page, "dialog.remove-dialog[open] .remove-what"),
        "halfway and its files in the plug-in folder are removed. No storage uses it.");
      await page.click("dialog.remove-dialog[open] button.remove-submit");
      await page.waitForSelector('.notice:has-text("halfway was removed.")');
      assert.equal(sql(srv, "SELECT count(*) FROM plugins WHERE name='halfway'"), "0");
      assert.equal(await page.locator(row("halfway")).count(), 0);

      // The install form is reached with the keyboard.
      await page.focus("form.install input[name=name]");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("name")), "file");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    }));

  test("under a base path: installed, and a check of no source", (t) =>
    onFreshServer(t, { name: "browser_storage_plugins_admin_base", env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv, ctx, seen) => {
      await openPlugins(page, srv, "/files", "Administration", "Plug-ins");
      await upload(page, "testfs");
      await page.waitForSelector('.notice:has-text("testfs was installed.")');
      await page.click("button.check");
      await page.waitForSelector(".report");
      assert.equal(await text(page, ".report"), "0 sources checked.");
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("in Turkish", (t) =>
    onFreshServer(t, { name: "browser_storage_plugins_admin_tr", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await openPlugins(page, srv, "", "Yönetim", "Eklentiler");
      await page.waitForSelector('.plugins-admin p.muted:has-text("Henüz kurulu bir depolama eklentisi yok.")');
      await upload(page, "testfs");
      await page.waitForSelector('.notice:has-text("testfs kuruldu.")');
      assert.equal(await text(page, "button.check"), "Güncellemeleri denetle");
      await page.click("button.check");
      await page.waitForSelector(".report");
      assert.equal(await text(page, ".report"), "0 kaynak denetlendi.");
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-tr.png"), fullPage: true });
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("with storage plug-ins off the page says so and offers nothing", (t) =>
    onFreshServer(t, { name: "browser_storage_plugins_admin_off", env: { TAVMO_PLUGINS_DISABLED: "1" } }, async (page, srv, ctx, seen) => {
      await openPlugins(page, srv, "", "Administration", "Plug-ins");
      await page.waitForSelector(".plugins-off");
      assert.equal(await text(page, ".plugins-off"), "Storage plugins are turned off on this server (TAVMO_PLUGINS_DISABLED).");
      assert.equal(await page.locator(".plugins-admin button, .plugins-admin input").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-off.png"), fullPage: true });
      assert.deepEqual(seen.console.filter((l) => !/status of 503/.test(l)), [], "console errors");
    }));
});

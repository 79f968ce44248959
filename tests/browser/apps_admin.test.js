// The installed apps in Chromium, with the echo test guest installed and
// upgraded by the app tool on the stopped server's data folder (so a
// version is kept to go back to) and given a file lock and a scheduled
// item: the platform's sentences and the app's row, the update check this
// server cannot run said in a sentence, switched off and on, its details
// with the permission's label and the schedule's note, put back to the
// kept version, and removed after typing its name (a wrong name shows the
// sentence). In Turkish the same page; with apps off the reason and no
// controls. No script or console error but the refusals the test
// provokes; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const APPTOOL = process.env.TAVMO_APPTOOL;
const GUESTS = process.env.TAVMO_GUESTS_DIR;
const missing = () => !APPTOOL || !GUESTS || !existsSync(APPTOOL) || !existsSync(join(GUESTS, "echo.wasm"));
const SKIP = "the app tool and the echo test guest are not built (TAVMO_APPTOOL, TAVMO_GUESTS_DIR)";

const manifest = (version) => ({
  manifest_version: 1,
  name: "echo",
  version,
  label: { en: "Echo", tr: "Yankı" },
  permissions: ["settings"],
});

function apptool(srv, args) {
  return execFileSync(APPTOOL, [args[0], join(srv.dir, "data"), ...args.slice(1)], {
    env: { PATH: "/usr/bin:/bin", TAVMO_TEST_TMP: srv.dir },
    encoding: "utf8",
  });
}

// echo 1.0.0 installed, then upgraded to 1.1.0, with one file lock and one
// scheduled item that failed; the app's id.
async function withApp(srv) {
  await srv.halt();
  const files = {};
  for (const v of ["1.0.0", "1.1.0"]) {
    files[v] = join(srv.dir, `echo-${v}.json`);
    writeFileSync(files[v], JSON.stringify(manifest(v)));
  }
  const id = JSON.parse(apptool(srv, ["install", "--manifest", files["1.0.0"], "--wasm", join(GUESTS, "echo.wasm"), "--grant", "settings"])).id;
  apptool(srv, ["upgrade", String(id), "--manifest", files["1.1.0"], "--wasm", join(GUESTS, "echo_v11.wasm")]);
  sql(srv, `INSERT INTO app_plugin_locks (storage_id, path_hash, rel, plugin_id, plugin_name, reason) VALUES (1, 'h1', 'docs/a.txt', ${id}, 'echo', 'kept')`);
  sql(srv, `INSERT INTO app_plugin_schedule (plugin_id, "key", due_at, action_id, status, attempts, error) VALUES (${id}, 'nightly', '2030-01-01 03:00:00', 'sweep', 'failed', 2, 'the action sweep no longer exists')`);
  await srv.restart();
  return id;
}

async function openApps(page, srv, admin, apps) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${apps}")`);
  await page.waitForURL(`${srv.origin}/admin/apps`);
  await page.waitForSelector(".apps-admin ul.runtime li");
}

const row = 'tr[data-app="echo"]';
const text = async (page, sel) => (await page.textContent(sel)).trim();
const appRow = () => "SELECT version || '|' || enabled FROM app_plugins WHERE name = 'echo'";
// The refusal the test provokes (a removal waiting for the name) is the
// only console error allowed.
const unexpected = (lines) => lines.filter((l) => !/status of 409/.test(l));

describe("the apps page", () => {
  test("list, check, switch off and on, details, roll back, remove after typing the name", (t) => {
    if (missing()) return t.skip(SKIP);
    return onFreshServer(t, { name: "browser_apps_admin" }, async (page, srv, ctx, seen) => {
      const id = await withApp(srv);
      await openApps(page, srv, "Administration", "Apps");
      assert.equal(await text(page, ".runtime .said-state"), "Apps are on");
      await page.waitForSelector(row);
      assert.equal(await text(page, `${row} .label strong`), "Echo");
      assert.ok((await text(page, `${row} .version`)).startsWith("1.1.0"));
      assert.ok((await text(page, `${row} .previous`)).startsWith("Version 1.0.0 is kept to go back to (replaced "));
      assert.equal(await text(page, `${row} .state`), "Running");
      assert.equal(await text(page, `${row} .source`), "Uploaded files");
      await page.screenshot({ path: join(ARTEFACTS, "apps-list.png"), fullPage: true });

      // The uploaded app has no source: the check reports nothing checked.
      await page.click("button.check");
      await page.waitForSelector(".apps-admin .report");
      assert.equal(await text(page, ".apps-admin .report"), "0 checked");
      assert.equal(await page.locator(".apps-admin .banner").count(), 0);

      // Off and on with the switch.
      await page.click(`${row} input[role=switch]`);
      await page.waitForSelector('.notice:has-text("Echo is off.")');
      assert.equal(sql(srv, appRow()), "1.1.0|0");
      assert.equal(await text(page, `${row} .state`), "Switched off");
      await page.click(`${row} input[role=switch]`);
      await page.waitForSelector('.notice:has-text("Echo is on.")');
      assert.equal(sql(srv, appRow()), "1.1.0|1");

      // The details: the permission's label, the schedule with its note.
      await page.click(`${row} a.details`);
      await page.waitForURL(`${srv.origin}/admin/apps/${id}`);
      await page.waitForSelector(".app-details table.schedule");
      assert.equal(await text(page, ".fact-name"), "echo");
      const perm = await text(page, '.permissions li[data-permission="settings"] strong');
      assert.ok(perm && perm !== "settings", `the permission's label, not its id: ${perm}`);
      assert.equal(await text(page, 'table.schedule tr[data-key="nightly"] .note'), "the action sweep no longer exists");
      assert.equal(await text(page, 'table.schedule tr[data-key="nightly"] .sched-status'), "Failed");
      await page.screenshot({ path: join(ARTEFACTS, "apps-details.png"), fullPage: true });
      await page.click("button.tab-settings");
      await page.waitForSelector(".settings-none");
      assert.equal(await text(page, ".settings-none"), "This app has no settings.");
      await page.click('a:has-text("All apps")');
      await page.waitForURL(`${srv.origin}/admin/apps`);

      // Back to the kept version; the one it replaces is kept in turn.
      await page.click(`${row} button.rollback`);
      await page.waitForSelector('.notice:has-text("Echo is back at version 1.0.0.")');
      assert.equal(sql(srv, appRow()), "1.0.0|1");
      assert.ok((await text(page, `${row} .previous`)).startsWith("Version 1.1.0 is kept"));
      assert.equal(await text(page, `${row} button.rollback`), "Back to 1.1.0");

      // Removal: the app keeps a lock, so its name is asked for.
      await page.click(`${row} button.remove`);
      await page.waitForSelector("dialog[open]");
      assert.equal(await text(page, "dialog[open] h2"), "Remove Echo");
      await page.click("dialog[open] button.remove-submit");
      await page.waitForSelector("dialog[open] input[name=confirm]");
      assert.equal(await text(page, "dialog[open] .erases"), "Removing it also erases what it keeps: 1 file lock.");
      assert.ok((await text(page, "dialog[open] label span")).includes("Type echo to confirm"));
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugins"), "1");
      await page.fill("dialog[open] input[name=confirm]", "ech");
      await page.press("dialog[open] input[name=confirm]", "Enter");
      await page.waitForSelector("#remove-error");
      assert.equal(await text(page, "#remove-error"), "This app keeps data that removing it erases. Type its name to confirm.");
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugins"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "apps-remove-confirm.png"), fullPage: true });
      await page.fill("dialog[open] input[name=confirm]", "echo");
      await page.click("dialog[open] button.remove-submit");
      await page.waitForSelector('.notice:has-text("Echo was removed.")');
      await page.waitForSelector('.apps-admin p.muted:has-text("No app is installed yet.")');
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugins"), "0");
      assert.equal(await page.locator("dialog[open]").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "apps-removed.png"), fullPage: true });
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    });
  });

  test("in Turkish: the sentences, the row and a switch", (t) => {
    if (missing()) return t.skip(SKIP);
    return onFreshServer(t, { name: "browser_apps_admin_tr", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await withApp(srv);
      await speak(srv, "tr");
      await openApps(page, srv, "Yönetim", "Uygulamalar");
      assert.equal(await text(page, ".runtime .said-state"), "Uygulamalar açık");
      await page.waitForSelector(row);
      assert.equal(await text(page, `${row} .label strong`), "Yankı");
      assert.ok((await text(page, `${row} .previous`)).startsWith("1.0.0 sürümü geri dönmek için saklanıyor"));
      assert.equal(await text(page, "button.check"), "Güncellemeleri denetle");
      await page.click(`${row} input[role=switch]`);
      await page.waitForSelector('.notice:has-text("Yankı kapatıldı.")');
      assert.equal(await text(page, `${row} .state`), "Kapalı");
      await page.screenshot({ path: join(ARTEFACTS, "apps-list-tr.png"), fullPage: true });
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    });
  });

  test("with apps off the page says why and offers no control", (t) =>
    onFreshServer(t, { name: "browser_apps_off", env: { TAVMO_APP_PLUGINS_DISABLED: "1" } }, async (page, srv, ctx, seen) => {
      await openApps(page, srv, "Administration", "Apps");
      assert.equal(await text(page, ".runtime .said-state"), "Apps are off on this instance");
      assert.equal(await text(page, ".apps-off"),
        "Apps were switched off in this server's configuration (TAVMO_APP_PLUGINS_DISABLED), so none can be installed or run.");
      assert.equal(await page.locator(".apps-admin button, .apps-admin input").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "apps-off.png"), fullPage: true });
      assert.deepEqual(seen.console, [], "console errors");
    }));
});

// An app's public page in Chromium, with the pages test guest installed by
// the app tool: a job publishes a page link with a PIN; the visitor gives a
// wrong PIN, then the right one, sees the app's screen, presses its button
// and sees the next one, downloads the copy the page hands out, and is
// told in a sentence when the app does not answer; an administrator lifts
// the job's lock on the file from Apps → Locked files and the row goes; the
// list in Turkish. No console errors but the ones provoked; screenshots
// kept.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { installGuest } from "./convertapp.js";
import { ARTEFACTS, call, eventually, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const MANIFEST = {
  manifest_version: 1,
  name: "pages",
  version: "1.0.0",
  label: { en: "Contracts", tr: "Sözleşmeler" },
  permissions: ["files:read", "files:write", "files:lock", "public_pages"],
  public_pages: [{ id: "sign", label: { en: "Sign the contract", tr: "Sözleşmeyi imzala" }, pin: "optional" }],
  actions: [{ id: "publish", label: { en: "Publish" }, applies: { kind: "file", ext: ["txt"] }, output: { mode: "none" } }],
};

const missing = () => {
  const tool = process.env.TAVMO_APPTOOL;
  const guests = process.env.TAVMO_GUESTS_DIR;
  if (!tool || !guests || !existsSync(tool) || !existsSync(join(guests, "pages.wasm"))) {
    return "the app tool and the pages test guest are not built (TAVMO_APPTOOL, TAVMO_GUESTS_DIR)";
  }
  return "";
};

// Runs the publish action on the file and answers the link its job made.
async function publish(srv, admin, path) {
  const run = await call(srv, admin, "POST", "/api/files/plugins/actions/pages/publish/run", { items: [{ path }], params: {} });
  assert.equal(run.status, 202, JSON.stringify(run.body));
  let op = {};
  await eventually(async () => {
    op = (await call(srv, admin, "GET", `/api/files/ops/${run.body.op.id}`)).body;
    op = op.op || op;
    return op.status === "ok" || op.status === "failed";
  }, "the publish job");
  assert.equal(op.status, "ok", JSON.stringify(op));
  return JSON.parse(sql(srv, `SELECT message FROM app_plugin_jobs WHERE id = '${run.body.job_id}'`));
}

describe("app public pages", () => {
  test("a page link with its PIN, its screens and its copy; a lock lifted by an administrator", (t) => {
    if (missing()) return t.skip(missing());
    return onFreshServer(t, { name: "browser_app_pages", files: { "docs/contract.txt": "the contract\n" } }, async (page, srv, ctx, seen) => {
      await installGuest(srv, MANIFEST, "pages");
      const admin = await session(srv);
      const link = await publish(srv, admin, "local://docs/contract.txt");
      assert.match(link.pin, /^[0-9]{6}$/);

      // A visitor without an account: the PIN first.
      await page.goto(`${srv.origin}/s/${link.token}`);
      await page.waitForSelector("form.pin input");
      await page.fill("form.pin input", link.pin === "000000" ? "111111" : "000000");
      await page.click("form.pin button");
      await page.waitForSelector("form.pin .error");
      assert.equal((await page.textContent("form.pin .error")).trim(), "Wrong PIN - try again.");
      await page.screenshot({ path: join(ARTEFACTS, "app-pages-pin-wrong.png"), fullPage: true });
      await page.fill("form.pin input", link.pin);
      await page.click("form.pin button");

      // The app's screen, its button, the next screen.
      await page.waitForSelector(".app-surface p");
      assert.equal((await page.textContent("main h1")).trim(), "Sign the contract");
      assert.equal((await page.textContent(".app-surface p")).trim(), "Welcome, first visitor.");
      await page.screenshot({ path: join(ARTEFACTS, "app-pages-open.png"), fullPage: true });
      await page.click(".app-surface button[name=app_action_press]");
      await eventually(async () => (await page.textContent(".app-surface p")).trim() === "Thank you, it is signed.", "the pressed screen");
      await page.screenshot({ path: join(ARTEFACTS, "app-pages-pressed.png"), fullPage: true });
      assert.equal(sql(srv, `SELECT visit_count FROM shares WHERE token = '${link.token}'`), "1");

      // The copy the page hands out.
      const [download] = await Promise.all([page.waitForEvent("download"), page.click(".app-page-files a")]);
      assert.equal(download.suggestedFilename(), "contract.txt");
      assert.equal(readFileSync(await download.path(), "utf8"), "the contract\n");

      // An app that does not answer is said in a sentence.
      await page.route("**/api/public/s/*/event", (route) =>
        route.fulfill({ status: 503, headers: { "Content-Type": "application/json", "Retry-After": "2" }, body: JSON.stringify({ error: "busy" }) }),
      );
      await page.click(".app-surface button[name=app_action_press]");
      await page.waitForSelector("main [role=alert]");
      assert.equal((await page.textContent("main [role=alert]")).trim(), "The app is not answering right now; try again in a moment.");
      await page.screenshot({ path: join(ARTEFACTS, "app-pages-busy.png"), fullPage: true });
      await page.unroute("**/api/public/s/*/event");

      // The administrator lifts the job's lock on the file.
      await ctx.addCookies([{ name: "tavmo_session", value: admin, url: srv.origin }]);
      await page.goto(`${srv.origin}/admin/apps/locks`);
      await page.waitForSelector("tr[data-lock='docs/contract.txt']");
      assert.equal((await page.textContent("tr[data-lock='docs/contract.txt'] td.app")).trim(), "Contracts");
      assert.equal((await page.textContent("tr[data-lock='docs/contract.txt'] td.until")).trim(), "until it is lifted");
      await page.screenshot({ path: join(ARTEFACTS, "app-pages-locks.png"), fullPage: true });
      await page.click("tr[data-lock='docs/contract.txt'] button.lift");
      await page.waitForSelector("dialog[open]");
      assert.match(await page.textContent("dialog[open] p"), /local:\/\/docs\/contract\.txt/);
      await page.click("dialog[open] button.lift-submit");
      await page.waitForSelector("tr[data-lock='docs/contract.txt']", { state: "detached" });
      await page.waitForSelector(".app-locks [role=status]");
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugin_locks"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "app-pages-lifted.png"), fullPage: true });

      // In Turkish.
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector(".app-locks h2");
      assert.equal((await page.textContent(".app-locks h2")).trim(), "Uygulamaların kilitlediği dosyalar");
      await page.screenshot({ path: join(ARTEFACTS, "app-pages-locks-tr.png"), fullPage: true });

      // Only the provoked refusals: the wrong PIN and the silent app.
      const provoked = (l) => /status of (401|503) /.test(l);
      assert.deepEqual(seen.console.filter((l) => !provoked(l)), [], "console errors");
    });
  });
});

// App viewers in Chromium, with the uicall test guest installed by the app
// tool under a manifest whose viewer view "grid" takes .csv and .txt files
// and has an interface page. The file's Open with dialog offers Grid beside
// the built-in viewer (a .png file is offered the built-in viewer alone);
// chosen, it is kept for the kind and opens the file: the page in its frame
// says hello, gets the file's reference, the app's grants and the language,
// and reads the file through the app interface endpoint, shown with its
// version (the catalogue row's size and time) and, for a Windows CSV, its
// dialect. Refusals reach the page and the dialog as sentences: a lapsed
// session (with a link to sign in again) and a person whose access to the
// folder was taken back. In Turkish too. No script errors, no foreign
// requests; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { convertMissing, installGuest } from "./convertapp.js";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, call, eventually, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const GUEST = "uicall";

const MANIFEST = {
  manifest_version: 1,
  name: "uicall",
  version: "1.0.0",
  label: { en: "UI calls" },
  permissions: ["files:read"],
  ui: {},
  views: [{ id: "grid", label: { en: "Grid", tr: "Tablo" }, placement: "viewer", applies: { kind: "file", ext: ["csv", "txt"] }, ui: "index.html" }],
};
const GRANTS = ["files:read", "ui", "ui-viewer:.csv", "ui-viewer:.txt"];

// The app's page: it says hello to the file manager with the session name
// after the "#", takes the open message and its port, asks to read the
// file and shows what it got.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Grid</title><script src="grid.js"></script>
<style>body{font:14px sans-serif;margin:1em}dt{font-weight:bold}pre{background:#f4f4f4;padding:.5em}</style></head>
<body><h1>Grid</h1><dl>
<dt>file</dt><dd id="file">…</dd>
<dt>language</dt><dd id="lang">…</dd>
<dt>grants</dt><dd id="grants">…</dd>
<dt>state</dt><dd id="state">waiting</dd>
<dt>version</dt><dd id="version"></dd>
<dt>dialect</dt><dd id="dialect"></dd>
<dt>said</dt><dd id="said"></dd>
</dl><pre id="content"></pre></body></html>
`;
const SCRIPT = `
const session = location.hash.slice(1);
const show = (id, text) => { document.getElementById(id).textContent = text; };
window.addEventListener("message", (e) => {
  const d = e.data;
  if (e.source !== parent || !d || d.proto !== "tavmo-app" || d.type !== "open" || d.session !== session || !e.ports[0]) return;
  const port = e.ports[0];
  show("file", d.file.name + " " + d.file.path);
  show("lang", d.lang);
  show("grants", d.grants.join(" "));
  port.onmessage = (m) => {
    const a = m.data;
    if (!a.ok) {
      show("said", a.message);
      show("state", "refused " + a.status);
      return;
    }
    const encoding = (a.dialect && a.dialect.encoding) || "utf-8";
    show("content", new TextDecoder(encoding).decode(a.body));
    show("version", a.version);
    show("dialect", a.dialect ? JSON.stringify(a.dialect) : "none");
    show("state", "read");
  };
  port.postMessage({ type: "read", id: 1 });
});
document.addEventListener("DOMContentLoaded", () => parent.postMessage({ proto: "tavmo-app", v: 1, type: "hello", session }, "*"));
`;

// A CSV file as a Windows program writes it: semicolons, CRLF, Latin-1.
const WINDOWS_CSV = Buffer.from("name;city\r\nJos\xe9;Z\xfcrich\r\n", "latin1");
const CSV_TEXT = "name;city\r\nJosé;Zürich\r\n";

async function installGrid(srv) {
  const ui = join(srv.dir, "grid-ui");
  mkdirSync(ui, { recursive: true });
  writeFileSync(join(ui, "index.html"), PAGE);
  writeFileSync(join(ui, "grid.js"), SCRIPT);
  execFileSync("zip", ["-q", "-X", "-r", "../grid-ui.zip", "."], { cwd: ui });
  await installGuest(srv, MANIFEST, GUEST, { ui: join(srv.dir, "grid-ui.zip"), grants: GRANTS });
}

const radio = (choice) => `[role=dialog] [role=radio][name="openwith_${choice}"]`;
const GRID = "app:uicall/grid";
const frame = (page) => page.frameLocator("iframe[name=app_viewer]");
const inFrame = (page, id) => frame(page).locator(`#${id}`).textContent();

async function openWith(page, name) {
  await page.click(row(name));
  await page.click("[role=toolbar] button[name=open_with]");
  await page.waitForSelector("[role=dialog] [role=radiogroup]");
}
const offered = (page) => page.$$eval("[role=dialog] [role=radio]", (els) => els.map((e) => e.textContent.trim()));

// Chooses Grid in the open dialog and opens the file with it.
async function openInGrid(page) {
  await page.click(radio(GRID));
  await page.waitForSelector(`${radio(GRID)}[aria-checked=true]`);
  await page.click("[role=dialog] button[name=openwith_open]");
  await page.waitForSelector("iframe[name=app_viewer]");
}

async function stateIs(page, want) {
  let was = "";
  try {
    await eventually(async () => (was = (await inFrame(page, "state")).trim()).startsWith(want), `the page's state ${want}`, 60000);
  } catch (e) {
    await page.screenshot({ path: join(ARTEFACTS, `apps-viewer-not-${want.replace(/\W+/g, "-")}.png`) });
    assert.fail(`${e.message}: it is ${was}, the dialog says ${await page.textContent("[role=dialog]").catch(() => "nothing")}`);
  }
}

// The version token the catalogue holds for a file: size and time in ms.
function catalogued(srv, name) {
  const [size, at] = sql(srv, `SELECT size, backend_mtime FROM nodes WHERE name = '${name}' AND deleted_at IS NULL`).split("|");
  return `${size}:${Date.parse(at.trim().replace(" ", "T"))}`;
}

// The console lines of refusals the test provoked itself.
const provoked = (l) => /status of (401|403|404) .*\/api\/files\/plugins\/ui\/uicall\/grid\/read\?/.test(l);

describe("app viewers", () => {
  test("Open with offers Grid, which reads the file through the server; refusals are said", (t) => {
    if (convertMissing(GUEST)) return t.skip(convertMissing(GUEST));
    const files = { "docs/t.csv": WINDOWS_CSV, "docs/a.txt": "plain text\n", "docs/p.png": "not really a picture" };
    return onFreshServer(t, { name: "browser_apps_viewer", files }, async (page, srv, ctx, seen) => {
      await installGrid(srv);
      await openDrive(page, srv, "/drive/local/docs");

      // A picture: no app views it.
      await openWith(page, "p.png");
      assert.deepEqual(await offered(page), ["Built-in viewer"]);
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-png.png") });
      await page.keyboard.press("Escape");
      await page.waitForSelector("[role=dialog]", { state: "detached" });

      // The CSV file: Grid is offered, chosen for .csv, and opens it.
      await openWith(page, "t.csv");
      assert.deepEqual(await offered(page), ["Built-in viewer", "Grid"]);
      await openInGrid(page);
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Grid: t.csv");
      await stateIs(page, "read");
      assert.equal(await inFrame(page, "content"), CSV_TEXT);
      assert.deepEqual(JSON.parse(await inFrame(page, "dialect")), { delimiter: ";", bom: false, crlf: true, encoding: "windows-1252" });
      assert.equal(await inFrame(page, "version"), catalogued(srv, "t.csv"));
      assert.equal(await inFrame(page, "file"), "t.csv local://docs/t.csv");
      assert.equal(await inFrame(page, "grants"), GRANTS.join(" "));
      assert.equal(await inFrame(page, "lang"), "en");
      assert.match(sql(srv, "SELECT doc FROM user_prefs WHERE surface='account'"), /"openWith":\{"csv":"app:uicall\/grid"\}/);
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-csv.png") });
      await page.click("[role=dialog] button[name=viewer_close]");
      await page.waitForSelector("iframe[name=app_viewer]", { state: "detached" });

      // The kind's choice opens the next .csv file in Grid at once; a text
      // file has a version and no dialect.
      await page.click(row("t.csv"));
      await page.keyboard.press("Enter");
      await page.waitForSelector("iframe[name=app_viewer]");
      await stateIs(page, "read");
      await page.keyboard.press("Escape");
      await page.waitForSelector("iframe[name=app_viewer]", { state: "detached" });
      await openWith(page, "a.txt");
      await openInGrid(page);
      await stateIs(page, "read");
      assert.equal(await inFrame(page, "content"), "plain text\n");
      assert.equal(await inFrame(page, "dialect"), "none");
      assert.equal(await inFrame(page, "version"), catalogued(srv, "a.txt"));
      await page.keyboard.press("Escape");

      // A lapsed session: the page and the dialog say so, and offer the
      // way back in.
      await openWith(page, "a.txt");
      await ctx.clearCookies();
      await page.click("[role=dialog] button[name=openwith_open]");
      await stateIs(page, "refused 401");
      const signedOut = "Sign in to continue.";
      assert.equal((await inFrame(page, "said")).trim(), signedOut);
      assert.match((await page.textContent("[role=dialog] [role=alert]")).trim(), new RegExp(`^${signedOut}`));
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-signed-out.png") });
      await page.click("[role=dialog] a[name=viewer_signin]");
      await page.waitForSelector('input[name="password"]');

      // Bea may read the folder; her access is taken back while she
      // chooses, and the read is refused with its sentence.
      const admin = await session(srv);
      const made = await call(srv, admin, "POST", "/api/admin/users", { email: "bea@example.test", password: "correct-horse", role: "user" });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      sql(srv, "UPDATE storages SET rbac_enabled = 1");
      const grant = await call(srv, admin, "POST", "/api/files/permissions", { path: "local://docs", user_id: made.body.id, level: "viewer" });
      assert.equal(grant.status, 200, JSON.stringify(grant.body));
      await ctx.addCookies([{ name: "tavmo_session", value: await session(srv, "bea@example.test", "correct-horse"), url: srv.origin }]);
      await page.goto(`${srv.origin}/drive/local/docs`);
      await page.waitForSelector(row("a.txt"));
      await openWith(page, "a.txt");
      await page.waitForSelector(radio(GRID));
      const revoked = await call(srv, admin, "DELETE", `/api/files/permissions/${grant.body.id}`);
      assert.equal(revoked.status, 200, JSON.stringify(revoked.body));
      await openInGrid(page);
      await stateIs(page, "refused");
      const said = (await inFrame(page, "said")).trim();
      assert.ok(said.includes(" ") && /[.!?]$/.test(said), `a sentence, not a code: ${said}`);
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), said);
      assert.equal(await inFrame(page, "content"), "", "nothing of the file reached the page");
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-no-access.png") });

      // In Turkish, as the administrator.
      await ctx.clearCookies();
      await speak(srv, "tr");
      await ctx.addCookies([{ name: "tavmo_session", value: admin, url: srv.origin }]);
      await page.goto(`${srv.origin}/drive/local/docs`);
      await page.waitForSelector(row("t.csv"));
      await openWith(page, "t.csv");
      assert.deepEqual(await offered(page), ["Yerleşik görüntüleyici", "Tablo · kullanılıyor"]);
      await page.click("[role=dialog] button[name=openwith_open]");
      await stateIs(page, "read");
      assert.equal(await inFrame(page, "lang"), "tr");
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Tablo: t.csv");
      assert.equal((await page.textContent("[role=dialog] button[name=viewer_close]")).trim(), "Kapat");
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-tr.png") });

      assert.deepEqual(seen.console.filter((l) => !provoked(l)), [], "console errors");
    });
  });
});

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
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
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
// file and shows what it got (a file of an encrypted folder as the length
// and magic of its ciphertext). Its text can be edited and saved: Save
// writes a CSV as the app's own export does (commas, LF, UTF-8, declared
// so), Keep also asks for a conflict copy when the file changed. ask()
// sends any message over the port and gives its answer, for the tests.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Grid</title><script src="grid.js"></script>
<style>body{font:14px sans-serif;margin:1em}dt{font-weight:bold}pre{background:#f4f4f4;padding:.5em}textarea{width:90%;height:5em}</style></head>
<body><h1>Grid</h1><dl>
<dt>file</dt><dd id="file">…</dd>
<dt>language</dt><dd id="lang">…</dd>
<dt>grants</dt><dd id="grants">…</dd>
<dt>state</dt><dd id="state">waiting</dd>
<dt>version</dt><dd id="version"></dd>
<dt>dialect</dt><dd id="dialect"></dd>
<dt>said</dt><dd id="said"></dd>
</dl><pre id="content"></pre>
<textarea id="edit" aria-label="Edit"></textarea>
<p><button type="button" id="save">Save</button> <button type="button" id="keep">Save, keeping my edit if it changed</button></p>
</body></html>
`;
const SCRIPT = `
const session = location.hash.slice(1);
const show = (id, text) => { document.getElementById(id).textContent = text; };
let port = null;
let next = 1;
let dialect = null;
const waiting = new Map();
window.ask = (msg) => new Promise((resolve) => {
  const id = next++;
  waiting.set(id, resolve);
  port.postMessage({ ...msg, id });
});
function shown(a) {
  if (!a.ok) {
    show("said", a.message);
    show("state", "refused " + a.status);
    return;
  }
  if (a.encrypted) {
    show("content", "encrypted " + a.body.byteLength + " bytes " + new TextDecoder().decode(a.body.slice(0, 8)));
  } else {
    const text = new TextDecoder((a.dialect && a.dialect.encoding) || "utf-8").decode(a.body);
    show("content", text);
    document.getElementById("edit").value = text;
  }
  dialect = a.dialect;
  show("version", a.version);
  show("dialect", a.dialect ? JSON.stringify(a.dialect) : "none");
  show("state", "read");
}
// The edited text as this app exports it.
function exported() {
  const text = document.getElementById("edit").value;
  if (!dialect) return { body: text };
  const rows = text.split(/\\r?\\n/).map((line) => line.split(dialect.delimiter).join(","));
  return { body: rows.join("\\n"), dialect: { delimiter: ",", encoding: "utf-8", bom: false, crlf: false } };
}
async function save(extra) {
  show("state", "saving");
  const a = await window.ask({ type: "save", ...exported(), ...extra });
  show("said", a.message);
  show("state", a.ok ? "saved " + a.size + (a.conflict ? " as " + a.conflict : "") : "refused " + a.status);
  if (a.ok && a.version) show("version", a.version);
}
window.addEventListener("message", (e) => {
  const d = e.data;
  if (e.source !== parent || !d || d.proto !== "tavmo-app" || d.type !== "open" || d.session !== session || !e.ports[0]) return;
  port = e.ports[0];
  show("file", d.file.name + " " + d.file.path);
  show("lang", d.lang);
  show("grants", d.grants.join(" "));
  port.onmessage = (m) => {
    const done = waiting.get(m.data.id);
    waiting.delete(m.data.id);
    if (done) done(m.data);
  };
  window.ask({ type: "read" }).then(shown);
});
document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("save").addEventListener("click", () => save({}));
  document.getElementById("keep").addEventListener("click", () => save({ conflict: "copy" }));
  parent.postMessage({ proto: "tavmo-app", v: 1, type: "hello", session }, "*");
});
`;

// A CSV file as a Windows program writes it: semicolons, CRLF, Latin-1.
const WINDOWS_CSV = Buffer.from("name;city\r\nJos\xe9;Z\xfcrich\r\n", "latin1");
const CSV_TEXT = "name;city\r\nJosé;Zürich\r\n";

async function installGrid(srv, manifest = MANIFEST, grants = GRANTS) {
  const ui = join(srv.dir, "grid-ui");
  mkdirSync(ui, { recursive: true });
  writeFileSync(join(ui, "index.html"), PAGE);
  writeFileSync(join(ui, "grid.js"), SCRIPT);
  execFileSync("zip", ["-q", "-X", "-r", "../grid-ui.zip", "."], { cwd: ui });
  await installGuest(srv, manifest, GUEST, { ui: join(srv.dir, "grid-ui.zip"), grants });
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
const provokedSave = (l) => /status of (403|409|412|422) .*\/api\/files\/plugins\/ui\/uicall\/grid\/(read|save)\?/.test(l);

const onDisk = (srv, name) => readFileSync(join(srv.files, "docs", name));
const sizeShown = (page, name) => page.textContent(`${row(name)} .fm-size`);
const said = (page) => page.textContent("[role=dialog] .viewer-said");
const ask = (page, msg) => page.frame({ name: "app_viewer" }).evaluate((m) => window.ask(m), msg);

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
  test("Grid saves the file it opened: in the file's own dialect, as a conflict copy when it changed, in parts when large", (t) => {
    if (convertMissing(GUEST)) return t.skip(convertMissing(GUEST));
    const files = { "docs/t.csv": WINDOWS_CSV, "docs/w.csv": WINDOWS_CSV, "docs/a.txt": "plain text\n", "docs/other.txt": "not Grid's\n" };
    const env = { TAVMO_NOTIFY_ENABLED: "1" };
    return onFreshServer(t, { name: "browser_apps_viewer_save", files, env }, async (page, srv, ctx, seen) => {
      // The view saves spreadsheets beside a CSV file too.
      const views = [{ ...MANIFEST.views[0], applies: { kind: "file", ext: ["csv", "txt", "xlsx"] } }];
      await installGrid(srv, { ...MANIFEST, permissions: ["files:read", "files:write"], views }, [...GRANTS, "ui-viewer:.xlsx", "files:write"]);
      await openDrive(page, srv, "/drive/local/docs");
      const saves = [];
      page.on("request", (r) => r.method() === "PUT" && r.url().includes("/ui/uicall/grid/save?") && saves.push(new URL(r.url()).searchParams));

      // A row added in Grid, which writes commas, LF and UTF-8: the file
      // keeps its semicolons, CRLF and Latin-1, and the listing its size.
      await openWith(page, "t.csv");
      await openInGrid(page);
      await stateIs(page, "read");
      const opened = await inFrame(page, "version");
      await frame(page).locator("#edit").fill(`${CSV_TEXT}Ana;Köln\r\n`);
      await frame(page).locator("#save").click();
      await stateIs(page, "saved");
      const edited = Buffer.from("name;city\r\nJos\xe9;Z\xfcrich\r\nAna;K\xf6ln\r\n", "latin1");
      assert.deepEqual(onDisk(srv, "t.csv"), edited);
      assert.equal((await inFrame(page, "state")).trim(), `saved ${edited.length}`);
      assert.equal((await inFrame(page, "said")).trim(), "Grid saved t.csv.");
      assert.equal((await said(page)).trim(), "Grid saved t.csv.");
      assert.equal(await inFrame(page, "version"), catalogued(srv, "t.csv"), "the new version reaches the page");
      assert.deepEqual([saves[0].get("path"), saves[0].get("expect"), saves[0].get("csv_delimiter"), saves[0].get("csv_eol")],
        ["local://docs/t.csv", opened, ",", "lf"], "the save expects the version read and declares the app's dialect");
      await eventually(async () => (await sizeShown(page, "t.csv")).trim() === `${edited.length} B`, "the new size in the listing", 30000);
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-saved.png") });

      // Beside the file in another format: a spreadsheet package, never
      // other bytes; the CSV file stays as it is.
      const besideSaid = "Grid saved your edit of t.csv beside it as t.xlsx.";
      const notZip = await ask(page, { type: "save", beside: "xlsx", body: "name,city\n" });
      assert.equal(notZip.ok, false);
      assert.ok(notZip.message.includes("t.csv") && /[.!?]$/.test(notZip.message), notZip.message);
      assert.throws(() => onDisk(srv, "t.xlsx"));
      const pack = Buffer.from("PK\x03\x04 a spreadsheet package", "latin1");
      const beside = await ask(page, { type: "save", beside: "xlsx", body: new Uint8Array(pack) });
      assert.deepEqual([beside.ok, beside.beside, beside.name, beside.message], [true, true, "t.xlsx", besideSaid]);
      assert.deepEqual(onDisk(srv, "t.xlsx"), pack);
      assert.deepEqual(onDisk(srv, "t.csv"), edited);
      assert.equal((await said(page)).trim(), besideSaid);
      await eventually(async () => (await page.$(row("t.xlsx"))) !== null, "the file beside it in the listing", 30000);

      // Someone else changes the file meanwhile: the next save is refused
      // in a sentence, the other change kept; asked to keep the edit, it
      // lands beside the file as a conflict copy, which the bell tells.
      const other = await fetch(`${srv.origin}/dav/local/docs/t.csv`, {
        method: "PUT",
        headers: { Authorization: "Basic " + Buffer.from(`admin:${srv.password}`).toString("base64") },
        body: "name;city\r\nOther;Change\r\n",
      });
      assert.ok(other.status === 201 || other.status === 204, `PUT answered ${other.status}`);
      await frame(page).locator("#edit").fill("name;city\r\nMine;Too\r\n");
      await frame(page).locator("#save").click();
      await stateIs(page, "refused 412");
      const changed = "“local://docs/t.csv” was not saved: it changed since the app opened it. Open it again to see the other change, then make yours.";
      assert.equal((await inFrame(page, "said")).trim(), changed);
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), changed);
      assert.equal(onDisk(srv, "t.csv").toString("latin1"), "name;city\r\nOther;Change\r\n");
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-changed.png") });
      await frame(page).locator("#keep").click();
      await stateIs(page, "saved");
      const copy = /^saved \d+ as (t\.tavmo-conflict-\d{8}T\d{6}\.csv)$/.exec((await inFrame(page, "state")).trim())?.[1];
      assert.ok(copy, `a conflict copy: ${await inFrame(page, "state")}`);
      assert.equal(onDisk(srv, copy).toString("utf8"), "name,city\nMine,Too\n", "the copy holds the edit as the app sent it");
      assert.equal(onDisk(srv, "t.csv").toString("latin1"), "name;city\r\nOther;Change\r\n", "the other change stays");
      assert.equal((await said(page)).trim(), `t.csv changed since Grid opened it, so your edit was not written over it: it is in ${copy}, in the same folder.`);
      await eventually(async () => (await page.$(row(copy))) !== null, "the copy in the listing", 30000);
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-conflict.png") });

      // The port reads and saves only this file: not another one, nor a
      // new file; and the page cannot reach the server itself.
      const only = "Grid may read and save only t.csv, the file it was opened with.";
      for (const msg of [
        { type: "read", path: "local://docs/other.txt" },
        { type: "save", path: "local://docs/other.txt", body: "taken\n" },
        { type: "save", dir: "local://docs", name: "new.txt", body: "made\n" },
      ]) {
        const a = await ask(page, msg);
        assert.deepEqual([a.ok, a.code, a.message, a.body], [false, "other_file", only, undefined], JSON.stringify(msg));
      }
      assert.equal(onDisk(srv, "other.txt").toString(), "not Grid's\n");
      assert.throws(() => onDisk(srv, "new.txt"));
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), only);
      const direct = await page.frame({ name: "app_viewer" }).evaluate(() =>
        fetch("/api/files/plugins/ui/uicall/grid/read?path=local://docs/other.txt").then(() => "reached", () => "blocked"));
      assert.equal(direct, "blocked");
      await page.click("[role=dialog] button[name=viewer_close]");
      await page.waitForSelector("iframe[name=app_viewer]", { state: "detached" });

      // The bell tells of the copy.
      await page.reload();
      await eventually(async () => (await page.$(".bell-count")) !== null, "the unread count", 30000);
      await page.click(".bell-button");
      await page.waitForSelector(".bell-list li");
      const titles = await page.$$eval(".bell-title", (els) => els.map((e) => e.textContent.trim()));
      assert.ok(titles.includes("t.csv changed while you were editing it"), JSON.stringify(titles));
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-conflict-bell.png") });
      await page.keyboard.press("Escape");

      // A body larger than one part goes in parts of one save.
      await openWith(page, "a.txt");
      await openInGrid(page);
      await stateIs(page, "read");
      saves.length = 0;
      const big = await ask(page, { type: "save", body: "0123456789abcdef".repeat(8 * 65536) + "tail\n" });
      assert.equal(big.ok, true, big.message);
      assert.equal(big.size, 8 * 1024 * 1024 + 5);
      assert.deepEqual(saves.map((q) => [q.get("chunk"), q.get("offset"), q.get("final")]), [["start", null, null], [null, String(8 * 1024 * 1024), "1"]]);
      const onDiskBig = onDisk(srv, "a.txt");
      assert.equal(onDiskBig.length, 8 * 1024 * 1024 + 5);
      assert.equal(onDiskBig.subarray(-21).toString(), "0123456789abcdeftail\n");
      await page.click("[role=dialog] button[name=viewer_close]");
      await page.waitForSelector("iframe[name=app_viewer]", { state: "detached" });

      // In Turkish: a refusal of a letter no code page like the file's holds,
      // then the save's sentence.
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector(row("w.csv"));
      await page.click(row("w.csv"));
      await page.keyboard.press("Enter");
      await stateIs(page, "read");
      await frame(page).locator("#edit").fill("name;city\r\nBir;中\r\n");
      await frame(page).locator("#save").click();
      await stateIs(page, "refused 422");
      const unencodable = "“w.csv” kaydedilmedi: dosya windows-1252 kodlamasında ve bu kodlama “中” karakterini tutamaz. Bunun yerine UTF-8 olarak yeni bir kopya kaydedin.";
      assert.equal((await inFrame(page, "said")).trim(), unencodable);
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), unencodable);
      assert.deepEqual(onDisk(srv, "w.csv"), WINDOWS_CSV);
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-refused-tr.png") });
      await frame(page).locator("#edit").fill("name;city\r\nBir;Üç\r\n");
      await frame(page).locator("#save").click();
      await stateIs(page, "saved");
      assert.equal((await said(page)).trim(), "Tablo, w.csv dosyasını kaydetti.");
      assert.equal(onDisk(srv, "w.csv").toString("latin1"), "name;city\r\nBir;\xdc\xe7\r\n");
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-saved-tr.png") });

      // The frame's own request is the one the interface's policy blocked.
      const blocked = (l) => /\/read\?path=local:\/\/docs\/other\.txt.* violates .*Content Security Policy/.test(l);
      assert.ok(seen.console.some(blocked), "the policy said it blocked the frame's request");
      assert.deepEqual(seen.console.filter((l) => !provokedSave(l) && !blocked(l)), [], "console errors");
    });
  });
  test("a file of an encrypted folder opens through the end-to-end door when the app was granted it; else the page says why", (t) => {
    if (convertMissing(GUEST)) return t.skip(convertMissing(GUEST));
    const sealed = Buffer.concat([Buffer.from("tavmoe2e\x02", "latin1"), Buffer.from("sealed bytes")]);
    const files = { "safe/.tavmo-e2e.json": '{"v":2}', "safe/s.csv": sealed };
    return onFreshServer(t, { name: "browser_apps_viewer_e2e", files }, async (page, srv, ctx, seen) => {
      const manifest = { ...MANIFEST, permissions: ["files:read", "files:write"], encrypted_folders: { open: true } };
      await installGrid(srv, manifest, [...GRANTS, "files:write", "files:e2e-plaintext"]);
      await openDrive(page, srv, "/drive/local/safe");
      await eventually(async () => (await page.$(`${row("s.csv")} .fm-badge-lock`)) !== null, "the lock badge");
      const asked = [];
      page.on("request", (r) => r.url().includes("/ui/uicall/grid/") && asked.push(new URL(r.url()).searchParams));
      const e2eRows = (what) => sql(srv, `SELECT count(*) FROM audit_log WHERE action = 'app_plugin.e2e_${what}'`);
      const onDiskSafe = () => readFileSync(join(srv.files, "safe", "s.csv"));

      // Granted: the page gets the ciphertext as stored, without a
      // version, and may save ciphertext back, never plain text.
      await openWith(page, "s.csv");
      assert.deepEqual(await offered(page), ["Built-in viewer", "Grid"]);
      await openInGrid(page);
      await stateIs(page, "read");
      assert.equal(await inFrame(page, "content"), `encrypted ${sealed.length} bytes tavmoe2e`);
      assert.equal(await inFrame(page, "version"), "");
      assert.equal(await inFrame(page, "dialect"), "none");
      assert.equal(asked[0].get("e2e"), "1", "the read asks for the end-to-end door");
      assert.equal(e2eRows("read"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-e2e.png") });

      asked.length = 0;
      const resealed = Buffer.concat([Buffer.from("tavmoe2e\x02", "latin1"), Buffer.from("new sealed bytes")]);
      const put = await ask(page, { type: "save", body: new Uint8Array(resealed) });
      assert.equal(put.ok, true, put.message);
      assert.equal(put.message, "Grid saved s.csv.");
      assert.deepEqual(onDiskSafe(), resealed);
      assert.equal(asked[0].get("e2e"), "1");
      assert.equal(e2eRows("save"), "1");
      const plain = await ask(page, { type: "save", body: "plain words" });
      assert.equal(plain.ok, false);
      assert.match(plain.message, /^“.*s\.csv” was not saved: what arrived was not encrypted, and an encrypted folder keeps only encrypted files\.$/);
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), plain.message);
      assert.deepEqual(onDiskSafe(), resealed);
      await page.keyboard.press("Escape");

      // An administrator shuts the door for every app.
      const admin = await session(srv);
      const setting = (value) => fetch(`${srv.origin}/api/admin/settings/apps.e2e_plaintext`, {
        method: "PUT",
        headers: { "Content-Type": "application/json", Cookie: `tavmo_session=${admin}` },
        body: JSON.stringify({ value }),
      }).then((r) => r.status);
      assert.equal(await setting("false"), 200);
      await page.click(row("s.csv"));
      await page.keyboard.press("Enter");
      await stateIs(page, "refused 403");
      const off = "Apps may not open files in encrypted folders on this server: an administrator turned it off.";
      assert.equal((await inFrame(page, "said")).trim(), off);
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), off);
      assert.equal(e2eRows("read"), "1");
      await page.keyboard.press("Escape");
      assert.equal(await setting("true"), 200);

      // Without the grant the door stays shut, in a sentence. The page
      // leaves the server while it is down, so its live connection does not
      // report the refused reconnects as errors.
      const drive = page.url();
      await page.goto("about:blank");
      await srv.halt();
      const kept = JSON.parse(sql(srv, "SELECT permissions_json FROM app_plugins WHERE name = 'uicall'")).filter((p) => p !== "files:e2e-plaintext");
      sql(srv, `UPDATE app_plugins SET permissions_json = '${JSON.stringify(kept)}' WHERE name = 'uicall'`);
      await srv.restart();
      await page.goto(drive);
      await page.waitForSelector(row("s.csv"));
      await page.click(row("s.csv"));
      await page.keyboard.press("Enter");
      await stateIs(page, "refused 403");
      const ungranted = "This app was not given the files:e2e-plaintext right when it was installed.";
      assert.equal((await inFrame(page, "said")).trim(), ungranted);
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), ungranted);
      assert.equal(await inFrame(page, "content"), "");
      assert.equal(e2eRows("read"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-e2e-not-granted.png") });
      await page.keyboard.press("Escape");

      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector(row("s.csv"));
      await page.click(row("s.csv"));
      await page.keyboard.press("Enter");
      await stateIs(page, "refused 403");
      assert.equal((await inFrame(page, "said")).trim(), "Bu uygulamaya kurulurken files:e2e-plaintext hakkı verilmedi.");
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Tablo: s.csv");
      await page.screenshot({ path: join(ARTEFACTS, "apps-viewer-e2e-not-granted-tr.png") });

      assert.deepEqual(seen.console.filter((l) => !provokedSave(l)), [], "console errors");
    });
  });
});

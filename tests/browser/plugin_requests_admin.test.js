// The install requests tab of the plug-ins page in Chromium: a waiting
// request shows who asked, with which API key, why and what it froze; it
// is rejected with a reason and moves to Rejected with the note; a
// request somebody decided meanwhile gives the refusal's sentence; an app
// request names the file types it would take, and the place chosen for
// one is made on approval; a store request says it goes through the
// store, and its approval on a server the store does not know gives the
// store's sentence; once the store (the project's test app store,
// scripts/store-peer-private.sh) is trusted and connected, Approve opens
// the store's install review with a fresh link; in Turkish, and under a
// base path. No script or console error but the refusals the test
// provokes; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { request } from "node:https";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, call, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const text = async (page, sel) => (await page.textContent(sel)).trim();
const card = (id) => `li.request[data-request="${id}"]`;
const SHA = "ab".repeat(32);

// A waiting request for a storage plug-in from an address, as an API
// client leaves one; its id.
function seed(srv, name, reason) {
  return sql(srv, `INSERT INTO plugin_requests (request_key, kind, op, name, source_kind, source_json, source_key, version,
      sha256, requester, token_label, reason, status, expires_at)
    VALUES ('${name}-key', 'storage', 'install', '${name}', 'url', '{"url":"https://plugins.example/${name}"}', '${name}-src',
      '1.0.0', '${SHA}', 'Alice Agent', 'build bot', '${reason}', 'pending', datetime('now', '+14 days'));
    SELECT max(id) FROM plugin_requests;`);
}

// The app "notes" (it opens .note files) served on a loopback port, and a
// request for it made through the API; the request's id. The port is
// closed when the test ends.
async function appRequest(t, srv) {
  const ui = join(srv.dir, "notes-ui");
  mkdirSync(ui, { recursive: true });
  writeFileSync(join(ui, "index.html"), "<!DOCTYPE html><p>notes</p>");
  execFileSync("/bin/sh", ["-c", `cd '${ui}' && zip -q -X -r ../notes-ui.zip .`], { env: { PATH: "/usr/bin:/bin" } });
  const zip = readFileSync(join(srv.dir, "notes-ui.zip"));
  const manifest = JSON.stringify({
    manifest_version: 1, name: "notes", version: "1.0.0", label: { en: "Notes", tr: "Notlar" }, permissions: ["files:read"],
    ui: { bundle: { url: "ui.zip", sha256: createHash("sha256").update(zip).digest("hex") } },
    views: [{ id: "edit", label: { en: "Edit" }, placement: "viewer", ui: "index.html", applies: { kind: "file", ext: ["note"] } }],
  });
  const files = { "/tavmo-app.json": manifest, "/ui.zip": zip };
  const server = createServer((req, res) => {
    const body = files[req.url];
    if (body === undefined) return res.writeHead(404).end();
    res.writeHead(200).end(body);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  t.after(() => new Promise((ok) => server.close(ok)));
  const made = await call(srv, await session(srv), "POST", "/api/admin/plugin-requests", {
    kind: "app", manifest_url: `http://127.0.0.1:${server.address().port}/tavmo-app.json`, reason: "Meeting notes.",
  });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  return String(made.body.request.id);
}

// A waiting request left on a store's page; its id.
function storeRequest(srv, store = "https://store.example") {
  return sql(srv, `INSERT INTO plugin_requests (request_key, kind, op, name, source_kind, source_json, source_key, version,
      sha256, requester, reason, status, expires_at)
    VALUES ('tidy-key', 'app', 'install', 'tidy', 'store',
      '{"store":"${store}","store_app":"tidy","store_version":"1.0.0"}', 'tidy-src', '1.0.0', '', 'Bob',
      'Tidy folders for the team.', 'pending', datetime('now', '+14 days'));
    SELECT max(id) FROM plugin_requests;`);
}

// The project's test app store, started once for the file.
const PEER_SCRIPT = fileURLToPath(new URL("../../scripts/store-peer-private.sh", import.meta.url));
const PEER = join(TMP, "browser_plugin_requests_peer");
const peer = { skip: "", origin: "" };
before(() => {
  rmSync(PEER, { recursive: true, force: true });
  execFileSync("bash", [PEER_SCRIPT, "start", PEER], { stdio: "inherit" });
  try {
    peer.skip = readFileSync(join(PEER, "skip"), "utf8").trim();
  } catch {}
  if (!peer.skip) peer.origin = `https://127.0.0.1:${readFileSync(join(PEER, "port"), "utf8").trim()}`;
});
after(() => {
  execFileSync("bash", [PEER_SCRIPT, "stop", PEER], { stdio: "inherit" });
});

// One call of the peer's control API; its JSON.
function control(path, body) {
  const ca = readFileSync(join(PEER, "ca.pem"));
  return new Promise((resolve, reject) => {
    const req = request(`${peer.origin}${path}`, { method: "POST", ca, headers: { "Content-Type": "application/json" } }, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(`${path}: ${res.statusCode} ${body}`))));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

// The peer trusted (with the line it publishes) and connected with a
// one-time code, through the administration API.
async function connectStore(srv) {
  await control("/_peer/reset", {});
  const made = await control("/_peer/keys", { keys: [{ id: "k1", use: "index", status: "active" }] });
  const hex = made.keys.find((k) => k.id === "k1").public_hex;
  const line = `index:k1:${createHash("sha256").update(Buffer.from(hex, "hex")).digest("hex")}`;
  const token = await session(srv);
  const trusted = await call(srv, token, "POST", "/api/admin/app-plugins/stores", { store: peer.origin, fingerprints: [line] });
  assert.equal(trusted.status, 200, JSON.stringify(trusted.body));
  const { code } = await control("/_peer/codes", { tavmo_origin: srv.origin });
  const connected = await call(srv, token, "POST", "/api/admin/app-plugins/stores/connection", { store: peer.origin, code });
  assert.equal(connected.status, 200, JSON.stringify(connected.body));
}

async function openRequests(page, srv, prefix, admin, section, tabName) {
  await intoAdministration(page, srv, prefix, admin);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/plugins`);
  await page.click(`.plugins-nav a:has-text("${tabName}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/plugins/requests`);
  await page.waitForSelector(".plugin-requests");
}

describe("the install requests tab", () => {
  test("a waiting request rejected with a reason; one decided meanwhile", (t) =>
    onFreshServer(t, { name: "browser_plugin_requests_admin" }, async (page, srv, ctx, seen) => {
      const id = seed(srv, "s3x", "Our team needs S3.");
      const other = seed(srv, "ftpx", "For the old archive.");
      await openRequests(page, srv, "", "Administration", "Plug-ins", "Install requests");
      await page.waitForSelector(card(id));
      assert.equal(await text(page, `${card(id)} h3`), "Install the storage plug-in s3x");
      assert.equal(await text(page, `${card(id)} .preq-why`), "Why: Our team needs S3.");
      assert.match(await text(page, `${card(id)} .preq-who`), /^Asked by Alice Agent on .+ with the API key “build bot”$/);
      assert.equal(await text(page, `${card(id)} .source`), "https://plugins.example/s3x");
      assert.equal(await text(page, `${card(id)} .sha`), SHA);
      assert.equal(await text(page, ".ttl"), "A request that nobody decides expires after 14 days.");
      await page.screenshot({ path: join(ARTEFACTS, "plugin-requests-pending.png"), fullPage: true });

      await page.click(`${card(id)} button.preq-reject`);
      await page.fill(`${card(id)} textarea[name=reason]`, "Use the S3 storage we have.");
      await page.click(`${card(id)} button.reject-submit`);
      await page.waitForSelector('.notice:has-text("The request for s3x was rejected.")');
      assert.equal(sql(srv, `SELECT status FROM plugin_requests WHERE id=${id}`), "rejected");
      assert.equal(await page.locator(card(id)).count(), 0);
      await page.click("button.tab-rejected");
      await page.waitForSelector(`${card(id)} .preq-note`);
      assert.equal(await text(page, `${card(id)} .preq-note`), "Note: Use the S3 storage we have.");
      assert.equal(await text(page, `${card(id)} .preq-state`), "Rejected");

      // Decided behind the page's back: the refusal's sentence.
      await page.click("button.tab-pending");
      await page.waitForSelector(card(other));
      sql(srv, `UPDATE plugin_requests SET status='expired' WHERE id=${other}`);
      await page.click(`${card(other)} button.preq-reject`);
      await page.click(`${card(other)} button.reject-submit`);
      await page.waitForSelector(".refusal .refusal-text");
      assert.equal(await text(page, ".refusal .refusal-text"), "This request was already decided or closed.");
      await page.screenshot({ path: join(ARTEFACTS, "plugin-requests-refused.png"), fullPage: true });

      // The tabs are reached with the keyboard.
      await page.focus("button.tab-pending");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.className), "tab tab-approved");
      assert.deepEqual(seen.console.filter((l) => !/status of 409/.test(l)), [], "console errors");
    }));

  test("an app request's file types placed on approval; a store request goes through the store", (t) =>
    onFreshServer(t, { name: "browser_plugin_requests_types", env: { TAVMO_PLUGIN_LOOPBACK_SOURCES: "1" } }, async (page, srv, ctx, seen) => {
      const id = await appRequest(t, srv);
      const store = storeRequest(srv);
      await openRequests(page, srv, "", "Administration", "Plug-ins", "Install requests");
      const kind = `${card(id)} .file-type[data-kind="open .note"]`;
      await page.waitForSelector(kind);
      assert.equal(await text(page, `${card(id)} .file-types legend`), "File types this app would handle");
      assert.equal(await text(page, `${kind} label span`), "Open .note files");
      assert.equal(await text(page, `${kind} .current`), "Today: the built-in viewer");
      assert.equal(await text(page, `${card(store)} .from-store`),
        "Asked for from an app store: Approve asks the store for a fresh install link and opens its review.");
      assert.equal(await page.$(`${card(store)} .file-types`), null);
      await page.selectOption(`${kind} select`, "off");
      await page.screenshot({ path: join(ARTEFACTS, "plugin-requests-file-types.png"), fullPage: true });

      // The store request: the store is unknown here, and it says so.
      await page.click(`${card(store)} button.approve`);
      await page.waitForSelector(".refusal .refusal-text");
      const said = await text(page, ".refusal .refusal-text");
      assert.ok(said.length > 20 && !/^[a-z_]+$/.test(said), said);
      assert.equal(sql(srv, `SELECT status FROM plugin_requests WHERE id=${store}`), "pending");
      await page.screenshot({ path: join(ARTEFACTS, "plugin-requests-store-refused.png"), fullPage: true });

      // Approved with .note switched off for the app.
      await page.click(`${card(id)} button.approve`);
      await page.waitForSelector('.notice:has-text("The request for Notes was approved.")');
      assert.equal(sql(srv, `SELECT status FROM plugin_requests WHERE id=${id}`), "approved");
      const rule = JSON.parse(sql(srv, "SELECT off_json FROM file_associations WHERE capability='open' AND ext='note'"));
      assert.equal(rule.length, 1, JSON.stringify(rule));
      assert.equal(await page.$(".association-errors"), null);
      assert.deepEqual(seen.errors, [], "script errors");
      assert.deepEqual(seen.foreign, [], "foreign requests");
      assert.deepEqual(seen.console.filter((l) => !/status of (4\d\d|5\d\d)/.test(l)), [], "console errors");
    }));

  test("a store request of a connected store opens the store's install review", (t) => {
    if (peer.skip) return t.skip(peer.skip);
    return onFreshServer(t, { name: "browser_plugin_requests_store", env: { TAVMO_PLUGIN_LOOPBACK_SOURCES: "1", TAVMO_SECRET_KEY: "plugin-requests-browser-secret-0123456789", SSL_CERT_FILE: join(PEER, "bundle.pem") } },
      async (page, srv, ctx, seen) => {
        await connectStore(srv);
        const id = storeRequest(srv, peer.origin);
        await openRequests(page, srv, "", "Administration", "Plug-ins", "Install requests");
        await page.waitForSelector(`${card(id)} .from-store`);
        await page.click(`${card(id)} button.approve`);
        await page.waitForURL((u) => u.pathname === "/admin/apps/store-install", { timeout: 60000 });
        const at = new URL(page.url());
        assert.equal(at.searchParams.get("store"), peer.origin);
        assert.match(at.searchParams.get("token") || "", /^\S{8,}$/, at.search);
        // Nothing is decided until the link is installed.
        assert.equal(sql(srv, `SELECT status FROM plugin_requests WHERE id=${id}`), "pending");
        assert.equal(sql(srv, `SELECT count(*) FROM app_store_state WHERE state_key LIKE 'reqlink:${peer.origin}/%'`), "1");
        assert.deepEqual(seen.errors, [], "script errors");
        assert.deepEqual(seen.console, [], "console errors");
      });
  });

  test("in Turkish", (t) =>
    onFreshServer(t, { name: "browser_plugin_requests_admin_tr", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      const id = seed(srv, "s3x", "Ekibin S3 gerekiyor.");
      await openRequests(page, srv, "", "Yönetim", "Eklentiler", "Kurulum istekleri");
      await page.waitForSelector(card(id));
      assert.equal(await text(page, `${card(id)} h3`), "s3x depolama eklentisini kur");
      assert.equal(await text(page, `${card(id)} .preq-why`), "Neden: Ekibin S3 gerekiyor.");
      assert.equal(await text(page, `${card(id)} button.preq-reject`), "Reddet");
      await page.screenshot({ path: join(ARTEFACTS, "plugin-requests-tr.png"), fullPage: true });
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("under a base path: rejected", (t) =>
    onFreshServer(t, { name: "browser_plugin_requests_admin_base", env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv, ctx, seen) => {
      const id = seed(srv, "s3x", "Our team needs S3.");
      await openRequests(page, srv, "/files", "Administration", "Plug-ins", "Install requests");
      await page.click(`${card(id)} button.preq-reject`);
      await page.click(`${card(id)} button.reject-submit`);
      await page.waitForSelector('.notice:has-text("The request for s3x was rejected.")');
      assert.equal(sql(srv, `SELECT status FROM plugin_requests WHERE id=${id}`), "rejected");
      assert.deepEqual(seen.console, [], "console errors");
    }));
});

// Installing an app from a store's install link in Chromium, against the
// project's test app store (scripts/store-peer-private.sh) and the test
// code host serving the app's repository (scripts/codehost-fake-private.sh):
// the store's link opened while signed out comes back after the sign-in;
// an untrusted store shows its fingerprints and is trusted from the page;
// the review shows the app, its repository at the tag and commit, the
// permissions and the file types; a permission unticked is refused with the
// server's sentence and the review stays open; installed, the app is in the
// app list; the same link again says it was used; a link whose tag moved
// names the commit. In Turkish: a review cancelled and its link refused.
// The browser asks only the server; no script error and no console error
// but the refusals provoked; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, signIn, speak, sql, withChromium } from "./harness.js";
import { storePeer } from "./storepeer.js";

const HOST = fileURLToPath(new URL("../../scripts/codehost-fake-private.sh", import.meta.url));
const CODE = join(TMP, "browser_store_install_host");
const GUESTS = process.env.TAVMO_GUESTS_DIR;
const onFreshServer = withChromium();
const peer = storePeer("browser_store_install_peer");
const code = { skip: "", host: "" };
const control = (path, body) => peer.control(path, body);

before(() => {
  rmSync(CODE, { recursive: true, force: true });
  execFileSync("bash", [HOST, "start", CODE], { stdio: "inherit" });
  try {
    code.skip = readFileSync(join(CODE, "skip"), "utf8").trim();
  } catch {}
  if (!code.skip) code.host = `http://127.0.0.1:${readFileSync(join(CODE, "port"), "utf8").trim()}`;
});
after(() => {
  execFileSync("bash", [HOST, "stop", CODE], { stdio: "inherit" });
});

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const commitOf = (version) => sha256(`commit ${version}`).slice(0, 40);

// The echo test guest with an interface whose viewer opens .md files.
function appFiles() {
  const dir = join(CODE, "app");
  mkdirSync(join(dir, "ui"), { recursive: true });
  writeFileSync(join(dir, "ui", "index.html"), "<!doctype html><title>echo</title><p>echo</p>\n");
  execFileSync("sh", ["-c", `cd '${join(dir, "ui")}' && rm -f ../ui.zip && zip -q -X -r ../ui.zip .`]);
  return { wasm: readFileSync(join(GUESTS, "echo.wasm")), ui: readFileSync(join(dir, "ui.zip")) };
}

function manifest(files, version, label = "Echo") {
  return JSON.stringify({
    manifest_version: 1,
    name: "echo",
    version,
    label: { en: label, tr: label },
    permissions: ["settings"],
    wasm: { url: "plugin.wasm", sha256: sha256(files.wasm) },
    ui: { bundle: { url: "ui.zip", sha256: sha256(files.ui) } },
    views: [{ id: "v", label: { en: "Markdown" }, placement: "viewer", ui: "index.html", applies: { ext: ["md"] } }],
  });
}

// acme/echo's files in one folder of the code host: a tag or a commit.
function publish(files, ref, text) {
  const at = join(CODE, "repos", "acme", "echo", ref);
  mkdirSync(at, { recursive: true });
  writeFileSync(join(at, "tavmo-app.json"), text);
  writeFileSync(join(at, "plugin.wasm"), files.wasm);
  writeFileSync(join(at, "ui.zip"), files.ui);
}

function release(files, version) {
  publish(files, `v${version}`, manifest(files, version));
  publish(files, commitOf(version), manifest(files, version));
}

// The store's signed link for a release; the page address that opens it.
async function link(srv, files, token, version) {
  await control("/_peer/intents", {
    token,
    key_id: "k1",
    payload: {
      store: peer.origin,
      token_id: sha256(`id ${token}`).slice(0, 16),
      app: "echo",
      kind: "app",
      version,
      repo: "acme/echo",
      ref: `v${version}`,
      commit: commitOf(version),
      manifest_sha256: sha256(manifest(files, version)),
      wasm_sha256: sha256(files.wasm),
      ui_sha256: sha256(files.ui),
      permissions: ["settings"],
      tavmo_range: "",
      expires_at: new Date(Date.now() + 3600e3).toISOString().replace(/\.\d+Z$/, "Z"),
      tavmo_origin: srv.origin,
    },
  });
  return `${srv.origin}/admin/apps/store-install?${new URLSearchParams({ store: peer.origin, token })}`;
}

const env = () => peer.env({ TAVMO_APP_GITHUB_RAW_BASE: code.host, TAVMO_APP_GITHUB_API_BASE: code.host });
const skipped = () => peer.skip || code.skip;
// Console lines other than the refusals the test provokes.
const unexpected = (lines) => lines.filter((l) => !/status of (400|409|410)/.test(l));

async function refusalText(page) {
  await page.waitForSelector(".store-install .refusal .refusal-message", { timeout: 60000 });
  return (await page.textContent(".store-install .refusal .refusal-message")).trim();
}

describe("installing from a store's link", () => {
  test("signed out, trust, review, a refused grant, install, the link used, a moved tag", (t) => {
    if (skipped()) return t.skip(skipped());
    return onFreshServer(t, { name: "browser_store_install", env: env() }, async (page, srv, ctx, seen) => {
      await control("/_peer/reset", {});
      await control("/_peer/keys", { keys: [{ id: "k1", use: "index", status: "active" }] });
      const files = appFiles();
      release(files, "1.0.0");
      const first = await link(srv, files, "tok-one-00000000", "1.0.0");

      // Signed out: the sign-in page, then back to the link.
      await page.goto(first);
      await page.waitForURL((u) => u.pathname === "/admin/login");
      assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
      await page.waitForURL((u) => u.pathname === "/admin/apps/store-install" && u.searchParams.get("token") === "tok-one-00000000");

      // Not trusted yet: the sentence, the lines to compare, and trust.
      assert.equal(await refusalText(page),
        "This store is not trusted yet: an administrator compares its key fingerprints with what the store publishes and trusts it.");
      await page.waitForSelector(".trust-panel ul.fingerprints li");
      assert.ok((await page.textContent(".trust-panel ul.fingerprints")).includes("index:k1:"));
      await page.screenshot({ path: join(ARTEFACTS, "store-install-trust.png"), fullPage: true });
      await page.click(".trust-panel button.trust");

      // The review.
      await page.waitForSelector(".review-panel", { timeout: 60000 });
      assert.equal((await page.textContent(".store-install h2")).trim(), "Install Echo from a store");
      assert.equal((await page.textContent(".review-panel dd.store")).trim(), `${peer.origin} — trusted by an administrator`);
      assert.equal((await page.textContent(".review-panel dd.app")).trim(), "Echo 1.0.0");
      assert.equal((await page.textContent(".review-panel dd.repo")).trim(),
        `acme/echo at v1.0.0 (commit ${commitOf("1.0.0").slice(0, 12)})`);
      assert.equal(await page.locator(".review-panel dd.upgrade").count(), 0);
      const grant = page.locator(".grant[data-permission=settings] input");
      assert.equal(await grant.isChecked(), true);
      // Nothing opens .md files yet: the app goes first unless told otherwise.
      assert.equal(await page.locator(".file-type[data-kind='open .md'] select").inputValue(), "first");
      await page.screenshot({ path: join(ARTEFACTS, "store-install-review.png"), fullPage: true });

      // A permission left out: the server's sentence, the review open.
      await grant.uncheck();
      await page.click(".review-panel button.install");
      const refused = await refusalText(page);
      assert.ok(refused.length > 20 && !refused.includes("permissions_incomplete"), refused);
      assert.equal(await page.locator(".review-panel button.install").count(), 1);
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugins"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "store-install-refused.png"), fullPage: true });

      // Ticked, installed by keyboard.
      await grant.check();
      await page.focus(".review-panel button.install");
      await page.keyboard.press("Enter");
      // The install compiles the module first: on a busy machine that takes a while.
      await page.waitForSelector(".done-panel .installed-said", { timeout: 180000 });
      assert.equal((await page.textContent(".done-panel .installed-said")).trim(), "Echo 1.0.0 is installed.");
      assert.equal((await page.textContent(".done-panel .state-said")).trim(), "Its state: Running.");
      assert.equal(await page.locator(".done-panel .association-errors").count(), 0);
      assert.ok(sql(srv, "SELECT handlers_json FROM file_associations WHERE capability='open' AND ext='md'").startsWith('["app:echo/v"'));
      await page.screenshot({ path: join(ARTEFACTS, "store-install-done.png"), fullPage: true });
      await page.click(".done-panel a.to-apps");
      await page.waitForURL(`${srv.origin}/admin/apps`);
      await page.waitForSelector(".apps-admin :text('Echo')");

      // The same link again: the store no longer serves it, and one that
      // serves it again is refused here all the same.
      await page.goto(first);
      assert.equal(await refusalText(page), "This install link was used already, or it has expired. Press Install in the store again.");
      await link(srv, files, "tok-one-00000000", "1.0.0");
      await page.reload();
      assert.equal(await refusalText(page), "This install link was already used on this tavmo.");
      assert.equal(await page.locator(".review-panel").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "store-install-used.png"), fullPage: true });

      // The tag moved after the store approved the commit.
      release(files, "1.1.0");
      publish(files, "v1.1.0", manifest(files, "1.1.0", "Echo, moved"));
      await page.goto(await link(srv, files, "tok-moved-0000000", "1.1.0"));
      assert.equal(await refusalText(page),
        "The release's tag no longer serves what the commit the store approved serves: the repository moved it (commit). Nothing was installed.");
      await page.screenshot({ path: join(ARTEFACTS, "store-install-moved.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT version FROM app_plugins WHERE name='echo'"), "1.0.0");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    });
  });

  test("in Turkish: a review cancelled, then its link refused", (t) => {
    if (skipped()) return t.skip(skipped());
    return onFreshServer(t, { name: "browser_store_install_tr", env: env(), locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await control("/_peer/reset", {});
      const made = await control("/_peer/keys", { keys: [{ id: "k1", use: "index", status: "active" }] });
      const files = appFiles();
      release(files, "2.0.0");
      await speak(srv, "tr");
      await page.goto(`${srv.origin}/admin/login`);
      assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
      await page.waitForURL((u) => u.pathname.startsWith("/drive/"));
      const fp = sha256(Buffer.from(made.keys[0].public_hex, "hex"));
      const trusted = await page.evaluate(async ([store, line]) => {
        const r = await fetch("/api/admin/app-plugins/stores", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ store, fingerprints: [line] }) });
        return r.status;
      }, [peer.origin, `index:k1:${fp}`]);
      assert.equal(trusted, 200);

      const address = await link(srv, files, "tok-tr-00000000", "2.0.0");
      await page.goto(address);
      await page.waitForSelector(".review-panel", { timeout: 60000 });
      assert.equal((await page.textContent(".store-install h2")).trim(), "Echo uygulamasını mağazadan kur");
      assert.equal((await page.textContent(".review-panel dd.repo")).trim(),
        `acme/echo, v2.0.0 etiketinde (commit ${commitOf("2.0.0").slice(0, 12)})`);
      await page.screenshot({ path: join(ARTEFACTS, "store-install-review-tr.png"), fullPage: true });
      await page.click(".review-panel button.cancel");
      await page.waitForSelector(".done-panel .cancelled-said");
      assert.equal((await page.textContent(".done-panel .cancelled-said")).trim(),
        "Kurulum iptal edildi. Bu kurulum bağlantısı yeniden kullanılamaz.");
      assert.equal(sql(srv, "SELECT count(*) FROM audit_log WHERE action='app_store.cancel'"), "1");

      await link(srv, files, "tok-tr-00000000", "2.0.0");
      await page.goto(address);
      assert.equal(await refusalText(page), "Bu kurulum bağlantısı bu tavmo'da zaten kullanıldı.");
      await page.screenshot({ path: join(ARTEFACTS, "store-install-used-tr.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT count(*) FROM app_plugins"), "0");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    });
  });
});

// A storage plug-in installed from a store's install link in Chromium,
// against the project's test app store (scripts/store-peer-private.sh),
// which publishes the reference plug-in's build and feed on its release
// host and signs the link and the build: the review warns first that the
// plug-in is a native program with tavmo's rights, names this server's
// platform, the build and the store's conformance run; installed, it says
// so and links to the storage plug-ins; a link whose feed changed after the
// store signed it is refused in a sentence and offers no Install. In
// Turkish, on a server whose trusted keys verify no signature of the build:
// the review says why and Install stays off. The browser asks only the
// server; no script error; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, signIn, speak, sql, withChromium } from "./harness.js";

const STORE = fileURLToPath(new URL("../../scripts/store-peer-private.sh", import.meta.url));
const PLUGIN = fileURLToPath(new URL("../plugins/dirplug.py", import.meta.url));
const PEER = join(TMP, "browser_store_storage_peer");
const onFreshServer = withChromium();
const peer = { skip: "", origin: "", signsNothing: "" };
// This machine's platform key, as builds name it.
const PLATFORM = `linux/${process.arch === "x64" ? "amd64" : process.arch}`;
// Fixed keys: the index key signs links, the artifact key builds.
const KEYS = [
  { id: "k1", use: "index", status: "active", seed: "11".repeat(32) },
  { id: "a1", use: "artifact", status: "active", seed: "22".repeat(32) },
];

function control(path, body) {
  const ca = readFileSync(join(PEER, "ca.pem"));
  return new Promise((resolve, reject) => {
    const req = request(`${peer.origin}${path}`, { method: "POST", ca, headers: { "Content-Type": "application/json" } }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

before(async () => {
  rmSync(PEER, { recursive: true, force: true });
  execFileSync("bash", [STORE, "start", PEER], { stdio: "inherit" });
  try {
    peer.skip = readFileSync(join(PEER, "skip"), "utf8").trim();
  } catch {}
  if (peer.skip) return;
  peer.origin = `https://127.0.0.1:${readFileSync(join(PEER, "port"), "utf8").trim()}`;
  const made = await control("/_peer/keys", { keys: KEYS });
  // The index key is a real key that signs no build.
  peer.signsNothing = made.keys[0].public_hex;
});
after(() => {
  execFileSync("bash", [STORE, "stop", PEER], { stdio: "inherit" });
});

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// The reference plug-in describing itself as version.
function build(version) {
  return Buffer.from(readFileSync(PLUGIN, "utf8").replace('VERSION = "1.4.0"', `VERSION = "${version}"`)).toString("base64");
}

// The store's link for s3x at version; the page address that opens it.
async function link(srv, token, version) {
  const made = await control("/_peer/storage-link", {
    token,
    token_id: sha256(`id ${token}`).slice(0, 16),
    key_id: "k1",
    artifact_key: "a1",
    app: "s3x",
    version,
    repo: "acme/s3x",
    tavmo_origin: srv.origin,
    builds: { [PLATFORM]: build(version) },
    conformance: { platform: PLATFORM, tavmo: "0.50.0", verified: true, passed: 12, failed: 0, skipped: 3,
      driver: "s3x", capabilities: ["write", "delete", "range"] },
  });
  return { made, address: `${srv.origin}/admin/apps/store-install?${new URLSearchParams({ store: peer.origin, token })}` };
}

// Trusts the peer from the signed-in page, as the stores page does.
async function trustPeer(page) {
  const fp = sha256(Buffer.from(peer.signsNothing, "hex"));
  const status = await page.evaluate(async ([store, line]) => {
    const r = await fetch("/api/admin/app-plugins/stores", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ store, fingerprints: [line] }) });
    return r.status;
  }, [peer.origin, `index:k1:${fp}`]);
  assert.equal(status, 200);
}

const env = (more = {}) => ({ TAVMO_PLUGIN_LOOPBACK_SOURCES: "1", SSL_CERT_FILE: join(PEER, "bundle.pem"), ...more });

async function signedIn(page, srv) {
  await page.goto(`${srv.origin}/admin/login`);
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  await page.waitForURL((u) => u.pathname.startsWith("/drive/"));
}

describe("storage plug-ins from a store's link", () => {
  test("the review, the native warning, install, and a feed that changed", (t) => {
    if (peer.skip) return t.skip(peer.skip);
    return onFreshServer(t, { name: "browser_store_storage", env: env() }, async (page, srv) => {
      await signedIn(page, srv);
      await trustPeer(page);
      const { made, address } = await link(srv, "tok-storage-000001", "1.0.0");
      await page.goto(address);
      await page.waitForSelector(".storage-review");
      assert.equal((await page.textContent(".store-install h2")).trim(), "Install the storage plugin s3x from a store");
      const first = page.locator(".storage-review .notices li").first();
      assert.equal(await first.getAttribute("data-level"), "warning");
      assert.equal((await first.textContent()).trim(),
        "s3x is a program that runs on this server with tavmo's own rights, outside any sandbox, and it is handed the " +
        "credentials of every storage made on it. Install it only if you trust its publisher (acme/s3x).");
      assert.equal((await page.textContent(".storage-review dd.platform")).trim(), PLATFORM);
      assert.equal((await page.textContent(".storage-review dd.platforms")).trim(), PLATFORM);
      assert.equal((await page.textContent(".storage-review dd.sha256")).trim(), made.binaries[PLATFORM].sha256);
      assert.equal((await page.textContent(".storage-review dd.url")).trim(), made.binaries[PLATFORM].url);
      assert.equal((await page.textContent(".storage-review dd.signed")).trim(), "Signed by the store.");
      assert.deepEqual(await page.$$eval(".storage-review .capabilities li", (ls) => ls.map((l) => l.textContent.trim())),
        ["writing", "deleting", "ranged reads"]);
      const notices = await page.$$eval(".storage-review .notices li", (ls) => ls.map((l) => l.textContent.trim()));
      assert.ok(notices.includes(`${peer.origin} ran the conformance probes of tavmo 0.50.0 on the ${PLATFORM} build: 12 passed, 3 not declared.`), notices.join("\n"));
      assert.equal(await page.locator(".storage-review button.install").isEnabled(), true);
      await page.screenshot({ path: join(ARTEFACTS, "store-storage-review.png"), fullPage: true });

      // Installed by keyboard.
      await page.focus(".storage-review button.install");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".storage-review .done", { timeout: 90000 });
      assert.equal((await page.textContent(".storage-review .done .done-said")).trim(), "s3x 1.0.0 is installed and running.");
      assert.equal(sql(srv, "SELECT source FROM plugins WHERE name='s3x'"), "acme/s3x");
      await page.screenshot({ path: join(ARTEFACTS, "store-storage-installed.png"), fullPage: true });
      await page.click(".storage-review .done a.plugins-link");
      await page.waitForURL((u) => u.pathname.startsWith("/admin/plugins"));
      await page.waitForSelector(":text('s3x')");
      assert.equal((await page.textContent(`tr[data-plugin="s3x"] .from-store`)).trim(), `Installed from the app store ${peer.origin}`);

      // A link whose feed the store's release host changed after signing.
      const changed = await link(srv, "tok-storage-000002", "1.1.0");
      await control("/_peer/release", { path: changed.made.feed_path, text: '{"name":"s3x","version":"1.1.0"}' });
      await page.goto(changed.address);
      await page.waitForSelector(".store-install .refusal .refusal-message");
      assert.equal((await page.textContent(".store-install .refusal .refusal-message")).trim(),
        `The release's feed is not the one ${peer.origin} reviewed: its SHA-256 changed. Nothing was installed.`);
      assert.equal(await page.locator(".storage-review button.install").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "store-storage-feed-changed.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT version FROM plugins WHERE name='s3x'"), "1.0.0");
    });
  });

  test("in Turkish: no signature of the build verifies here", (t) => {
    if (peer.skip) return t.skip(peer.skip);
    return onFreshServer(t, { name: "browser_store_storage_tr", env: env({ TAVMO_PLUGIN_TRUSTED_KEYS: peer.signsNothing }), locale: "tr-TR" }, async (page, srv) => {
      await speak(srv, "tr");
      await signedIn(page, srv);
      await trustPeer(page);
      const { address } = await link(srv, "tok-storage-tr-0001", "1.0.0");
      await page.goto(address);
      await page.waitForSelector(".storage-review");
      assert.equal((await page.textContent(".store-install h2")).trim(), "s3x depolama eklentisini mağazadan kur");
      const notices = page.locator(".storage-review .notices li");
      assert.equal(await notices.first().getAttribute("data-level"), "warning");
      assert.ok((await notices.first().textContent()).trim().startsWith("s3x, bu sunucuda tavmo'nun kendi haklarıyla"));
      const last = notices.last();
      assert.equal(await last.getAttribute("data-level"), "error");
      assert.equal((await last.textContent()).trim(),
        "Bu sunucu yalnızca imzalı eklentileri çalıştırıyor ve bu derlemenin hiçbir imzası TAVMO_PLUGIN_TRUSTED_KEYS ile doğrulanmıyor. Kurmak için mağazanın yapıt anahtarını oraya ekleyin.");
      assert.equal(await page.locator(".storage-review button.install").isDisabled(), true);
      assert.equal((await page.textContent(".storage-review button.install")).trim(), "Kur");
      await page.screenshot({ path: join(ARTEFACTS, "store-storage-refused-tr.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT count(*) FROM plugins"), "0");
    });
  });
});

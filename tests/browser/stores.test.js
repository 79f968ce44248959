// Trusted app stores in Chromium against the project's test app store
// (scripts/store-peer-private.sh): an address that is no store's is said
// in a sentence; the peer's keys are shown in full to compare and trusted;
// after the peer publishes a new key, asking again says the keys changed
// and shows the trusted and the published keys side by side; trusted
// again and removed. In Turkish: trusted after comparing, and the refusal
// of a store that does not answer. The browser asks only the server.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, speak, sql, withChromium } from "./harness.js";
import { storePeer } from "./storepeer.js";

const onFreshServer = withChromium();
const peer = storePeer("browser_stores_peer");
const control = (path, body) => peer.control(path, body);

// Publishes keys at the peer; their public keys and seeds by id.
async function publish(specs) {
  const made = await control("/_peer/keys", { keys: specs });
  return Object.fromEntries(made.keys.map((k) => [k.id, k]));
}

// The line an administrator compares, worked out here from the key.
function line(use, id, publicHex) {
  return `${use}:${id}:${createHash("sha256").update(Buffer.from(publicHex, "hex")).digest("hex")}`;
}

const env = () => peer.env();

async function openStores(page, srv, admin, apps) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${apps}")`);
  await page.waitForURL(`${srv.origin}/admin/apps`);
  await page.click("a.stores-link");
  await page.waitForURL(`${srv.origin}/admin/apps/stores`);
  await page.waitForSelector("form.trust-form");
}

async function askFor(page, address) {
  await page.fill("input[name=store]", address);
  await page.press("input[name=store]", "Enter");
}

// The lines the compare panel shows, in order.
async function shownLines(page) {
  await page.waitForSelector("section.compare ul.lines li");
  return page.$$eval("section.compare ul.lines li", (ls) => ls.map((l) => l.textContent.trim()));
}

describe("trusted app stores", () => {
  test("compare and trust, a key change, trust again, remove", (t) => {
    if (peer.skip) return t.skip(peer.skip);
    return onFreshServer(t, { name: "browser_stores", env: env() }, async (page, srv) => {
      await control("/_peer/reset", {});
      let keys = await publish([{ id: "k1", use: "index", status: "active" }, { id: "a1", use: "artifact" }]);
      const k1 = line("index", "k1", keys.k1.public_hex);
      await openStores(page, srv, "Administration", "Apps");
      await page.waitForSelector(".stores p.muted:has-text('No store is trusted yet.')");

      // Not a store's address: said under the field, nothing asked.
      await askFor(page, "ftp://store.example");
      await page.waitForSelector("#store-error");
      assert.equal((await page.textContent("#store-error")).trim(),
        "That is not a store address tavmo talks to: a store is reached over https at a public address.");

      // The peer's keys, each line in full, and nothing trusted yet.
      await askFor(page, peer.origin);
      assert.deepEqual(await shownLines(page), [k1]);
      assert.equal((await page.textContent("section.compare h3")).trim(), `The keys of ${peer.origin}`);
      assert.ok((await page.textContent("section.compare")).includes("Compare these with what the store publishes on its own site."));
      assert.equal(await page.locator("section.compare .changed").count(), 0);
      assert.equal(sql(srv, "SELECT count(*) FROM app_store_state WHERE state_key LIKE 'trust:%'"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "stores-compare.png"), fullPage: true });

      await page.click("section.compare button.trust");
      await page.waitForSelector(`.notice:has-text("${peer.origin} is trusted.")`);
      const row = page.locator(`tr[data-store="${peer.origin}"]`);
      await row.waitFor();
      assert.ok((await row.locator(".trusted-by").textContent()).startsWith(`Trusted by ${srv.email} on `));
      const fp = k1.split(":")[2];
      assert.equal((await row.locator(".key[data-key=k1] code").textContent()).trim(), `${fp.slice(0, 8)}…${fp.slice(-8)}`);
      assert.equal((await row.locator(".key[data-key=k1] .key-name").textContent()).trim(), "Catalogue and links · k1 · active");
      await row.locator(".key[data-key=k1] button.copy").click();
      await page.waitForSelector('.notice:has-text("The fingerprint of the key k1 was copied.")');
      assert.equal(sql(srv, "SELECT count(*) FROM audit_log WHERE action = 'app_store.trust'"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "stores-trusted.png"), fullPage: true });

      // The store publishes its next key: the keys changed since trusted.
      keys = await publish([
        { id: "k1", use: "index", status: "active", seed: keys.k1.seed },
        { id: "k2", use: "index", status: "next" },
        { id: "a1", use: "artifact", seed: keys.a1.seed },
      ]);
      const k2 = line("index", "k2", keys.k2.public_hex);
      await askFor(page, peer.origin);
      assert.deepEqual(await shownLines(page), [k1, k2]);
      assert.equal((await page.textContent("section.compare .changed")).trim(),
        "This store's keys changed since it was trusted: compare the new fingerprints with what the store publishes and trust it again.");
      assert.equal(await page.locator("section.compare .previous li").count(), 1);
      assert.equal(await page.locator("section.compare .current li").count(), 2);
      assert.ok((await page.textContent("section.compare .current")).includes(k2.split(":")[2]));
      await page.screenshot({ path: join(ARTEFACTS, "stores-changed.png"), fullPage: true });
      await page.click("section.compare button.trust");
      await page.waitForSelector(`.notice:has-text("${peer.origin} is trusted.")`);
      await page.waitForSelector(`tr[data-store="${peer.origin}"] .key[data-key=k2]`);
      assert.equal((await row.locator(".key[data-key=k2] .key-name").textContent()).trim(), "Catalogue and links · k2 · next");

      // Removed after asking.
      await row.locator("button.remove").click();
      await page.waitForSelector("dialog[open]");
      assert.ok((await page.textContent("dialog[open] p")).includes(`Stop trusting ${peer.origin}?`));
      await page.click("dialog[open] button.remove-submit");
      await page.waitForSelector(`.notice:has-text("${peer.origin} is no longer trusted.")`);
      await page.waitForSelector(".stores p.muted:has-text('No store is trusted yet.')");
      assert.equal(sql(srv, "SELECT count(*) FROM app_store_state WHERE state_key LIKE 'trust:%'"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "stores-removed.png"), fullPage: true });
    });
  });

  test("in Turkish: trusted after comparing, and a store that does not answer", (t) => {
    if (peer.skip) return t.skip(peer.skip);
    return onFreshServer(t, { name: "browser_stores_tr", env: env(), locale: "tr-TR" }, async (page, srv) => {
      await control("/_peer/reset", {});
      const keys = await publish([{ id: "k1", use: "index", status: "active" }]);
      await speak(srv, "tr");
      await openStores(page, srv, "Yönetim", "Uygulamalar");

      // A store address nothing listens on.
      await askFor(page, "https://127.0.0.1:1");
      await page.waitForSelector("#store-error");
      assert.equal((await page.textContent("#store-error")).trim(),
        "Mağazaya ulaşılamadı. Birazdan bağlantıyı yeniden deneyin.");

      await askFor(page, peer.origin);
      assert.deepEqual(await shownLines(page), [line("index", "k1", keys.k1.public_hex)]);
      assert.ok((await page.textContent("section.compare")).includes("Bunları mağazanın kendi sitesinde yayımladıklarıyla karşılaştırın."));
      await page.screenshot({ path: join(ARTEFACTS, "stores-compare-tr.png"), fullPage: true });
      await page.click("section.compare button.trust");
      await page.waitForSelector(`.notice:has-text("${peer.origin} mağazasına güveniliyor.")`);
      const row = page.locator(`tr[data-store="${peer.origin}"]`);
      assert.ok((await row.locator(".trusted-by").textContent()).startsWith(`${srv.email} tarafından `));
      assert.equal((await row.locator(".key[data-key=k1] .key-name").textContent()).trim(), "Katalog ve bağlantılar · k1 · etkin");
      await page.screenshot({ path: join(ARTEFACTS, "stores-trusted-tr.png"), fullPage: true });
    });
  });
});

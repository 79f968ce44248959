// The install requests tab of the plug-ins page in Chromium: a waiting
// request shows who asked, with which API key, why and what it froze; it
// is rejected with a reason and moves to Rejected with the note; a
// request somebody decided meanwhile gives the refusal's sentence; in
// Turkish, and under a base path. No script or console error but the refusal
// the test provokes; screenshots kept.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, speak, sql, withChromium } from "./harness.js";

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

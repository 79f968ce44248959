// The administration's first page in Chromium: the way in lands on it;
// the seeded storage with its file count and its state as a word, the
// cards, the engines, the latest recorded actions as sentences and the
// link to the whole audit log; the same under a base path in Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, session, signIn, withChromium } from "./harness.js";

const onFreshServer = withChromium();

// Signs in at prefix and follows the file manager's link into the
// administration, which opens on the dashboard.
async function intoDashboard(page, srv, prefix, linkText) {
  await page.goto(`${srv.origin}${prefix}/`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/login`);
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  await page.waitForURL((u) => u.href.startsWith(`${srv.origin}${prefix}/drive/`));
  await page.click(`a.barlink:has-text("${linkText}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/dashboard`);
  await page.waitForSelector(".dashboard .cards");
}

describe("the dashboard in a browser", () => {
  test("at the root: the storage, the figures, the engines and the latest activity", (t) =>
    onFreshServer(t, { name: "browser_dashboard", files: { "a.txt": "first file\n", "docs/b.txt": "second file\n" } }, async (page, srv, ctx, seen) => {
      // Something recorded to read about.
      const token = await session(srv);
      const bob = await call(srv, token, "POST", "/api/admin/users", { email: "bob@example.test", password: "correct-horse" });
      assert.equal(bob.status, 200, JSON.stringify(bob.body));
      await intoDashboard(page, srv, "", "Administration");
      assert.equal((await page.textContent(".admin-main h1")).trim(), "Dashboard");
      assert.equal(await page.title(), "Dashboard · Administration · Tavmo");
      const row = page.locator('.dashboard-storages tr[data-name="local"]');
      // The first sync may still be cataloguing the seeded files.
      for (let i = 0; i < 50 && (await row.locator("td.count").textContent()).trim() !== "2"; i++) {
        await page.waitForTimeout(200);
        await page.reload();
        await page.waitForSelector('.dashboard-storages tr[data-name="local"]');
      }
      assert.equal((await row.locator("td.count").textContent()).trim(), "2");
      assert.match((await row.locator(".badge.state").textContent()).trim(), /^(in step|not synced yet|syncing)$/);
      assert.equal((await page.textContent('.cards [data-k="users"] .figure')).trim(), "2");
      assert.equal((await page.textContent('.cards [data-k="files"] .figure')).trim(), "2");
      const video = (await page.textContent('.dashboard-engines [data-k="video"]')).trim();
      assert.match(video, /^Video thumbnails (are drawn\.|are not drawn: the video tool is missing\.)$/);
      assert.equal((await page.textContent('.dashboard-engines [data-k="office"]')).trim(), "No office document server answers.");
      const latest = page.locator(".dashboard-activity li").first();
      assert.match((await latest.locator(".what").textContent()).trim(), /^.+: User: created — .*bob@example\.test/);
      await page.screenshot({ path: join(ARTEFACTS, "dashboard.png"), fullPage: true });

      // The link opens the whole audit log in the page.
      await page.click(".dashboard-activity a.to-audit");
      await page.waitForURL(`${srv.origin}/admin/audit`);
      assert.deepEqual(seen.console, []);
    }));

  test("under a base path in Turkish", (t) =>
    onFreshServer(t, { name: "browser_dashboard_tr", locale: "tr-TR", env: { TAVMO_BASE_PATH: "/files" }, files: { "a.txt": "bir\n" } }, async (page, srv, ctx, seen) => {
      const token = await call(srv, "", "POST", "/files/api/auth/login", { email: srv.email, password: srv.password });
      assert.equal((await call(srv, token.body.token, "PATCH", "/files/api/auth/profile", { locale: "tr" })).status, 200);
      await intoDashboard(page, srv, "/files", "Yönetim");
      assert.equal((await page.textContent(".admin-main h1")).trim(), "Pano");
      await page.waitForSelector('.dashboard-storages tr[data-name="local"]');
      assert.match((await page.textContent('.dashboard-storages tr[data-name="local"] .badge.state')).trim(), /^(güncel|henüz eşitlenmedi|eşitleniyor)$/);
      assert.equal((await page.textContent('.dashboard-engines [data-k="office"]')).trim(), "Yanıt veren bir ofis belge sunucusu yok.");
      assert.equal((await page.textContent(".dashboard-storages th:first-child")).trim(), "Depolama");
      await page.screenshot({ path: join(ARTEFACTS, "dashboard-tr.png"), fullPage: true });
      assert.deepEqual(seen.console, []);
    }));
});

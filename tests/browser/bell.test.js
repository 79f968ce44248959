// The bell of the file manager in Chromium: a comment on a file shows as
// one unread notification, the panel lists it in words, "Mark all read"
// clears the count, the keyboard opens and closes the panel, and a server
// whose notifications are off shows no bell.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive } from "./drive.js";
import { ARTEFACTS, call, eventually, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

async function comment(srv, name, body) {
  const id = Number(sql(srv, `SELECT id FROM nodes WHERE name = '${name}' AND deleted_at IS NULL`));
  assert.ok(id > 0, `a node for ${name}`);
  const r = await call(srv, await session(srv), "POST", "/api/files/comments", { node_id: id, body });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await eventually(() => sql(srv, "SELECT count(*) FROM notifications WHERE event = 'comment.added'") !== "0", "the comment's notification");
}

// The console's failed requests as "status path".
const failed = (seen) => seen.console.map((l) => /status of (\d+).*?(\/api\/\S+)/.exec(l)?.slice(1).join(" ") ?? l);

// The bell's spoken count; null while the page (after a reload) has no bell yet.
const count = async (page) => {
  const bell = await page.$(".bell-button");
  return bell ? bell.getAttribute("aria-label") : null;
};

describe("bell", () => {
  test("a comment is counted, listed and marked read", (t) =>
    onFreshServer(t, { name: "browser_bell", env: { TAVMO_NOTIFY_ENABLED: "1" }, files: { "Docs/plan.txt": "plan" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local/Docs");
      await page.waitForSelector(".bell-button");
      assert.equal(await count(page), "Notifications, none unread");
      await page.click(".bell-button");
      await page.waitForSelector(".bell-empty");
      assert.equal((await page.textContent(".bell-empty")).trim(), "Nothing to tell you yet.");
      await page.keyboard.press("Escape");
      assert.equal(await page.$(".bell-panel"), null);
      assert.equal(await page.evaluate(() => document.activeElement?.className), "bell-button");

      await comment(srv, "plan.txt", "Looks good");
      await page.reload();
      await eventually(async () => (await page.$(".bell-count")) !== null, "the unread count");
      assert.equal((await page.textContent(".bell-count")).trim(), "1");
      assert.equal(await count(page), "Notifications, 1 unread");

      // Enter on the focused bell opens the panel.
      await page.focus(".bell-button");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".bell-list li");
      const titles = await page.$$eval(".bell-title", (els) => els.map((e) => e.textContent.trim()));
      assert.deepEqual(titles, ["New comment on plan.txt"]);
      assert.equal((await page.textContent(".bell-list li .bell-new")).trim(), "New");
      await page.screenshot({ path: join(ARTEFACTS, "bell.png") });

      await page.click(".bell-all");
      await eventually(async () => (await page.$(".bell-count")) === null, "the count cleared");
      assert.equal(await count(page), "Notifications, none unread");
      assert.equal(await page.$(".bell-list li .bell-new"), null);
      assert.equal(sql(srv, "SELECT read_at IS NOT NULL FROM notifications WHERE event = 'comment.added'"), "1");
      assert.deepEqual(seen.console, []);
    }));

  test("one's own uploads ring no bell, a comment does; Escape closes the panel wherever the focus is", (t) =>
    onFreshServer(t, { name: "browser_bell_own", env: { TAVMO_NOTIFY_ENABLED: "1" }, files: { "Docs/plan.txt": "plan" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local/Docs");
      await page.waitForSelector(".bell-button");
      for (const name of ["one.txt", "two.txt", "three.txt"]) {
        const chooser = page.waitForEvent("filechooser");
        await page.click("[role=toolbar] button:has-text('Upload')");
        await (await chooser).setFiles({ name, mimeType: "text/plain", buffer: Buffer.from(name) });
        await page.waitForSelector(`[role=listbox] [data-name="${name}"]`);
      }
      // The uploads are events (the webhooks hear them), but nobody's bell
      // rings for what they did themselves.
      await eventually(() => sql(srv, "SELECT count(*) FROM notifications WHERE event = 'file.uploaded'") === "3", "the three upload events");
      assert.equal(sql(srv, "SELECT count(*) FROM notifications WHERE event = 'file.uploaded' AND user_id IS NOT NULL"), "0");
      await page.reload();
      await page.waitForSelector(".bell-button");
      assert.equal(await count(page), "Notifications, none unread");
      const unread = await call(srv, await session(srv), "GET", "/api/notifications/unread-count");
      assert.equal(unread.body.count, 0, JSON.stringify(unread.body));

      // A comment on one of them is told as before.
      await comment(srv, "one.txt", "Nice");
      await page.reload();
      await eventually(async () => (await count(page)) === "Notifications, 1 unread", "the comment in the bell");

      // Escape closes the panel with the focus on the bell itself, and
      // after "Mark all read" (which goes away once all is read).
      await page.click(".bell-button");
      await page.waitForSelector(".bell-list li");
      await page.focus(".bell-button");
      await page.keyboard.press("Escape");
      await page.waitForSelector(".bell-panel", { state: "detached" });
      await page.click(".bell-button");
      await page.waitForSelector(".bell-all");
      await page.click(".bell-all");
      await eventually(async () => (await page.$(".bell-count")) === null, "the count cleared");
      await page.keyboard.press("Escape");
      await page.waitForSelector(".bell-panel", { state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.className), "bell-button");
      assert.deepEqual(seen.console, []);
    }));

  test("in Turkish on a phone", (t) =>
    onFreshServer(t, { name: "browser_bell_tr", env: { TAVMO_NOTIFY_ENABLED: "1" }, files: { "Docs/plan.txt": "plan" }, locale: "tr-TR", viewport: PHONE }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await openDrive(page, srv, "/drive/local/Docs");
      await comment(srv, "plan.txt", "Güzel");
      await page.reload();
      await eventually(async () => (await page.$(".bell-count")) !== null, "the unread count");
      assert.equal(await count(page), "Bildirimler, 1 okunmamış");
      await page.click(".bell-button");
      await page.waitForSelector(".bell-list li");
      assert.equal((await page.textContent(".bell-head h2")).trim(), "Bildirimler");
      assert.equal((await page.textContent(".bell-all")).trim(), "Tümünü okundu say");
      // The panel stays on the screen.
      const box = await page.$eval(".bell-panel", (p) => p.getBoundingClientRect().toJSON());
      assert.ok(box.left >= 0 && box.right <= PHONE.width, JSON.stringify(box));
      await page.screenshot({ path: join(ARTEFACTS, "bell-tr-phone.png") });
      // A refusal of the server is told in its own sentence.
      await page.route("**/api/notifications/read-all", (route) =>
        route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "disk I/O error", message: "Sunucu bir hatayla karşılaştı." }) }),
      );
      await page.click(".bell-all");
      await page.waitForSelector(".bell-panel .error");
      assert.equal((await page.textContent(".bell-panel .error")).trim(), "Sunucu bir hatayla karşılaştı.");
      assert.equal(await count(page), "Bildirimler, 1 okunmamış");
      // The failed request is the console's only complaint.
      assert.deepEqual(failed(seen), ["500 /api/notifications/read-all"]);
    }));

  test("no bell while notifications are off", (t) =>
    onFreshServer(t, { name: "browser_bell_off", env: { TAVMO_NOTIFY_ENABLED: "0" }, dirs: ["Docs"] }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local/Docs");
      await page.waitForSelector("button.who");
      await eventually(async () => failed(seen).length > 0, "the bell's question");
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.$(".bell-button"), null);
      assert.deepEqual(failed(seen), ["503 /api/notifications/unread-count"], "asked once, never again");
    }));
});

// Folder addresses in the browser: opening a folder gives it its own
// address, a reload stays there, Back and Forward move between folders
// inside the page, a pasted deep address opens directly, and an address
// the person cannot see says so with a way to the top.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const FILES = { env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" }, dirs: ["Photos/2024/Summer", "Documents"], files: { "Photos/2024/Summer/beach.txt": "sand" } };

describe("folder addresses", () => {
  test("open, reload, back, forward and a pasted deep address", (t) =>
    onFreshServer(t, { name: "browser_addresses", ...FILES }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/");
      assert.equal(page.url(), `${srv.origin}/drive/Files`);
      assert.deepEqual(await listed(page), ["Documents", "Photos"]);
      assert.equal((await page.textContent("h1")).trim(), "Files");

      await page.dblclick(row("Photos"));
      await page.waitForURL(`${srv.origin}/drive/Files/Photos`);
      await eventually(async () => (await listed(page)).join() === "2024", "the Photos listing");
      assert.equal((await page.textContent("h1")).trim(), "Photos");
      assert.equal(await page.locator("h1").count(), 1);

      await page.reload();
      await page.waitForSelector(row("2024"));
      assert.equal(page.url(), `${srv.origin}/drive/Files/Photos`);

      await page.dblclick(row("2024"));
      await page.waitForURL(`${srv.origin}/drive/Files/Photos/2024`);
      await page.waitForSelector(row("Summer"));
      await page.goBack();
      await page.waitForURL(`${srv.origin}/drive/Files/Photos`);
      await eventually(async () => (await listed(page)).join() === "2024", "back in Photos");
      await page.goBack();
      await page.waitForURL(`${srv.origin}/drive/Files`);
      await eventually(async () => (await listed(page)).join() === "Documents,Photos", "back at the top");
      await page.goForward();
      await page.waitForURL(`${srv.origin}/drive/Files/Photos`);
      await eventually(async () => (await listed(page)).join() === "2024", "forward in Photos");

      // The breadcrumb names each folder up to this one and opens them.
      assert.deepEqual(await page.$$eval(".crumbs a", (as) => as.map((a) => a.textContent.trim())), ["Files", "Photos"]);

      // A view change replaces the address instead of adding one.
      const before = await page.evaluate(() => history.length);
      await page.click("button:has-text('List view')");
      assert.equal(page.url(), `${srv.origin}/drive/Files/Photos?view=list`);
      assert.equal(await page.evaluate(() => history.length), before);

      // A deep address pasted into a new tab opens that folder at once.
      const other = await ctx.newPage();
      await other.goto(`${srv.origin}/drive/Files/Photos/2024/Summer`);
      await other.waitForSelector(row("beach.txt"));
      assert.equal((await other.textContent("h1")).trim(), "Summer");
      await other.screenshot({ path: join(ARTEFACTS, "addresses-deep.png") });

      // A folder that does not exist says so and leads to the top.
      await other.goto(`${srv.origin}/drive/Files/Nowhere/at/all`);
      await other.waitForSelector(".fm-missing");
      assert.equal((await other.textContent(".fm-missing p")).trim(), "This folder does not exist, or your account cannot see it.");
      await eventually(async () => (await other.$eval(".fm-storage select", (e) => e.value)) === "Files", "the storage chooser showing the storage");
      await other.screenshot({ path: join(ARTEFACTS, "addresses-missing.png") });
      await other.click(".fm-missing a");
      await other.waitForURL(`${srv.origin}/drive/Files`);
      await other.waitForSelector(row("Photos"));
      await other.close();

      // Nothing but the refused folder and the signed-out first visit.
      const unprovoked = seen.console.filter((l) => !/status of (404|403)/.test(l));
      assert.deepEqual(unprovoked, []);
    }));
});

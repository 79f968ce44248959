// A file's versions in Chromium: a file uploaded twice through the page
// (the second replacing the first) lists the first upload as a version
// with its author, and restoring it puts the first upload's bytes back on
// disk. A version's author is who wrote its bytes, not who touched the
// file last; a version kept before authors were recorded names nobody.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, account, call, eventually, session, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();

async function upload(page, file) {
  const chooser = page.waitForEvent("filechooser");
  await page.click("[role=toolbar] button:has-text('Upload')");
  await (await chooser).setFiles(file);
}

describe("versions", () => {
  test("upload twice, restore the first", (t) =>
    onFreshServer(t, { name: "browser_versions", dirs: ["Docs"] }, async (page, srv, ctx, seen) => {
      const first = randomBytes(3000);
      const second = randomBytes(5000);
      const disk = () => readFileSync(join(srv.files, "Docs", "plan.bin"));
      await openDrive(page, srv, "/drive/local/Docs");
      await upload(page, { name: "plan.bin", mimeType: "application/octet-stream", buffer: first });
      await eventually(async () => (await listed(page)).includes("plan.bin"), "the first upload");
      await upload(page, { name: "plan.bin", mimeType: "application/octet-stream", buffer: second });
      await page.click("[role=dialog] button:has-text('Replace')");
      await eventually(() => { try { return disk().equals(second); } catch { return false; } }, "the second upload on disk");

      await page.click(row("plan.bin"));
      await page.click("[role=toolbar] button[name=versions]");
      await page.waitForSelector(".version-rows li");
      const rows = await page.$$eval(".version-rows li > span", (els) => els.map((e) => e.textContent.trim()));
      assert.equal(rows.length, 1, rows.join(" | "));
      assert.match(rows[0], / · 2\.9 KB · by admin$/);
      await page.screenshot({ path: join(ARTEFACTS, "versions.png") });

      // Bob renames the file there and back: he is its last actor, but the
      // bytes the restore below keeps as a version are still admin's.
      await account(srv, "bob@example.test", "bobs-password-1");
      const bob = await session(srv, "bob@example.test", "bobs-password-1");
      for (const [from, to] of [["plan.bin", "plan2.bin"], ["plan2.bin", "plan.bin"]]) {
        const r = await call(srv, bob, "POST", `/api/files/manager?q=rename&adapter=local&path=${encodeURIComponent("local://Docs")}`,
          { path: "local://Docs", item: `local://Docs/${from}`, name: to });
        assert.equal(r.status, 200, JSON.stringify(r.body));
      }
      assert.equal(sql(srv, "SELECT u.email FROM nodes n JOIN users u ON u.id = n.last_actor_id WHERE n.name = 'plan.bin' AND n.deleted_at IS NULL"), "bob@example.test");
      await page.click(".version-rows button");
      await page.waitForSelector(".versions .notice");
      assert.match((await page.textContent(".versions .notice")).trim(), /^The version of .* is the file's content again/);
      assert.ok(disk().equals(first), "the first upload's bytes are back");
      // The restore replaced the second upload: it is kept as a version.
      assert.equal(sql(srv, "SELECT v.size FROM node_versions v JOIN nodes n ON n.id = v.node_id WHERE n.name = 'plan.bin' ORDER BY v.version_n").trim(), "3000\n5000");
      // Two versions made within a minute read apart: their numbers and
      // their times to the second.
      await page.keyboard.press("Escape");
      await page.click(row("plan.bin"));
      await page.click("[role=toolbar] button[name=versions]");
      await eventually(async () => (await page.$$(".version-rows li")).length === 2, "two versions");
      const both = await page.$$eval(".version-rows li > span", (els) => els.map((e) => e.textContent.trim()));
      for (const r of both) assert.match(r, /^Version \d+ · .*\d:\d\d:\d\d.* · \d.* · by admin$/, r);
      assert.notEqual(both[0], both[1]);
      await page.screenshot({ path: join(ARTEFACTS, "versions-two.png") });

      // A version kept before authors were recorded says nothing of one.
      sql(srv, "UPDATE node_versions SET author_id = NULL WHERE version_n = 1");
      await page.keyboard.press("Escape");
      await page.click(row("plan.bin"));
      await page.click("[role=toolbar] button[name=versions]");
      await eventually(async () => (await page.$$(".version-rows li")).length === 2, "two versions again");
      const old = await page.$$eval(".version-rows li > span", (els) => els.map((e) => e.textContent.trim()));
      assert.match(old[0], /^Version 2 · .* · by admin$/, old[0]);
      assert.match(old[1], /^Version 1 · [^·]+ · [^·]+$/, old[1]);
      assert.deepEqual(seen.console, []);
    }));
});

// The signed-in person's trash in Chromium: empty at first and saying so,
// the files deleted through the API listed with their folder, a selection
// restored onto the disk, a restore onto a name taken again refused with
// the server's sentence while the file on disk stays as it is, and a file
// deleted forever after the question; on a 390-pixel screen. Empty trash
// asks first, keeps everything on Cancel and then leaves nothing to restore.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive } from "./drive.js";
import { ARTEFACTS, call, eventually, session, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

const names = (page) => page.$$eval(".trash tbody tr .trash-name", (els) => els.map((e) => e.textContent.trim()));

describe("the trash page", () => {
  test("lists, restores a selection, keeps a taken name and deletes forever", (t) =>
    onFreshServer(t, {
      name: "browser_trash",
      viewport: PHONE,
      files: { "Notes/a.txt": "first a", "Notes/b.txt": "first b", "c.txt": "first c" },
    }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local");
      await page.click("button.who");
      await page.click('[role=menu] a:has-text("Trash")');
      await page.waitForURL(`${srv.origin}/admin/trash`);
      await page.waitForSelector(".trash .notice");
      assert.equal((await page.textContent(".trash .empty-trash")).trim(), "The trash is empty.");

      const token = await session(srv);
      for (const [folder, items] of [["Notes", ["a.txt", "b.txt"]], ["", ["c.txt"]]]) {
        const r = await call(srv, token, "POST", `/api/files/manager?q=delete&adapter=local&path=${encodeURIComponent(`local://${folder}`)}`, {
          path: `local://${folder}`,
          items: items.map((n) => ({ path: `local://${folder ? folder + "/" : ""}${n}`, type: "file" })),
        });
        assert.equal(r.status, 200, JSON.stringify(r.body));
      }
      assert.ok(!existsSync(join(srv.files, "Notes", "a.txt")) && !existsSync(join(srv.files, "c.txt")));

      await page.reload();
      await page.waitForSelector(".trash tbody tr");
      assert.deepEqual((await names(page)).sort(), ["a.txt", "b.txt", "c.txt"]);
      const folderOf = await page.$$eval(".trash tbody tr", (rows) =>
        Object.fromEntries(rows.map((r) => [r.querySelector(".trash-name").textContent.trim(), r.children[2].textContent.trim()])));
      assert.deepEqual(folderOf, { "a.txt": "local/Notes", "b.txt": "local/Notes", "c.txt": "local" });
      await page.screenshot({ path: join(ARTEFACTS, "trash-phone.png"), fullPage: true });

      // A selection of two comes back to its folder on disk.
      await page.check('input[aria-label="Select a.txt"]');
      await page.check('input[aria-label="Select b.txt"]');
      await page.click("button[name=restore_selected]");
      await eventually(async () => (await names(page)).join() === "c.txt", "the rows of the restored files leaving");
      assert.equal(readFileSync(join(srv.files, "Notes", "a.txt"), "utf8"), "first a");
      assert.equal(readFileSync(join(srv.files, "Notes", "b.txt"), "utf8"), "first b");
      assert.ok((await page.textContent(".trash .notice")).trim().length > 0);

      // A new c.txt took the name: the restore is refused with the
      // server's sentence, the new file stays and the row stays.
      writeFileSync(join(srv.files, "c.txt"), "second c");
      assert.equal((await call(srv, token, "GET", "/api/files/manager?q=index&adapter=local&path=local%3A%2F%2F")).status, 200);
      await page.click('button[aria-label="Restore c.txt"]');
      await page.waitForSelector(".trash .banner");
      assert.equal((await page.textContent(".trash .banner")).trim(), "Something with that name is already there. Rename what is there, then try again.");
      assert.equal(readFileSync(join(srv.files, "c.txt"), "utf8"), "second c");
      assert.deepEqual(await names(page), ["c.txt"]);
      await page.screenshot({ path: join(ARTEFACTS, "trash-taken.png") });

      // Deleted forever after the question.
      await page.click('button[aria-label="Delete c.txt forever"]');
      assert.equal((await page.textContent("[role=dialog] p")).trim(), "Delete c.txt forever? This cannot be undone.");
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(".trash .empty-trash");
      const left = await call(srv, token, "GET", "/api/files/manager/trash");
      assert.equal(left.body.total, 0, JSON.stringify(left.body));
      assert.equal(readFileSync(join(srv.files, "c.txt"), "utf8"), "second c");
      assert.deepEqual(seen.console.filter((l) => !/status of 409 .*\/api\/files\/manager\/restore/.test(l)), []);
    }));

  test("Empty trash, cancelled and then confirmed", (t) =>
    onFreshServer(t, { name: "browser_trash_empty", files: { "a.txt": "a", "Docs/b.txt": "b" } }, async (page, srv, ctx, seen) => {
      const token = await session(srv);
      for (const [folder, name] of [["", "a.txt"], ["Docs", "b.txt"]]) {
        const r = await call(srv, token, "POST", `/api/files/manager?q=delete&adapter=local&path=${encodeURIComponent(`local://${folder}`)}`, {
          path: `local://${folder}`,
          items: [{ path: `local://${folder ? folder + "/" : ""}${name}`, type: "file" }],
        });
        assert.equal(r.status, 200, JSON.stringify(r.body));
      }
      await openDrive(page, srv, "/drive/local");
      await page.goto(`${srv.origin}/admin/trash`);
      await page.waitForSelector(".trash tbody tr");
      assert.deepEqual((await names(page)).sort(), ["a.txt", "b.txt"]);

      // Cancel: nothing goes.
      await page.click("button[name=empty]");
      assert.equal((await page.textContent("[role=dialog] p")).trim(), "Delete everything in the trash forever? This cannot be undone.");
      await page.click("[role=dialog] button:has-text('Cancel')");
      await page.waitForSelector("[role=dialog]", { state: "detached" });
      const before = (await call(srv, token, "GET", "/api/files/manager/trash")).body;
      assert.equal(before.total, 2, JSON.stringify(before));

      // Confirmed: the page says so, the rows go, and nothing is left to restore.
      await page.click("button[name=empty]");
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(".trash .notice:text-is('The trash is being emptied.')");
      await eventually(async () => (await call(srv, token, "GET", "/api/files/manager/trash")).body.total === 0, "the trash emptied");
      await page.reload();
      await page.waitForSelector(".trash .empty-trash");
      for (const e of before.entries) {
        const back = await call(srv, token, "POST", "/api/files/manager/restore", { node_id: e.id });
        assert.equal(back.status, 404, JSON.stringify(back.body));
      }
      assert.ok(!existsSync(join(srv.files, "a.txt")) && !existsSync(join(srv.files, "Docs", "b.txt")));
      await page.screenshot({ path: join(ARTEFACTS, "trash-emptied.png") });
      assert.deepEqual(seen.console, []);
    }));
});

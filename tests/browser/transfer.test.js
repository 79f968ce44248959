// Copy to, Move to and Ctrl+C / Ctrl+X / Ctrl+V in the file manager, in
// Chromium: a folder picker over the storages, a copy into another folder
// and a move into another storage shown with their progress, the bytes on
// disk afterwards, a taken name kept beside the one there, and the refusals
// (a move into the folder the items are in, a folder into itself); on a
// 390-pixel screen. In Turkish, a long copy cancelled while it runs stops
// with part of it copied and the source as it was.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, TMP, call, eventually, session, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };
const picker = "form.folder-picker";

// Waits for the nth copy or move shown since the page loaded to end, and
// gives its sentence.
async function ended(page, nth) {
  const state = `.fm-transfers li.job:nth-child(${nth}) .job-state`;
  await eventually(async () => /^(Copied|Moved)\.$|did not|Cancelled/.test(((await page.textContent(state).catch(() => "")) || "").trim()), "the operation's end");
  return (await page.textContent(state)).trim();
}

describe("copy and move", () => {
  test("Copy to, Move to and the keys, with another storage", (t) => {
    const second = join(TMP, "browser_transfer_second");
    rmSync(second, { recursive: true, force: true });
    mkdirSync(join(second, "Inbox"), { recursive: true });
    return onFreshServer(t, {
      name: "browser_transfer",
      viewport: PHONE,
      dirs: ["Archive"],
      files: { "Docs/report.txt": "the report\n", "Docs/notes.txt": "some notes\n" },
    }, async (page, srv, ctx, seen) => {
      const made = await call(srv, await session(srv), "POST", "/api/admin/storages", { name: "second", driver: "local", config: { path: second } });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      await openDrive(page, srv, "/drive/local/Docs");
      assert.deepEqual(await listed(page), ["notes.txt", "report.txt"]);

      // Copy to: the picker opens where the file is; up to the top, into
      // Archive, and the copy runs with its progress shown.
      await page.click(row("report.txt"));
      await page.click("[role=toolbar] button[name=copy_to]");
      await page.waitForSelector(`${picker} .picker-folder, ${picker} p.muted:not([role])`);
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Copy report.txt to");
      assert.equal((await page.textContent(`${picker} p.hint`)).trim(), "Into local/Docs");
      await page.click(`${picker} .crumbs a:text-is("local")`);
      await page.waitForSelector(`${picker} .picker-folder:text-is("Archive")`);
      assert.deepEqual(await page.$$eval(`${picker} .picker-folder`, (els) => els.map((e) => e.textContent.trim())), ["Archive", "Docs"]);
      // By keyboard: the arrows move between the folders, Enter opens one.
      await page.focus(`${picker} .picker-folder:text-is("Docs")`);
      await page.keyboard.press("ArrowUp");
      assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Archive");
      await page.keyboard.press("Enter");
      await page.waitForSelector(`${picker} p.hint:text-is("Into local/Archive")`);
      await page.screenshot({ path: join(ARTEFACTS, "transfer-picker.png") });
      await page.click(`${picker} button[name=pick]`);
      await page.waitForSelector(".fm-transfers [role=progressbar]");
      assert.equal((await page.textContent(".fm-transfers .job-name")).trim(), "Copying report.txt to local/Archive");
      assert.equal(await ended(page, 1), "Copied.");
      assert.equal(await page.getAttribute(".fm-transfers [role=progressbar]", "aria-valuenow"), "100");
      assert.equal(readFileSync(join(srv.files, "Archive", "report.txt"), "utf8"), "the report\n");
      assert.equal(readFileSync(join(srv.files, "Docs", "report.txt"), "utf8"), "the report\n");

      // Move to the folder it is in: refused before the server, in a sentence.
      await page.click(row("notes.txt"));
      await page.click("[role=toolbar] button[name=move_to]");
      await page.waitForSelector(`${picker} p.hint:text-is("Into local/Docs")`);
      await page.click(`${picker} button[name=pick]`);
      await page.waitForSelector(".banner");
      assert.equal((await page.textContent(".banner")).trim(), "Those items are already in this folder.");

      // Move to another storage: gone here, on that storage's disk.
      await page.click("[role=toolbar] button[name=move_to]");
      await page.waitForSelector(picker);
      await page.selectOption(`${picker} select[name=picker_storage]`, "second");
      await page.waitForSelector(`${picker} .picker-folder:text-is("Inbox")`);
      await page.click(`${picker} .picker-folder:text-is("Inbox")`);
      await page.waitForSelector(`${picker} p.hint:text-is("Into second/Inbox")`);
      await page.click(`${picker} button[name=pick]`);
      assert.equal(await ended(page, 2), "Moved.");
      await eventually(async () => (await listed(page)).join() === "report.txt", "the moved file leaving the listing");
      assert.equal(readFileSync(join(second, "Inbox", "notes.txt"), "utf8"), "some notes\n");
      assert.ok(!existsSync(join(srv.files, "Docs", "notes.txt")));

      // Ctrl+C here, Ctrl+V in Archive, where the name is taken: the copy
      // lands beside it and the file there keeps its bytes.
      await page.click(row("report.txt"));
      await page.keyboard.press("Control+c");
      await page.waitForSelector(".fm-clip");
      assert.match((await page.textContent(".fm-clip")).trim(), /^report\.txt will be copied: open a folder and press Ctrl\+V, or Paste\./);
      await page.goto(`${srv.origin}/drive/local/Archive`);
      await page.waitForSelector(row("report.txt"));
      // The kept rows do not outlive the page: nothing to paste after a reload.
      assert.equal(await page.$(".fm-clip"), null);
      await page.goto(`${srv.origin}/drive/local/Docs`);
      await page.waitForSelector(row("report.txt"));
      await page.click(row("report.txt"));
      await page.keyboard.press("Control+c");
      await page.click(".crumbs a:text-is('local')");
      await page.waitForSelector(row("Archive"));
      await page.dblclick(row("Archive"));
      await page.waitForSelector(row("report.txt"));
      await page.focus("[role=listbox] [role=option]");
      await page.keyboard.press("Control+v");
      assert.equal(await ended(page, 1), "Copied.");
      await eventually(async () => readdirSync(join(srv.files, "Archive")).length === 2, "the second copy on disk");
      const copies = readdirSync(join(srv.files, "Archive")).sort();
      assert.equal(copies[1], "report.txt");
      assert.match(copies[0], /^report.+\.txt$/);
      for (const name of copies) assert.equal(readFileSync(join(srv.files, "Archive", name), "utf8"), "the report\n");
      await eventually(async () => (await listed(page)).length === 2, "the listing with both");

      // Ctrl+X, then Ctrl+V at the top: the file moves, and nothing is kept
      // for a second paste.
      await page.click(row("report.txt"));
      await page.keyboard.press("Control+x");
      assert.match((await page.textContent(".fm-clip")).trim(), /^report\.txt will be moved/);
      await page.keyboard.press("Backspace");
      await page.waitForSelector(row("Docs"));
      await page.keyboard.press("Control+v");
      assert.equal(await ended(page, 2), "Moved.");
      assert.equal(await page.$(".fm-clip"), null);
      await eventually(async () => existsSync(join(srv.files, "report.txt")), "the moved file at the top");
      assert.ok(!existsSync(join(srv.files, "Archive", "report.txt")));
      await page.screenshot({ path: join(ARTEFACTS, "transfer-phone.png"), fullPage: true });

      // A folder into itself: the server's refusal, in a sentence.
      await page.click(row("Archive"));
      await page.click("[role=toolbar] button[name=move_to]");
      await page.waitForSelector(`${picker} .picker-folder:text-is("Archive")`);
      await page.click(`${picker} .picker-folder:text-is("Archive")`);
      await page.waitForSelector(`${picker} p.hint:text-is("Into local/Archive")`);
      await page.click(`${picker} button[name=pick]`);
      await page.waitForSelector(".banner");
      assert.equal((await page.textContent(".banner")).trim(), "A folder cannot be copied or moved into itself or into one of its own folders.");
      assert.equal(await page.$$eval(".fm-transfers li.job", (els) => els.length), 2, "nothing queued");
      assert.ok(existsSync(join(srv.files, "Archive")), "the folder stays where it was");
      await page.screenshot({ path: join(ARTEFACTS, "transfer-refused.png") });
      const errors = seen.console.filter((l) => !/status of 4\d\d .*\/api\/files\/move/.test(l));
      assert.deepEqual(errors, []);
    });
  });

  test("a long copy cancelled while it runs, in Turkish", (t) => {
    const second = join(TMP, "browser_transfer_cancel_second");
    rmSync(second, { recursive: true, force: true });
    mkdirSync(second, { recursive: true });
    const COUNT = 8000;
    const files = {};
    for (let i = 0; i < COUNT; i++) files[`Many/f${i}.txt`] = `file ${i}\n`;
    return onFreshServer(t, { name: "browser_transfer_cancel", locale: "tr-TR", viewport: PHONE, files }, async (page, srv, ctx, seen) => {
      const token = await session(srv);
      assert.equal((await call(srv, token, "PATCH", "/api/auth/profile", { locale: "tr" })).status, 200);
      const made = await call(srv, token, "POST", "/api/admin/storages", { name: "ikinci", driver: "local", config: { path: second } });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      await openDrive(page, srv, "/drive/local");
      await page.click(row("Many"));
      await page.click("[role=toolbar] button[name=copy_to]");
      await page.waitForSelector(picker);
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Many şuraya kopyalansın");
      await page.selectOption(`${picker} select[name=picker_storage]`, "ikinci");
      await page.waitForSelector(`${picker} p.hint:text-is("Hedef: ikinci")`);
      await page.screenshot({ path: join(ARTEFACTS, "transfer-picker-tr.png") });
      await page.click(`${picker} button[name=pick]`);
      await page.click('.fm-transfers button[aria-label^="İptal et"]');
      await eventually(async () => (await page.textContent(".fm-transfers .job-state")).trim() === "İptal edildi.", "the cancelled copy", 30000);
      const op = (await call(srv, token, "GET", "/api/files/ops")).body.ops.find((o) => o.kind === "copy");
      assert.equal(op.status, "cancelled", JSON.stringify(op));
      const copied = existsSync(join(second, "Many")) ? readdirSync(join(second, "Many")).length : 0;
      assert.ok(copied < COUNT, `${copied} of ${COUNT} copied after the cancel`);
      assert.equal(readdirSync(join(srv.files, "Many")).length, COUNT);
      await page.screenshot({ path: join(ARTEFACTS, "transfer-cancelled-tr.png"), fullPage: true });
      assert.deepEqual(seen.console, []);
    });
  });
});

// ZIP files in Chromium: a selection downloaded as one ZIP passes unzip -t
// and holds the selected files with their bytes; Compress makes one in the
// folder (a taken name refused in the dialog), the preview lists what a zip
// holds (a broken one says so), and Extract here and Extract to unpack it,
// asking before they replace what a folder holds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, TMP, eventually, withChromium } from "./harness.js";

const onFreshServer = withChromium();

describe("zip", () => {
  test("a selection downloaded as ZIP", (t) =>
    onFreshServer(t, { name: "browser_zip", files: { "Docs/a.txt": "alpha\n", "Docs/b.txt": "bravo\n", "Docs/c.txt": "charlie\n" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local/Docs");
      assert.deepEqual(await listed(page), ["a.txt", "b.txt", "c.txt"]);
      await page.click(row("a.txt"));
      await page.click(row("c.txt"), { modifiers: ["Control"] });
      const download = page.waitForEvent("download");
      await page.click("[role=toolbar] button[name=zip]");
      const got = await download;
      const file = await got.path();
      execFileSync("unzip", ["-tq", file]);
      const names = execFileSync("unzip", ["-Z1", file], { encoding: "utf8" }).trim().split("\n").sort();
      assert.deepEqual(names, ["a.txt", "c.txt"]);
      assert.equal(execFileSync("unzip", ["-p", file, "c.txt"], { encoding: "utf8" }), "charlie\n");
      assert.deepEqual(seen.console, []);
    }));

  test("Compress, the contents in the preview, Extract here and Extract to", (t) => {
    // A zip made by the zip program, waiting in Inbox.
    const work = join(TMP, "browser_zip_made");
    rmSync(work, { recursive: true, force: true });
    mkdirSync(join(work, "trip"), { recursive: true });
    writeFileSync(join(work, "trip", "day1.txt"), "sunny\n");
    writeFileSync(join(work, "trip", "day2.txt"), "rainy\n");
    execFileSync("zip", ["-qr", "photos.zip", "trip"], { cwd: work });
    const files = {
      "Docs/a.txt": "alpha\n",
      "Docs/b.txt": "bravo\n",
      "Out/a.txt": "mine\n",
      "Inbox/photos.zip": readFileSync(join(work, "photos.zip")),
      "Inbox/broken.zip": "this is no zip\n",
    };
    return onFreshServer(t, { name: "browser_zip_pack", files }, async (page, srv, ctx, seen) => {
      const state = (n) => page.textContent(`.fm-transfers li.job:nth-child(${n}) .job-state`).then((x) => x.trim());
      const done = (n, text) => eventually(async () => (await state(n).catch(() => "")) === text, `operation ${n}: ${text}`);
      await openDrive(page, srv, "/drive/local/Docs");
      await page.click(row("a.txt"));
      await page.click(row("b.txt"), { modifiers: ["Control"] });
      await page.click("[role=toolbar] button[name=compress]");
      assert.equal(await page.inputValue("[role=dialog] input[name=zip_name]"), "Docs.zip");
      await page.fill("[role=dialog] input[name=zip_name]", "pack");
      await page.click("[role=dialog] button[type=submit]");
      assert.equal((await page.textContent(".fm-transfers .job-name")).trim(), "Compressing 2 items into pack.zip");
      await done(1, "Compressed.");
      const packed = join(srv.files, "Docs", "pack.zip");
      execFileSync("unzip", ["-tq", packed]);
      assert.deepEqual(execFileSync("unzip", ["-Z1", packed], { encoding: "utf8" }).trim().split("\n").sort(), ["a.txt", "b.txt"]);
      assert.equal(execFileSync("unzip", ["-p", packed, "b.txt"], { encoding: "utf8" }), "bravo\n");
      await eventually(async () => (await listed(page)).includes("pack.zip"), "the zip in the listing");

      // The same name again: refused in the dialog, nothing queued.
      await page.click(row("a.txt"));
      await page.click("[role=toolbar] button[name=compress]");
      await page.fill("[role=dialog] input[name=zip_name]", "pack.zip");
      await page.click("[role=dialog] button[type=submit]");
      assert.equal((await page.textContent("[role=dialog] .error")).trim(), "There is already an item named pack.zip here. Choose another name.");
      await page.keyboard.press("Escape");
      assert.equal(await page.$$eval(".fm-transfers li.job", (els) => els.length), 1);

      // The preview lists what it holds.
      await page.dblclick(row("pack.zip"));
      await page.waitForSelector(".zip-entries tbody tr");
      assert.deepEqual(
        await page.$$eval(".zip-entries tbody tr", (rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim()).join(" "))),
        ["a.txt 6 B", "b.txt 6 B"],
      );
      await page.screenshot({ path: join(ARTEFACTS, "zip-preview.png") });
      await page.keyboard.press("Escape");

      // Extract to Out, which has its own a.txt: asked first; Cancel keeps it.
      await page.click(row("pack.zip"));
      await page.click("[role=toolbar] button[name=extract_to]");
      await page.waitForSelector("form.folder-picker");
      assert.deepEqual(await page.$$eval("form.folder-picker select[name=picker_storage] option", (o) => o.map((x) => x.value)), ["local"]);
      await page.click('form.folder-picker .crumbs a:text-is("local")');
      await page.click('form.folder-picker .picker-folder:text-is("Out")');
      await page.waitForSelector('form.folder-picker p.hint:text-is("Into local/Out")');
      await page.click("form.folder-picker button[name=pick]");
      await page.waitForSelector("[role=dialog] h2:text-is('Replace files?')");
      assert.equal(
        (await page.textContent("[role=dialog] form p")).trim(),
        "local/Out already holds items with the names of some in pack.zip, and extracting replaces them: a.txt.",
      );
      await page.click("[role=dialog] button:has-text('Cancel')");
      assert.equal(readFileSync(join(srv.files, "Out", "a.txt"), "utf8"), "mine\n");
      assert.equal(await page.$$eval(".fm-transfers li.job", (els) => els.length), 1, "nothing queued");
      // Confirmed: both come out.
      await page.click("[role=toolbar] button[name=extract_to]");
      await page.click('form.folder-picker .crumbs a:text-is("local")');
      await page.click('form.folder-picker .picker-folder:text-is("Out")');
      await page.waitForSelector('form.folder-picker p.hint:text-is("Into local/Out")');
      await page.click("form.folder-picker button[name=pick]");
      await page.click("[role=dialog] button:has-text('Extract and replace')");
      await done(2, "Extracted.");
      assert.equal(readFileSync(join(srv.files, "Out", "a.txt"), "utf8"), "alpha\n");
      assert.equal(readFileSync(join(srv.files, "Out", "b.txt"), "utf8"), "bravo\n");

      // Extract here: the zip program's zip, with its folder, beside it.
      await page.goto(`${srv.origin}/drive/local/Inbox`);
      await page.waitForSelector(row("photos.zip"));
      await page.click(row("photos.zip"));
      await page.click("[role=toolbar] button[name=extract_here]");
      await done(1, "Extracted.");
      assert.equal(readFileSync(join(srv.files, "Inbox", "trip", "day1.txt"), "utf8"), "sunny\n");
      assert.equal(readFileSync(join(srv.files, "Inbox", "trip", "day2.txt"), "utf8"), "rainy\n");
      await eventually(async () => (await listed(page)).includes("trip"), "the extracted folder in the listing");

      // A file that is no zip: the preview says so in a sentence.
      await page.dblclick(row("broken.zip"));
      await page.waitForSelector("[role=dialog] .error");
      assert.equal((await page.textContent("[role=dialog] .error")).trim(), "broken.zip is not a ZIP archive, or it is damaged.");
      assert.equal(await page.$("[role=dialog] button[name=extract_here]"), null);
      await page.screenshot({ path: join(ARTEFACTS, "zip-broken.png") });
      assert.deepEqual(seen.console.filter((l) => !/status of 400 .*\/api\/files\/archive\/list/.test(l)), []);
    });
  });
});

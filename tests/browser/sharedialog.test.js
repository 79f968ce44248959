// The Share dialog of the file manager in Chromium: a PIN shorter than
// four digits refused with the server's sentence under the field; a link
// with PIN 4321 and one download, which a signed-out visitor downloads once
// and is then told it is used up; a folder's file request with its /d/
// address; and a link deleted after the app's own question, whose address
// is then gone.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();

describe("the share dialog", () => {
  test("a refused PIN, a PIN and a download limit, a file request and a deletion", (t) =>
    onFreshServer(t, { name: "browser_sharedialog", dirs: ["Inbox"], files: { "report.txt": "the report\n" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local");
      await page.click(row("report.txt"));
      await page.click("[role=toolbar] button[name=share]");
      await page.waitForSelector(".share-dialog .muted:text-is('This item has no links yet.')");

      // Three digits: refused under the field, nothing made.
      await page.check('.share-dialog input[name=pin_mode][value=typed]');
      await page.fill(".share-dialog input[name=pin]", "123");
      await page.click(".share-dialog button[name=create_link]");
      await page.waitForSelector(".share-dialog .field-error");
      assert.equal((await page.textContent(".share-dialog .field-error")).trim(), "A link's PIN must be 4 to 12 characters long.");
      assert.equal(await page.$(".share-links"), null);

      // PIN 4321 and one download.
      await page.fill(".share-dialog input[name=pin]", "4321");
      await page.fill(".share-dialog input[name=limit]", "1");
      await page.click(".share-dialog button[name=create_link]");
      await page.waitForSelector(".share-links li");
      const url = await page.inputValue(".share-links .share-url");
      assert.match(url, new RegExp(`^${srv.origin}/s/[0-9a-f]+$`));
      assert.match(await page.textContent(".share-links .share-facts"), /PIN ·.*downloads left: 1/s);
      await page.screenshot({ path: join(ARTEFACTS, "share-dialog.png") });

      // A signed-out visitor: the PIN, one download, then the limit.
      const visitor = await ctx.browser().newContext({ locale: "en-US", acceptDownloads: true });
      try {
        const v = await visitor.newPage();
        const vSeen = watch(v, srv.origin);
        await v.goto(url);
        await v.waitForSelector("form.pin input");
        await v.fill("form.pin input", "4321");
        await v.click("form.pin button");
        await v.waitForSelector(".shared-file");
        const download = v.waitForEvent("download");
        await v.click("a:has-text('Download')");
        const got = await download;
        assert.equal(readFileSync(await got.path(), "utf8"), "the report\n");
        await v.goto(url);
        await v.waitForSelector("[role=alert]");
        assert.equal(
          (await v.textContent("[role=alert]")).trim(),
          "This link was used as many times as its owner allowed. Ask the person who sent it to you for a new one.",
        );
        await v.screenshot({ path: join(ARTEFACTS, "share-limit.png") });
        assert.deepEqual(vSeen.errors, []);
      } finally {
        await visitor.close();
      }

      // Delete the link: the app asks in its own dialog above the share
      // dialog (never the browser's); Escape closes only the question.
      page.on("dialog", (d) => assert.fail(`the browser's own dialog: ${d.message()}`));
      await page.click(".share-links button.danger");
      await page.waitForSelector("form.share-delete");
      assert.equal((await page.textContent("form.share-delete p")).trim(), "Delete this link? Its address stops working at once.");
      assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Delete");
      await page.keyboard.press("Escape");
      await page.waitForSelector("form.share-delete", { state: "detached" });
      assert.ok(await page.$(".share-dialog .share-links li"), "the share dialog and its link stay");
      await page.click(".share-links button.danger");
      await page.click("form.share-delete button[type=submit]");
      await page.waitForSelector(".share-dialog .muted:text-is('This item has no links yet.')");
      assert.equal((await fetch(url.replace("/s/", "/api/public/s/"))).status, 410);
      await page.click(".share-dialog button:has-text('Close')");
      await page.waitForSelector(".share-dialog", { state: "detached" });

      // A folder's file request: its /d/ address.
      await page.click(row("Inbox"));
      await page.click("[role=toolbar] button[name=share]");
      await page.waitForSelector(".share-dialog");
      await page.check(".share-dialog input[name=kind][value=drop]");
      assert.equal(await page.$(".share-dialog input[name=limit]"), null, "a file request has no download limit");
      await page.click(".share-dialog button[name=create_link]");
      await page.waitForSelector(".share-links li");
      assert.match(await page.inputValue(".share-links .share-url"), new RegExp(`^${srv.origin}/d/[0-9a-f]+$`));
      assert.match(await page.textContent(".share-links .share-facts"), /^\s*File request/);
      await eventually(async () => (await fetch(await page.inputValue(".share-links .share-url"))).ok, "the file request's page");
      assert.deepEqual(seen.console.filter((l) => !/status of 400 .*\/api\/files\/share/.test(l)), []);
    }));
});

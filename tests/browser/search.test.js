// The search field: labelled, reached with "/", over the whole storage;
// the results show where each file lies, and Enter opens its folder with
// the file selected.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { focused, listed, openDrive, selected } from "./drive.js";
import { ARTEFACTS, withChromium } from "./harness.js";

const onFreshServer = withChromium();

describe("search", () => {
  test('"photo" lists 3 hits with their paths', (t) =>
    onFreshServer(t, {
      name: "browser_search",
      env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" },
      files: { "Pictures/photo1.jpg": "1", "Pictures/2024/photo2.jpg": "2", "Archive/old-photo3.png": "3", "Documents/notes.txt": "n" },
    }, async (page, srv) => {
      await openDrive(page, srv, "/drive/Files/Documents");
      assert.equal(await page.getAttribute("input[type=search]", "aria-label"), "Search");
      await page.keyboard.press("/");
      assert.equal(await focused(page), "Search");
      await page.keyboard.type("photo");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".fm-row .fm-where");
      const hits = await page.$$eval("[role=option]", (els) => els.map((e) => `${e.getAttribute("aria-label")} @ ${e.querySelector(".fm-where").textContent}`));
      assert.deepEqual(hits.sort(), ["old-photo3.png @ Archive/old-photo3.png", "photo1.jpg @ Pictures/photo1.jpg", "photo2.jpg @ Pictures/2024/photo2.jpg"]);
      assert.equal((await page.textContent("h1")).trim(), "Search results for “photo”");
      await page.screenshot({ path: join(ARTEFACTS, "search-results.png") });

      // Enter on a hit opens its folder with it selected.
      const names = await listed(page);
      const at = names.indexOf("photo2.jpg");
      for (let i = 0; i < at; i++) await page.keyboard.press("ArrowRight");
      assert.equal(await focused(page), "photo2.jpg");
      await page.keyboard.press("Enter");
      await page.waitForURL(`${srv.origin}/drive/Files/Pictures/2024`);
      await page.waitForSelector("[role=option][aria-selected=true]");
      assert.deepEqual(await selected(page), ["photo2.jpg"]);
    }));
});

// The search field: labelled, reached with "/", over the whole storage;
// the results show where each file lies, and Enter opens its folder with
// the file selected.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ROWS, focused, listed, openDrive, row, selected } from "./drive.js";
import { ARTEFACTS, eventually, speak, withChromium } from "./harness.js";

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

  test("uploads are found by a misspelt word, and an empty answer says so in the reader's language", (t) =>
    onFreshServer(t, {
      name: "browser_search_typo",
      env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" },
      dirs: ["Reports"],
    }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/Files/Reports");
      const chooser = page.waitForEvent("filechooser");
      await page.click("[role=toolbar] button:has-text('Upload')");
      await (await chooser).setFiles([
        { name: "Annual_Report-2024.txt", mimeType: "text/plain", buffer: Buffer.from("annual") },
        { name: "Budget plan.txt", mimeType: "text/plain", buffer: Buffer.from("budget") },
      ]);
      await eventually(async () => (await listed(page)).length === 2, "both uploads in the listing");
      await page.goto(`${srv.origin}/drive/Files`);
      await page.waitForSelector(ROWS);

      await page.fill("input[type=search]", "anual reprot");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".fm-row .fm-where");
      assert.deepEqual(await listed(page), ["Annual_Report-2024.txt"]);
      assert.equal((await page.textContent(".fm-row .fm-where")).trim(), "Reports/Annual_Report-2024.txt");
      assert.equal(await page.locator(".fm-note").count(), 0, "a whole answer is not marked as cut");
      await page.screenshot({ path: join(ARTEFACTS, "search-typo-results.png") });

      // Clicking the hit and opening it shows its folder with it selected.
      await page.dblclick(row("Annual_Report-2024.txt"));
      await page.waitForURL(`${srv.origin}/drive/Files/Reports`);
      await page.waitForSelector("[role=option][aria-selected=true]");
      assert.deepEqual(await selected(page), ["Annual_Report-2024.txt"]);

      // A content hit shows its fragment with the found word marked; the
      // fragment's escaped text reads as text, never as markup (a given
      // answer, so the markup in it is ours to choose).
      await page.route("**/api/files/search?*", (route) =>
        route.fulfill({
          json: {
            results: [{ id: 987, storage: "Files", name: "Budget plan.txt", path: "/Reports/Budget plan.txt", type: "file", size: 6,
              mime: "text/plain", snippet: "costs «ledger» &amp; &lt;b&gt;totals&lt;/b&gt;", matched: "content" }],
            truncated: false,
            total: 1,
          },
        }));
      await page.fill("input[type=search]", "ledger");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".fm-snippet");
      assert.deepEqual(await listed(page), ["Budget plan.txt"]);
      assert.equal(await page.textContent(".fm-snippet"), "costs ledger & <b>totals</b>");
      assert.deepEqual(await page.$$eval(".fm-snippet mark", (els) => els.map((e) => e.textContent)), ["ledger"]);
      assert.equal(await page.locator(".fm-snippet b").count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "search-content-snippet.png") });
      await page.unroute("**/api/files/search?*");

      // A slow answer to an earlier word never replaces the answer to the
      // last one: the search for "budget" is held until "annual" is shown.
      let release;
      const gate = new Promise((r) => (release = r));
      let held = 0;
      const late = (u) => u.includes("/api/files/search?") && new URL(u).searchParams.get("q") === "budget";
      await page.route("**/api/files/search?*", async (route) => {
        if (late(route.request().url())) {
          held++;
          await gate;
        }
        await route.continue();
      });
      await page.fill("input[type=search]", "budget");
      await page.keyboard.press("Enter");
      await eventually(async () => held === 1, "the search for budget on its way");
      await page.fill("input[type=search]", "annual");
      await page.keyboard.press("Enter");
      await page.waitForSelector(row("Annual_Report-2024.txt"));
      const finished = page.waitForEvent("requestfinished", (r) => late(r.url()));
      release();
      await finished;
      // The late answer has had its turn to be drawn; the listing stays.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await listed(page), ["Annual_Report-2024.txt"]);
      await page.unroute("**/api/files/search?*");

      // A file written elsewhere into the folder behind the results: the
      // folder is fetched again, and the results stay on the screen.
      const refreshed = page.waitForResponse((r) => r.url().includes("/api/files/manager?") && r.url().includes("q=index"));
      const put = await fetch(`${srv.origin}/dav/Files/Reports/elsewhere.txt`, {
        method: "PUT",
        headers: { Authorization: "Basic " + Buffer.from(`admin:${srv.password}`).toString("base64") },
        body: "written elsewhere\n",
      });
      assert.ok(put.status === 201 || put.status === 204, `PUT answered ${put.status}`);
      await refreshed;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await listed(page), ["Annual_Report-2024.txt"]);
      assert.equal((await page.textContent("h1")).trim(), "Search results for “annual”");

      await page.fill("input[type=search]", "zzqx");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".fm-empty");
      assert.equal((await page.textContent(".fm-empty")).trim(), "Nothing here matches your search.");
      await page.setViewportSize({ width: 390, height: 800 });
      await page.screenshot({ path: join(ARTEFACTS, "search-nothing-390.png") });
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("uploaded text and Word files are found by a word inside them", (t) =>
    onFreshServer(t, {
      name: "browser_search_content",
      env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" },
      dirs: ["Letters"],
    }, async (page, srv, ctx, seen) => {
      // The document as an office program writes it: a zip with the body.
      const dir = mkdtempSync(join(tmpdir(), "tavmo-docx-"));
      const docx = join(dir, "minutes.docx");
      execFileSync("python3", ["-c", [
        "import sys, zipfile",
        "z = zipfile.ZipFile(sys.argv[1], 'w')",
        "z.writestr('[Content_Types].xml', '<Types/>')",
        "z.writestr('word/document.xml', '<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>quarterly zebra count</w:t></w:r></w:p></w:body></w:document>')",
        "z.close()",
      ].join("\n"), docx]);
      const docxBytes = readFileSync(docx);
      rmSync(dir, { recursive: true, force: true });

      await openDrive(page, srv, "/drive/Files/Letters");
      const chooser = page.waitForEvent("filechooser");
      await page.click("[role=toolbar] button:has-text('Upload')");
      await (await chooser).setFiles([
        { name: "harbour notes.txt", mimeType: "text/plain", buffer: Buffer.from("the pelican sings at dawn") },
        { name: "minutes.docx", mimeType: "application/vnd.openxmlformats-officedocument.wordprocessingml.document", buffer: docxBytes },
      ]);
      await eventually(async () => (await listed(page)).length === 2, "both uploads in the listing");

      // Text reaches the index in the background: the server is asked until
      // its index holds the word, then the page searches once.
      const search = async (word, name) => {
        await eventually(async () => {
          const names = await page.evaluate(async (w) => {
            const r = await fetch(`/api/files/search?${new URLSearchParams({ q: w, scope: "content" })}`);
            return r.ok ? (await r.json()).results.map((n) => n.name) : [];
          }, word);
          return names.includes(name);
        }, `the content index finding ${word} in ${name}`, 60000);
        await page.fill("input[type=search]", word);
        await page.keyboard.press("Enter");
        await page.waitForSelector(`${row(name)} .fm-snippet mark`);
        assert.deepEqual(await listed(page), [name]);
        assert.deepEqual(await page.$$eval(".fm-snippet mark", (els) => els.map((e) => e.textContent.toLowerCase())), [word]);
      };
      await search("pelican", "harbour notes.txt");
      assert.match(await page.textContent(".fm-snippet"), /pelican sings at dawn/);
      await search("zebra", "minutes.docx");
      assert.match(await page.textContent(".fm-snippet"), /quarterly zebra count/);
      assert.equal((await page.textContent(".fm-row .fm-where")).trim(), "Letters/minutes.docx");
      await page.screenshot({ path: join(ARTEFACTS, "search-content-found.png") });
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("a long answer says it was cut and an empty one that nothing matched, in Turkish", (t) => {
    const files = {};
    for (let i = 1; i <= 260; i++) files[`Plans/plan-${i}.txt`] = "p";
    return onFreshServer(t, { name: "browser_search_cut", locale: "tr-TR", env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" }, files }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await openDrive(page, srv, "/drive/Files/Plans");
      await page.fill("input[type=search]", "plan");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".fm-note");
      assert.equal((await page.textContent(".fm-note")).trim(), "Yalnızca ilk sonuçlar gösteriliyor. Aramayı daraltmak için bir sözcük ekleyin.");
      assert.equal((await listed(page)).length, 250);
      await page.screenshot({ path: join(ARTEFACTS, "search-cut-tr.png") });
      await page.fill("input[type=search]", "zzqx");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".fm-empty");
      assert.equal((await page.textContent(".fm-empty")).trim(), "Aramanızla eşleşen bir şey yok.");
      assert.equal(await page.locator(".fm-note").count(), 0, "an empty answer is not marked as cut");
      assert.deepEqual(seen.console, [], "console errors");
    });
  });
});

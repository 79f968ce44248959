// The file manager by keyboard alone: Tab reaches the header, the storage,
// the breadcrumb, the toolbar and the listing in that order; the listing is
// one tab stop whose arrows move and Shift+arrows extend; Enter opens a
// folder, Backspace goes up, F2 renames, Delete asks and moves into the
// trash, Ctrl+A selects every row and never the page's text, Escape
// closes a dialog or clears the selection, and a dialog keeps the focus
// inside until it gives it back.
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { focused, listed, openDrive, row, selected } from "./drive.js";
import { ARTEFACTS, eventually, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();

async function tabStops(page, count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press("Tab");
    out.push(await page.evaluate(() => {
      const e = document.activeElement;
      return `${e.tagName.toLowerCase()}:${e.getAttribute("aria-label") || e.textContent.trim()}`;
    }));
  }
  return out;
}

describe("the file manager by keyboard", () => {
  for (const [locale, texts] of [
    ["en-US", { upload: "Upload", newFolder: "New folder", rename: "Rename", del: "Delete", storage: "Storage", search: "Search", list: "List view" }],
    ["tr-TR", { upload: "Yükle", newFolder: "Yeni klasör", rename: "Yeniden adlandır", del: "Sil", storage: "Depolama", search: "Ara", list: "Liste görünümü" }],
  ]) {
    test(`tab order and accessible names (${locale})`, (t) =>
      onFreshServer(t, { name: `browser_tabs_${locale}`, locale, env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" }, dirs: ["Photos"] }, async (page, srv) => {
        if (locale.startsWith("tr")) await speak(srv, "tr");
        await openDrive(page, srv, "/drive/");
        await page.evaluate(() => document.activeElement.blur());
        const stops = await tabStops(page, 27);
        const at = (prefix) => stops.findIndex((s) => s.startsWith(prefix));
        const order = [
          at("button:"),
          at(`select:${texts.storage}`),
          at("a:Files"),
          at(`button:${texts.newFolder}`),
          at(`button:${texts.upload}`),
          at(`button:${texts.rename}`),
          at(`button:${texts.del}`),
          at(`button:${texts.list}`),
          at(`input:${texts.search}`),
          at("div:Photos"),
        ];
        assert.ok(order.every((i) => i >= 0), stops.join(" | "));
        assert.deepEqual([...order].sort((a, b) => a - b), order, stops.join(" | "));
        // The listing is one stop: the next Tab leaves it.
        assert.equal(stops.filter((s) => s === "div:Photos").length, 1, stops.join(" | "));
        await page.screenshot({ path: join(ARTEFACTS, `keyboard-tabs-${locale}.png`) });
      }));
  }

  test("arrows, Enter, Backspace, F2, Delete, Ctrl+A and Escape", (t) =>
    onFreshServer(t, { name: "browser_keys", env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" },
      files: { "Photos/a.txt": "a", "Photos/b.txt": "b", "Photos/c.txt": "c", "Photos/d.txt": "d", "readme.txt": "r" } }, async (page, srv) => {
      await openDrive(page, srv, "/drive/");
      await page.locator(row("Photos")).focus();
      await page.keyboard.press("ArrowRight");
      assert.equal(await focused(page), "readme.txt");
      assert.deepEqual(await selected(page), ["readme.txt"]);
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("Enter");
      await page.waitForURL(`${srv.origin}/drive/Files/Photos`);
      await page.waitForSelector(row("d.txt"));
      assert.equal(await focused(page), "a.txt", "the opened folder's first row has the focus");

      // Shift+arrows extend, Home and End jump.
      await page.keyboard.press("Shift+ArrowRight");
      await page.keyboard.press("Shift+ArrowRight");
      assert.deepEqual(await selected(page), ["a.txt", "b.txt", "c.txt"]);
      await page.keyboard.press("End");
      assert.equal(await focused(page), "d.txt");
      await page.keyboard.press("Home");
      assert.equal(await focused(page), "a.txt");

      // Ctrl+A: every row, and no text of the page.
      await page.keyboard.press("Control+a");
      assert.equal((await selected(page)).length, (await listed(page)).length);
      assert.equal((await selected(page)).length, 4);
      assert.equal(await page.evaluate(() => String(getSelection())), "");
      await page.keyboard.press("Escape");
      assert.deepEqual(await selected(page), []);

      // F2 renames: the dialog's field has the focus and the name; Tab stays
      // inside; Enter saves; the focus comes back to the listing.
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("F2");
      await page.waitForSelector("[role=dialog] input");
      assert.equal(await page.evaluate(() => document.activeElement.value), "b.txt");
      for (let i = 0; i < 5; i++) await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => !!document.activeElement.closest("[role=dialog]")), "Tab stays in the dialog");
      await page.locator("[role=dialog] input").focus();
      await page.keyboard.press("Control+a");
      await page.keyboard.type("bee.txt");
      await page.keyboard.press("Enter");
      await eventually(() => existsSync(join(srv.files, "Photos", "bee.txt")) && !existsSync(join(srv.files, "Photos", "b.txt")), "the rename on disk");
      await page.waitForSelector(row("bee.txt"));
      await eventually(async () => (await focused(page)) === "bee.txt", "the focus back on the renamed row");

      // Escape closes a dialog and gives the focus back.
      await page.keyboard.press("F2");
      await page.waitForSelector("[role=dialog]");
      await page.keyboard.press("Escape");
      assert.equal(await page.locator("[role=dialog]").count(), 0);
      assert.equal(await focused(page), "bee.txt");

      // Delete asks; Enter confirms; the file goes to the trash.
      await page.keyboard.press("Delete");
      await page.waitForSelector("[role=dialog]");
      assert.equal((await page.textContent("[role=dialog] p")).trim(), "Delete “bee.txt”?");
      await page.screenshot({ path: join(ARTEFACTS, "keyboard-delete.png") });
      await page.keyboard.press("Enter");
      await eventually(() => !existsSync(join(srv.files, "Photos", "bee.txt")), "the delete on disk");
      const trash = join(srv.files, ".tavmo-trash");
      const walk = (d) => readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(d, e.name)) : [e.name]));
      assert.ok(walk(trash).some((n) => n.endsWith("bee.txt")), "in the trash");
      await eventually(async () => !(await listed(page)).includes("bee.txt"), "the listing without it");

      // Backspace and Alt+Up go up, with the folder left selected.
      await page.locator(row("a.txt")).focus();
      await page.keyboard.press("Backspace");
      await page.waitForURL(`${srv.origin}/drive/Files`);
      await eventually(async () => (await selected(page)).join() === "Photos", "the folder left selected");
      await page.keyboard.press("Enter");
      await page.waitForURL(`${srv.origin}/drive/Files/Photos`);
      await page.waitForSelector(row("a.txt"));
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForURL(`${srv.origin}/drive/Files`);

      // "/" goes to the search field; Ctrl+A there is the field's and
      // leaves the listing's selection alone.
      const before = await selected(page);
      await page.keyboard.press("/");
      assert.equal(await focused(page), "Search");
      await page.keyboard.type("abc");
      await page.keyboard.press("Control+a");
      assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 3);
      assert.deepEqual(await selected(page), before);
    }));
  // A listing of the folder just left that answers after the way up (a
  // refresh for a change made there) does not bring that folder back.
  test("a late answer for the folder left does not take the page back", (t) =>
    onFreshServer(t, { name: "browser_keys_late", env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" },
      files: { "Photos/a.txt": "a", "readme.txt": "r" } }, async (page, srv) => {
      await openDrive(page, srv, "/drive/");
      await page.locator(row("Photos")).focus();
      await page.keyboard.press("Enter");
      await page.waitForSelector(row("a.txt"));
      // Hold the next listing of Photos until the way up has been shown.
      let release;
      const held = new Promise((r) => { release = r; });
      let seen = false;
      await page.route((u) => u.pathname === "/api/files/manager" && u.searchParams.get("q") === "index" && u.searchParams.get("path").endsWith("Photos"), async (route) => {
        seen = true;
        await held;
        await route.continue();
      });
      // The page's own refresh of a folder after an upload there.
      await page.setInputFiles("input.chooser", { name: "new.txt", mimeType: "text/plain", buffer: Buffer.from("n") });
      await eventually(() => seen, "a refresh of Photos asked for");
      await page.locator(row("a.txt")).focus();
      await page.keyboard.press("Backspace");
      await page.waitForURL(`${srv.origin}/drive/Files`);
      await eventually(async () => (await selected(page)).join() === "Photos", "the folder left selected");
      release();
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(new URL(page.url()).pathname, "/drive/Files");
      assert.deepEqual(await listed(page), ["Photos", "readme.txt"]);
      assert.deepEqual(await selected(page), ["Photos"]);
    }));
});

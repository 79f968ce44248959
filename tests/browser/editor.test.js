// The text editor of the file manager in Chromium: a file edited and saved
// with Ctrl+S lands byte for byte; a change made behind the page through
// WebDAV is never overwritten: the save is refused, the conflict offered,
// and the words saved as a copy beside it; a new text file made, a taken
// name refused, and closing with unsaved words asks first; a byte order
// mark kept, and a file not in UTF-8 shown but never saved over.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const onDisk = (srv, name) => readFileSync(join(srv.files, name), "utf8");

describe("the text editor", () => {
  test("a CRLF file edited in one line keeps every other byte", (t) =>
    onFreshServer(t, { name: "browser_editor_crlf", files: { "rows.csv": "id,note\r\n1,\"two\r\nlines\"\r\n2,b\r\n" } }, async (page, srv) => {
      await openDrive(page, srv, "/drive/local");
      await page.click(row("rows.csv"));
      await page.click("[role=toolbar] button[name=edit]");
      await page.waitForSelector(".editor-area");
      // The last line changed by typing at its end.
      const typed = (await page.inputValue(".editor-area")).replace("2,b\n", "2,bee\n");
      await page.fill(".editor-area", typed);
      await page.keyboard.press("Control+s");
      await eventually(async () => (await page.textContent(".text-editor .hint")).trim() === "Saved.", "the save");
      assert.equal(readFileSync(join(srv.files, "rows.csv"), "latin1"), "id,note\r\n1,\"two\r\nlines\"\r\n2,bee\r\n");
    }));

  test("a UTF-8 file with a byte order mark keeps it; a file in another encoding is shown but never saved over", (t) =>
    onFreshServer(t, {
      name: "browser_editor_encodings",
      files: {
        "marked.txt": Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from("şehir\r\nköy\r\n", "utf8")]),
        // "Şişli" in the Turkish code page, and a UTF-16 file with its mark.
        "eski.txt": Buffer.from([0xde, 0x69, 0xfe, 0x6c, 0x69, 0x0d, 0x0a]),
        "wide.txt": Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from("wide text\n", "utf16le")]),
      },
    }, async (page, srv) => {
      await openDrive(page, srv, "/drive/local");
      await page.click(row("marked.txt"));
      await page.click("[role=toolbar] button[name=edit]");
      await page.waitForSelector(".editor-area");
      assert.equal(await page.inputValue(".editor-area"), "şehir\nköy\n");
      await page.fill(".editor-area", "şehir\nkasaba\n");
      await page.keyboard.press("Control+s");
      await eventually(async () => (await page.textContent(".text-editor .hint")).trim() === "Saved.", "the save");
      assert.deepEqual(readFileSync(join(srv.files, "marked.txt")), Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from("şehir\r\nkasaba\r\n", "utf8")]));
      await page.click(".text-editor button:has-text('Close')");

      for (const [name, encoding] of [["eski.txt", "windows-1252"], ["wide.txt", "UTF-16"]]) {
        const before = readFileSync(join(srv.files, name));
        await page.click(row(name));
        await page.click("[role=toolbar] button[name=edit]");
        await page.waitForSelector(".text-editor .foreign");
        assert.match(await page.textContent(".text-editor .foreign"), new RegExp(`^This file is not UTF-8 text; it is shown here as ${encoding} and cannot be saved`));
        assert.ok(await page.$eval(".editor-area", (a) => a.readOnly), "read-only");
        assert.ok(await page.isDisabled(".text-editor button[name=save]"));
        await page.keyboard.press("Control+s");
        await page.screenshot({ path: join(ARTEFACTS, `editor-foreign-${name}.png`) });
        assert.deepEqual(readFileSync(join(srv.files, name)), before, `${name} untouched`);
        await page.click(".text-editor button:has-text('Close')");
      }
    }));

  test("save, a change behind the page, a copy, a new file and leaving unsaved", (t) =>
    onFreshServer(t, { name: "browser_editor", files: { "notes.txt": "one\n" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local");
      await page.click(row("notes.txt"));
      await page.click("[role=toolbar] button[name=edit]");
      await page.waitForSelector(".editor-area");
      assert.equal(await page.inputValue(".editor-area"), "one\n");

      // Saved with Ctrl+S, exactly as typed.
      await page.fill(".editor-area", "one\ntwo – ünïcode\n\tthree");
      assert.equal((await page.textContent(".text-editor .hint")).trim(), "Unsaved changes. Save with Ctrl+S.");
      await page.keyboard.press("Control+s");
      await eventually(async () => (await page.textContent(".text-editor .hint")).trim() === "Saved.", "the save");
      assert.equal(onDisk(srv, "notes.txt"), "one\ntwo – ünïcode\n\tthree");

      // Someone changes the file through WebDAV; the next save is refused
      // and the WebDAV bytes stay.
      const put = await fetch(`${srv.origin}/dav/local/notes.txt`, {
        method: "PUT",
        headers: { Authorization: "Basic " + Buffer.from(`admin:${srv.password}`).toString("base64") },
        body: "from webdav\n",
      });
      assert.ok(put.status === 201 || put.status === 204, `PUT answered ${put.status}`);
      await page.fill(".editor-area", "my newer words\n");
      await page.click(".text-editor button[name=save]");
      await page.waitForSelector(".text-editor .conflict");
      assert.match((await page.textContent(".text-editor .conflict p")).trim(), /^This file was changed after you opened it\./);
      assert.equal(onDisk(srv, "notes.txt"), "from webdav\n");
      await page.screenshot({ path: join(ARTEFACTS, "editor-conflict.png") });

      // Saved as a copy beside it; the newer file is untouched.
      await page.click(".text-editor button[name=save_copy]");
      await page.waitForSelector(".editor-area", { state: "detached" });
      await eventually(async () => (await page.$(row("notes (1).txt"))) !== null, "the copy in the listing");
      assert.equal(onDisk(srv, "notes (1).txt"), "my newer words\n");
      assert.equal(onDisk(srv, "notes.txt"), "from webdav\n");

      // Reload after a conflict shows the newer text.
      await page.click(row("notes.txt"));
      await page.click("[role=toolbar] button[name=edit]");
      await page.waitForSelector(".editor-area");
      assert.equal(await page.inputValue(".editor-area"), "from webdav\n");

      // Closing with unsaved words asks; dismissing keeps the editor,
      // accepting closes it and the file stays as it was.
      await page.fill(".editor-area", "not kept");
      page.once("dialog", (d) => d.dismiss());
      await page.keyboard.press("Escape");
      await page.waitForTimeout(200);
      assert.equal(await page.inputValue(".editor-area"), "not kept");
      page.once("dialog", (d) => d.accept());
      await page.click(".text-editor button:has-text('Close')");
      await page.waitForSelector(".editor-area", { state: "detached" });
      assert.equal(onDisk(srv, "notes.txt"), "from webdav\n");

      // A new folder on a taken name is refused in the dialog, not closed unsaid.
      await page.click("[role=toolbar] button:has-text('New folder')");
      await page.fill("[role=dialog] input", "Notes.txt");
      await page.click("[role=dialog] button[type=submit]");
      assert.equal((await page.textContent("[role=dialog] .error")).trim(), "“Notes.txt” is already in this folder. Choose another name.");
      await page.keyboard.press("Escape");
      await page.waitForSelector("[role=dialog]", { state: "detached" });

      // A new text file: a taken name is refused, a free one opens the editor.
      await page.click("[role=toolbar] button:has-text('New text file')");
      await page.fill("[role=dialog] input", "NOTES.txt");
      await page.click("[role=dialog] button[type=submit]");
      assert.equal((await page.textContent("[role=dialog] .error")).trim(), "“NOTES.txt” is already in this folder. Choose another name.");
      await page.fill("[role=dialog] input", "todo.md");
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(".editor-area");
      assert.equal(onDisk(srv, "todo.md"), "");
      // The editor takes the focus itself once the file is read: typing
      // before that would go to the file manager's shortcuts.
      await page.waitForFunction(() => document.activeElement?.classList.contains("editor-area"));
      await page.keyboard.type("- milk\n- bread\n");
      await page.keyboard.press("Control+s");
      await eventually(async () => (await page.textContent(".text-editor .hint")).trim() === "Saved.", "the new file's save");
      assert.equal(onDisk(srv, "todo.md"), "- milk\n- bread\n");
      await page.screenshot({ path: join(ARTEFACTS, "editor.png") });
      assert.deepEqual(seen.console.filter((l) => !/status of 409 .*\/api\/files\/save-text/.test(l)), []);
    }));
});

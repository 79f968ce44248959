// The text editor of the file manager in Chromium: a file edited and saved
// with Ctrl+S lands byte for byte; a change made behind the page through
// WebDAV is never overwritten: the save is refused, the conflict offered,
// and the words saved as a copy beside it; a new text file made, a taken
// name refused, and closing with unsaved words asks first; a file saved in
// its own encoding (a UTF-8 mark, UTF-16, a code page), and one whose bytes
// are no text in it shown but never saved over.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, call, eventually, session, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const onDisk = (srv, name) => readFileSync(join(srv.files, name), "utf8");
// Text as UTF-16 with the high byte first.
const utf16be = (text) => Buffer.from(text, "utf16le").swap16();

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

  test("a file keeps its encoding: a UTF-8 mark, UTF-16 both ways and a code page, byte for byte outside the change", (t) =>
    onFreshServer(t, {
      name: "browser_editor_encodings",
      files: {
        "marked.txt": Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from("şehir\r\nköy\r\n", "utf8")]),
        // "Þiþli" and "köy" in the Western code page.
        "eski.txt": Buffer.from([0xde, 0x69, 0xfe, 0x6c, 0x69, 0x0d, 0x0a, 0x6b, 0xf6, 0x79, 0x0d, 0x0a]),
        "wide.txt": Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from("wide text\r\nsecond\r\n", "utf16le")]),
        "big.txt": utf16be("\uFEFFbig\n"),
        // A UTF-16 file cut in the middle of a character.
        "cut.txt": Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from("cut", "utf16le"), Buffer.from([0x41])]),
        // "Şişli" in the Turkish code page.
        "sisli.txt": Buffer.from([0xde, 0x69, 0xfe, 0x6c, 0x69, 0x0d, 0x0a]),
      },
    }, async (page, srv, ctx, seen) => {
      const bytes = (name) => readFileSync(join(srv.files, name));
      const edit = async (name, from, to, encoding) => {
        await page.click(row(name));
        await page.click("[role=toolbar] button[name=edit]");
        await page.waitForSelector(".editor-area");
        if (encoding) assert.equal((await page.textContent(".text-editor .kept-encoding")).trim(), `This file is written in ${encoding}; a save keeps it in ${encoding}.`);
        const words = await page.inputValue(".editor-area");
        assert.ok(words.includes(from), `${name}: ${JSON.stringify(words)}`);
        await page.fill(".editor-area", words.replace(from, to));
        await page.keyboard.press("Control+s");
      };
      const saved = () => eventually(async () => (await page.textContent(".text-editor .hint")).trim() === "Saved.", "the save");
      const close = () => page.click(".text-editor button:has-text('Close')");
      await openDrive(page, srv, "/drive/local");

      await edit("marked.txt", "köy", "kasaba", "");
      await saved();
      assert.deepEqual(bytes("marked.txt"), Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from("şehir\r\nkasaba\r\n", "utf8")]));
      await close();

      await edit("wide.txt", "second", "2nd ✓", "UTF-16");
      await saved();
      assert.deepEqual(bytes("wide.txt"), Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from("wide text\r\n2nd ✓\r\n", "utf16le")]));
      await page.screenshot({ path: join(ARTEFACTS, "editor-utf16.png") });
      await close();

      await edit("big.txt", "big", "bigger", "UTF-16");
      await saved();
      assert.deepEqual(bytes("big.txt"), utf16be("\uFEFFbigger\n"));
      await close();

      // A letter the code page has no byte for is refused in a sentence,
      // nothing written; one it has is written as its byte.
      const before = bytes("eski.txt");
      await edit("eski.txt", "köy", "köğ", "windows-1252");
      await page.waitForSelector(".text-editor .error");
      assert.equal((await page.textContent(".text-editor .error")).trim(), "“ğ” cannot be written in windows-1252, the encoding of this file. Take it out to save.");
      assert.deepEqual(bytes("eski.txt"), before);
      await page.screenshot({ path: join(ARTEFACTS, "editor-codepage-refused.png") });
      await page.fill(".editor-area", (await page.inputValue(".editor-area")).replace("köğ", "köyü"));
      await page.keyboard.press("Control+s");
      await saved();
      assert.deepEqual(bytes("eski.txt"), Buffer.from([0xde, 0x69, 0xfe, 0x6c, 0x69, 0x0d, 0x0a, 0x6b, 0xf6, 0x79, 0xfc, 0x0d, 0x0a]));
      await close();

      // Bytes that are no text in the encoding would not come back: shown,
      // never saved.
      const cut = bytes("cut.txt");
      await page.click(row("cut.txt"));
      await page.click("[role=toolbar] button[name=edit]");
      await page.waitForSelector(".text-editor .foreign");
      assert.match(await page.textContent(".text-editor .foreign"), /^Some bytes of this file are not text in UTF-16, the encoding it is shown in/);
      assert.ok(await page.$eval(".editor-area", (a) => a.readOnly), "read-only");
      assert.ok(await page.isDisabled(".text-editor button[name=save]"));
      await page.keyboard.press("Control+s");
      await page.screenshot({ path: join(ARTEFACTS, "editor-foreign-cut.png") });
      assert.deepEqual(bytes("cut.txt"), cut, "cut.txt untouched");
      await close();

      // In Turkish the legacy code page is the Turkish one.
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector(row("sisli.txt"));
      await page.click(row("sisli.txt"));
      await page.click("[role=toolbar] button[name=edit]");
      await page.waitForSelector(".editor-area");
      assert.equal((await page.textContent(".text-editor .kept-encoding")).trim(), "Bu dosya windows-1254 ile yazılmış; kaydetmek onu windows-1254 olarak bırakır.");
      assert.equal(await page.inputValue(".editor-area"), "Şişli\n");
      await page.fill(".editor-area", "Şişli\nİzmir\n");
      await page.keyboard.press("Control+s");
      await eventually(async () => (await page.textContent(".text-editor .hint")).trim() === "Kaydedildi.", "the save in Turkish");
      assert.deepEqual(bytes("sisli.txt"), Buffer.from([0xde, 0x69, 0xfe, 0x6c, 0x69, 0x0d, 0x0a, 0xdd, 0x7a, 0x6d, 0x69, 0x72, 0x0d, 0x0a]));
      await page.screenshot({ path: join(ARTEFACTS, "editor-codepage-tr.png") });
      assert.deepEqual(seen.console, []);

      // Bytes that are not Base64, or given beside words, are refused.
      const token = await session(srv);
      for (const [body, error] of [
        [{ path: "local://sisli.txt", content_base64: "not base64!" }, "content_base64 is not base64"],
        [{ path: "local://sisli.txt", content_base64: "QQ==", content: "A" }, "content and content_base64 are exclusive"],
      ]) {
        const r = await call(srv, token, "POST", "/api/files/save-text", body);
        assert.deepEqual([r.status, r.body.error], [400, error]);
      }
      assert.equal(bytes("sisli.txt").length, 14, "nothing written");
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

import assert from "node:assert/strict";
import { test } from "node:test";
import * as keys from "../src/files/keys.js";
import { freeName, parentOf, row, splitWire, wirePath } from "../src/files/manager.js";
import { problemText } from "../src/files/problem.js";
import { bytes, kindOf, percent } from "../src/format.js";

const sel = (s) => [...s.selected].sort((a, b) => a - b);

test("keys move the focus and the selection through a grid of rows", () => {
  // 10 rows in a grid of 4 columns.
  const at = (focus, anchor = focus, selected = [focus]) => ({ focus, anchor, selected: new Set(selected) });
  const cases = [
    [at(0), "ArrowRight", {}, 1, [1]],
    [at(0), "ArrowLeft", {}, 0, [0]],
    [at(1), "ArrowDown", {}, 5, [5]],
    [at(8), "ArrowDown", {}, 9, [9]],
    [at(5), "ArrowUp", {}, 1, [1]],
    [at(2), "ArrowUp", {}, 0, [0]],
    [at(3), "End", {}, 9, [9]],
    [at(7), "Home", {}, 0, [0]],
    [at(2), "ArrowRight", { shift: true }, 3, [2, 3]],
    [at(3, 2, [2, 3]), "ArrowDown", { shift: true }, 7, [2, 3, 4, 5, 6, 7]],
    [at(7, 2, [2, 3, 4, 5, 6, 7]), "Home", { shift: true }, 0, [0, 1, 2]],
    [at(2), "ArrowRight", { ctrl: true }, 3, [2]],
  ];
  for (const [state, key, mods, focus, selected] of cases) {
    const next = keys.moved(state, key, { count: 10, columns: 4, ...mods });
    assert.equal(next.focus, focus, `${key} ${JSON.stringify(mods)} from ${state.focus}`);
    assert.deepEqual(sel(next), selected, `${key} ${JSON.stringify(mods)} from ${state.focus}`);
  }
  // In a list, left and right do not move; other keys leave the state alone.
  const s = at(4);
  assert.equal(keys.moved(s, "ArrowRight", { count: 10 }), s);
  assert.equal(keys.moved(s, "a", { count: 10, columns: 4 }), s);
  const empty = keys.initial();
  assert.equal(keys.moved(empty, "ArrowDown", { count: 0 }), empty);
  assert.equal(keys.moved(at(9), "ArrowDown", { count: 3 }).focus, 2, "a focus beyond a shorter listing comes back in");
});

test("clicks, Space, every row and none", () => {
  let s = keys.clicked(keys.initial(), 2);
  assert.deepEqual(sel(s), [2]);
  s = keys.clicked(s, 5, { ctrl: true });
  assert.deepEqual(sel(s), [2, 5]);
  s = keys.clicked(s, 2, { ctrl: true });
  assert.deepEqual(sel(s), [5]);
  // The last row clicked is where Shift extends from.
  s = keys.clicked(s, 7, { shift: true });
  assert.deepEqual(sel(s), [2, 3, 4, 5, 6, 7]);
  s = keys.toggled({ ...s, focus: 6 });
  assert.deepEqual(sel(s), [2, 3, 4, 5, 7]);
  assert.deepEqual(sel(keys.all(s, 4)), [0, 1, 2, 3]);
  assert.deepEqual(sel(keys.clicked(keys.clicked(keys.initial(), 1), 3, { shift: true })), [1, 2, 3]);
  assert.deepEqual(sel(keys.none(s)), []);
});

test("text fields keep their own keys", () => {
  const el = (tagName, type = "", extra = {}) => ({ tagName, type, isContentEditable: false, ...extra });
  const cases = [
    [el("INPUT", "text"), true],
    [el("INPUT", "search"), true],
    [el("INPUT", ""), true],
    [el("INPUT", "checkbox"), false],
    [el("INPUT", "file"), false],
    [el("TEXTAREA"), true],
    [el("DIV", "", { isContentEditable: true }), true],
    [el("BUTTON"), false],
    [el("DIV"), false],
    [null, false],
  ];
  for (const [e, want] of cases) assert.equal(keys.inTextField(e), want, JSON.stringify(e));
});

test("paths on the wire and the rows made of them", () => {
  assert.equal(wirePath("Files", "/Photos/2024/"), "Files://Photos/2024");
  assert.equal(wirePath("Files", ""), "Files://");
  assert.deepEqual(splitWire("Files://Photos/a.jpg"), { storage: "Files", path: "Photos/a.jpg" });
  assert.deepEqual(splitWire("My Files:///"), { storage: "My Files", path: "" });
  assert.deepEqual(splitWire("plain/path/"), { storage: "", path: "plain/path" });
  assert.equal(parentOf("a/b/c"), "a/b");
  assert.equal(parentOf("a"), "");
  const r = row({ basename: "a.jpg", path: "Files://P/a.jpg", type: "file", size: 5, mime_type: "image/jpeg", last_modified: 9, id: 3, thumb_url: "/api/files/thumb/3?s=x" });
  assert.deepEqual(r, { id: 3, name: "a.jpg", path: "P/a.jpg", wire: "Files://P/a.jpg", dir: false, size: 5, mime: "image/jpeg", modified: 9, thumb: "/api/files/thumb/3?s=x", perm: "", note: "", encrypted: "", e2e: false, vault: false, lock: null, appState: [] });
  assert.equal(row({ basename: "a", path: "Files://a", type: "file", thumb_note: "too large" }).note, "too large");
  // The caller's level comes through when the listing names one, and
  // anything that is not a string is no level at all.
  assert.equal(row({ basename: "a", path: "Files://a", type: "file", perm: "viewer" }).perm, "viewer");
  assert.equal(row({ basename: "a", path: "Files://a", type: "file", perm: 3 }).perm, "");
  assert.equal(row({ basename: "P", path: "Files://P", type: "dir", size: 99 }).size, null);
  // End-to-end encryption: the file's kind, and the folder marks.
  assert.equal(row({ basename: "x.tve", path: "Files://x.tve", type: "file", encrypted: "file" }).encrypted, "file");
  assert.equal(row({ basename: "x", path: "Files://x", type: "file", encrypted: true }).encrypted, "");
  const vault = row({ basename: "v1", path: "Files://v1", type: "dir", e2e: true, e2e_vault: true });
  assert.deepEqual([vault.e2e, vault.vault], [true, true]);
});

test("a name beside the taken ones", () => {
  const cases = [
    ["a.txt", [], "a.txt"],
    ["a.txt", ["a.txt"], "a (1).txt"],
    ["a.txt", ["A.TXT", "a (1).txt"], "a (2).txt"],
    ["archive.tar.gz", ["archive.tar.gz"], "archive.tar (1).gz"],
    ["README", ["README"], "README (1)"],
    [".env", [".env"], ".env (1)"],
  ];
  for (const [name, taken, want] of cases) assert.equal(freeName(name, new Set(taken)), want, name);
});

test("what a refusal says: the server's sentence, never a code", () => {
  const t = (k, v = {}) => `${k}${Object.keys(v).length ? JSON.stringify(v) : ""}`;
  const cases = [
    [{ status: 0, data: {} }, "files.offline"],
    [{ status: 409, data: { error: "name_taken", code: "NAME_TAKEN", message: "A file named photo1.jpg already exists here." } }, "A file named photo1.jpg already exists here."],
    [{ status: 409, data: { error: "name_taken", code: "NAME_TAKEN", message: "name_taken" } }, 'error.failed{"status":409}'],
    [{ status: 409, data: { error: "name_taken" } }, 'error.failed{"status":409}'],
    [{ status: 400, data: { error: "bad path" } }, "Bad path."],
    [{ status: 403, data: { error: "read_only", message: "READ_ONLY" } }, "error.forbidden"],
    [{ status: 404, data: {} }, "error.not_found"],
    [{ status: 401, data: {} }, "error.signed_out"],
  ];
  for (const [answer, want] of cases) assert.equal(problemText(t, answer), want, JSON.stringify(answer));
});

test("sizes, shares and kinds as a person reads them", () => {
  assert.deepEqual([0, 1023, 1024, 1536, 10 * 1048576, 3 * 1073741824].map((n) => bytes(n, "en")), ["0 B", "1023 B", "1.0 KB", "1.5 KB", "10.0 MB", "3.0 GB"]);
  assert.equal(bytes(1536, "tr"), "1,5 KB");
  assert.deepEqual([[0, 0], [5, 0], [1, 3], [3, 3], [4, 3]].map(([a, b]) => percent(a, b)), [0, 0, 33, 100, 100]);
  assert.deepEqual(["a.JPG", "b.mp4", "c.pdf", "d.tar.gz", "e.md", "f.bin"].map((n) => kindOf(n)), ["image", "video", "pdf", "archive", "text", "file"]);
  assert.equal(kindOf("x", true), "folder");
  assert.equal(kindOf("x", false, "image/png"), "image");
});

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  actionsFor,
  applies,
  dialectOf,
  eventBody,
  jobSentence,
  labelIn,
  lockSentence,
  namesOtherFile,
  runBody,
  saveParts,
  saveQuery,
  savedSentence,
  stateChips,
  uiReadURL,
  uiSaveURL,
  viewersFor,
} from "../src/files/apps.js";
import { row } from "../src/files/manager.js";

const file = (name, mime = "") => ({ name, dir: false, mime, wire: `Files://docs/${name}` });
const dir = (name) => ({ name, dir: true, mime: "", wire: `Files://${name}` });

test("applies rules take the selections they name and no other", () => {
  const cases = [
    ["one text file", { kind: "file", ext: ["txt"] }, [file("a.txt")], true],
    ["an extension in capitals", { kind: "file", ext: ["txt"] }, [file("A.TXT")], true],
    ["another extension", { kind: "file", ext: ["txt"] }, [file("a.pdf")], false],
    ["two files without multi", { kind: "file" }, [file("a.txt"), file("b.txt")], false],
    ["two files with multi", { kind: "file", multi: true }, [file("a.txt"), file("b.txt")], true],
    ["more than max", { kind: "file", multi: true, max: 1 }, [file("a.txt"), file("b.txt")], false],
    ["a folder for a file rule", { kind: "file" }, [dir("docs")], false],
    ["a folder for a folder rule", { kind: "dir" }, [dir("docs")], true],
    ["any kind", { kind: "any", multi: true }, [dir("docs"), file("a.txt")], true],
    ["a media family", { kind: "file", mime: ["image/*"] }, [file("p.png", "image/png")], true],
    ["outside the family", { kind: "file", mime: ["image/*"] }, [file("p.txt", "text/plain")], false],
    ["a state rule is the server's", { kind: "file", state: ["seen@me"] }, [file("a.txt")], false],
    ["nothing selected", { kind: "file" }, [], false],
  ];
  for (const [name, rule, items, want] of cases) assert.equal(applies(rule, items), want, name);
});

test("the offered actions are cut to the selection, the storage and what the person may change", () => {
  const list = [
    { id: "convert", label: { en: "Convert", tr: "Dönüştür" }, applies: { kind: "file", ext: ["txt"] }, read_only_ok: false },
    { id: "count", label: { en: "Count" }, applies: { kind: "any" }, read_only_ok: true },
    { id: "form", label: { en: "Form" }, view: "v", applies: { kind: "any" }, read_only_ok: true },
  ];
  assert.deepEqual(actionsFor(list, [file("a.txt")], { lang: "tr" }).map((a) => a.text), ["Dönüştür", "Count", "Form"]);
  assert.deepEqual(actionsFor(list, [file("a.txt")], { readOnly: true }).map((a) => a.id), ["count", "form"]);
  // Someone who may only view is offered what writes nothing.
  const viewed = { ...file("a.txt"), perm: "viewer" };
  const writing = [...list, { id: "beside", output_mode: "sibling", applies: { kind: "any" }, read_only_ok: true }, { id: "inplace", output_mode: "none", applies: { kind: "any", writable: true } }];
  assert.deepEqual(actionsFor(writing, [viewed]).map((a) => a.id), ["convert", "count", "form"]);
  assert.equal(labelIn({ de: "Umwandeln" }, "tr"), "Umwandeln");
});

test("a run names its items and the folder chosen; an action with a view sends no parameters", () => {
  assert.deepEqual(runBody([file("a.txt")]), { items: [{ path: "Files://docs/a.txt" }], params: {} });
  assert.deepEqual(runBody([file("a.txt")], "Team://out").output, { mode: "folder", dir: "Team://out" });
  assert.deepEqual(runBody([file("a.txt")], null, { view: true }), { items: [{ path: "Files://docs/a.txt" }] });
  assert.deepEqual(eventBody([file("a.txt")], { state: { s: 1 } }, { event: "action", action_id: "go", values: { suffix: "x" } }), {
    paths: ["Files://docs/a.txt"],
    event: "action",
    action_id: "go",
    state: { s: 1 },
    data: { values: { suffix: "x" } },
  });
  assert.equal(eventBody([file("a.txt")], null, { event: "open" }).data, undefined);
});

test("a finished job is told as a sentence, never as a code", () => {
  const t = (k, v = {}) => `${k}${JSON.stringify(v)}`;
  assert.equal(jobSentence(t, { status: "ok", outputs: [{ path: "Files://docs/a-convert.txt" }] }), 'apps.done{"names":"a-convert.txt","count":1}');
  assert.equal(jobSentence(t, { status: "failed", error_code: "app", error: "the text has no letters" }), 'apps.failed{"text":"the text has no letters"}');
  assert.equal(jobSentence(t, { status: "failed", error_code: "timeout", error_text: "The app took too long and was stopped." }), "The app took too long and was stopped.");
  assert.equal(jobSentence(t, { status: "failed", error_code: "crashed" }), 'apps.failed{"text":"apps.failed_unknown{}"}');
});

// A translator that shows the key and its variables.
const said = (key, vars = {}) => `${key}(${Object.entries(vars).map(([k, v]) => `${k}=${v}`).join(",")})`;

test("a lock is worded with the app's label, its reason and its end day in the page language", () => {
  const cases = [
    ["label, reason, end", { plugin: "sign", plugin_label: { en: "Sign", tr: "İmza" }, reason: "waiting", reason_text: { en: "waiting for signatures", tr: "imza bekleniyor" }, until: "2099-05-03T12:00:00Z" }, "tr",
      "apps.lock_reason_until(app=İmza,reason=imza bekleniyor,until=3 Mayıs)"],
    ["a plain reason, no end", { plugin: "sign", plugin_label: { en: "Sign" }, reason: "busy" }, "en", "apps.lock_reason(app=Sign,reason=busy,until=)"],
    ["no label: the app's name", { plugin: "sign", until: "2099-05-03T12:00:00Z" }, "en", "apps.lock_until(app=sign,reason=,until=May 3)"],
    ["nothing but the app", { plugin: "sign" }, "en", "apps.lock(app=sign,reason=,until=)"],
    ["an end that does not read", { plugin: "sign", until: "soon" }, "en", "apps.lock(app=sign,reason=,until=)"],
  ];
  for (const [name, lock, lang, want] of cases) assert.equal(lockSentence(said, lock, lang), want, name);
  assert.equal(lockSentence(said, null, "en"), "");
});

test("state keys become chips with the app's label; the caller's own are marked", () => {
  const chips = stateChips(said, ["ocr:done", "ocr:seen@me", "tag:x", "bare"], { ocr: { en: "OCR", tr: "Metin" } }, "tr");
  assert.deepEqual(chips.map((c) => c.text), ["apps.state(app=Metin,state=done)", "apps.state_mine(app=Metin,state=seen)", "apps.state(app=tag,state=x)", "apps.state(app=bare,state=)"]);
  assert.deepEqual(chips.map((c) => c.key), ["ocr:done", "ocr:seen@me", "tag:x", "bare"]);
});

test("a listing row carries its lock only when it is locked, and its state keys", () => {
  const locked = row({ path: "team://a.txt", type: "file", locked: true, lock: { plugin: "sign" }, app_state: ["sign:done", 3] });
  assert.deepEqual(locked.lock, { plugin: "sign" });
  assert.deepEqual(locked.appState, ["sign:done"]);
  const plain = row({ path: "team://b.txt", type: "file", lock: { plugin: "sign" } });
  assert.equal(plain.lock, null);
  assert.deepEqual(plain.appState, []);
});

test("a file is offered the app viewers that take it, less those switched off for its kind, in the rules' order", () => {
  const ui = (app) => ({ url: `/_appui/${app}/0123456789abcdef/index.html`, grants: ["files:read", "ui"] });
  const answer = {
    views: [
      { plugin: "grid", id: "grid", placement: "viewer", label: { en: "Grid", tr: "Tablo" }, applies: { kind: "file", ext: ["csv", "txt"] }, ui: ui("grid") },
      { plugin: "pane", id: "side", placement: "inspector", label: { en: "Side" }, applies: { kind: "file" }, ui: ui("pane") },
      { plugin: "plain", id: "show", placement: "viewer", label: { en: "Show" }, applies: { kind: "file" } },
      { plugin: "text", id: "read", placement: "viewer", label: { en: "Reader" }, applies: { kind: "file", mime: ["text/*"] }, ui: ui("text") },
    ],
  };
  const keys = (list) => list.map((v) => v.key);
  const csv = file("t.csv", "text/csv");
  assert.deepEqual(keys(viewersFor(answer, csv)), ["app:grid/grid", "app:text/read"], "viewers with a page that take the file");
  assert.deepEqual(viewersFor(answer, csv, "tr").map((v) => v.text), ["Tablo", "Reader"]);
  assert.deepEqual(keys(viewersFor(answer, file("p.png", "image/png"))), [], "a kind no viewer takes");
  assert.deepEqual(keys(viewersFor(answer, dir("docs"))), [], "a folder");
  assert.deepEqual(keys(viewersFor(answer, { ...csv, encrypted: "folder" })), ["app:grid/grid", "app:text/read"], "a file of an encrypted folder");
  for (const kind of ["file", "vault"]) assert.deepEqual(keys(viewersFor(answer, { ...csv, encrypted: kind })), [], `an encrypted ${kind}`);
  const ruled = { ...answer, open_rules: { csv: { order: ["app:text/read", "builtin"], off: [] } } };
  assert.deepEqual(keys(viewersFor(ruled, csv)), ["app:text/read", "app:grid/grid"], "the rules' order");
  const off = { ...answer, open_rules: { csv: { order: [], off: ["app:grid/grid"] } } };
  assert.deepEqual(keys(viewersFor(off, csv)), ["app:text/read"], "switched off for .csv");
  assert.deepEqual(keys(viewersFor(off, file("a.txt", "text/plain"))), ["app:grid/grid", "app:text/read"], "still on for .txt");
  assert.deepEqual(viewersFor({}, csv), []);
});

test("an interface read names its app, view and file escaped; its dialect header is read as an object or not at all", () => {
  assert.equal(uiReadURL("grid", "v 1", "Files://docs/a b#?.csv"), "/api/files/plugins/ui/grid/v%201/read?path=Files%3A%2F%2Fdocs%2Fa%20b%23%3F.csv");
  assert.deepEqual(dialectOf('{"delimiter":";","bom":false,"crlf":true,"encoding":"windows-1252"}'), { delimiter: ";", bom: false, crlf: true, encoding: "windows-1252" });
  for (const bad of ["", null, "[1]", "not json", "3"]) assert.equal(dialectOf(bad), null, String(bad));
});

test("a viewer's save names the opened file, expects the version it knows unless the page names one, and declares the page's dialect", () => {
  const wire = "Files://docs/t.csv";
  const cases = [
    ["nothing asked: the version the viewer knows", {}, { version: "12:1700" }, [["path", wire], ["expect", "12:1700"]]],
    ["no version known", {}, {}, [["path", wire]]],
    ["the page's own version", { expect: "9:5" }, { version: "12:1700" }, [["path", wire], ["expect", "9:5"]]],
    ["the page expects nothing", { expect: null }, { version: "12:1700" }, [["path", wire]]],
    ["a conflict copy, beside", { conflict: "copy", beside: "xlsx" }, {}, [["path", wire], ["conflict", "copy"], ["beside", "xlsx"]]],
    [
      "the dialect as a read announces it",
      { dialect: { delimiter: ",", encoding: "utf-8", bom: false, crlf: false } },
      {},
      [["path", wire], ["csv_delimiter", ","], ["csv_encoding", "utf-8"], ["csv_bom", "false"], ["csv_eol", "lf"]],
    ],
    ["part of a dialect, wrong types left out", { dialect: { crlf: true, bom: "yes", delimiter: 1 } }, {}, [["path", wire], ["csv_eol", "crlf"]]],
    ["an encrypted folder's file", {}, { e2e: true }, [["path", wire], ["e2e", "1"]]],
  ];
  for (const [what, ask, known, want] of cases) assert.deepEqual(saveQuery(wire, ask, known), want, what);
  assert.equal(
    uiSaveURL("grid", "v 1", [["path", "Files://docs/a b+c.csv"], ["expect", "3:4"], ["csv_delimiter", "\t"]]),
    "/api/files/plugins/ui/grid/v%201/save?path=Files%3A%2F%2Fdocs%2Fa%20b%2Bc.csv&expect=3%3A4&csv_delimiter=%09",
  );
});

test("a large save goes in parts, every byte in one of them", () => {
  assert.deepEqual(saveParts(0, 4), [{ start: 0, end: 0 }]);
  assert.deepEqual(saveParts(4, 4), [{ start: 0, end: 4 }], "exactly one part");
  assert.deepEqual(saveParts(9, 4), [{ start: 0, end: 4 }, { start: 4, end: 8 }, { start: 8, end: 9 }]);
  assert.deepEqual(saveParts(8 * 1024 * 1024 + 1).map((p) => p.end - p.start), [8 * 1024 * 1024, 1], "8 MiB parts by default");
});

test("a page may name only the file it was opened with; saves are told in sentences", () => {
  const wire = "Files://docs/t.csv";
  assert.equal(namesOtherFile({ type: "save" }, wire), false);
  assert.equal(namesOtherFile({ type: "read", path: wire }, wire), false);
  for (const ask of [{ path: "Files://docs/other.csv" }, { path: "" }, { dir: "Files://docs" }, { name: "new.csv" }]) {
    assert.equal(namesOtherFile(ask, wire), true, JSON.stringify(ask));
  }
  const t = (key, vars) => `${key} ${JSON.stringify(vars)}`;
  assert.equal(savedSentence(t, "Grid", "t.csv", { saved: true, name: "t.csv" }), 'apps.viewer_saved {"app":"Grid","name":"t.csv"}');
  assert.equal(
    savedSentence(t, "Grid", "t.csv", { name: "t.tavmo-conflict-20261231T020000.csv", conflict: "t.tavmo-conflict-20261231T020000.csv" }),
    'apps.viewer_saved_conflict {"app":"Grid","name":"t.csv","copy":"t.tavmo-conflict-20261231T020000.csv"}',
  );
  assert.equal(savedSentence(t, "Grid", "t.doc", { name: "t.docx", beside: true }), 'apps.viewer_saved_beside {"app":"Grid","name":"t.doc","copy":"t.docx"}');
});

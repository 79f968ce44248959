import assert from "node:assert/strict";
import { test } from "node:test";
import { actionsFor, applies, jobSentence, labelIn, runBody } from "../src/files/apps.js";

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

test("the offered actions are cut to the selection, the storage and actions without a form of their own", () => {
  const list = [
    { id: "convert", label: { en: "Convert", tr: "Dönüştür" }, applies: { kind: "file", ext: ["txt"] }, read_only_ok: false },
    { id: "count", label: { en: "Count" }, applies: { kind: "any" }, read_only_ok: true },
    { id: "form", label: { en: "Form" }, view: "v", applies: { kind: "any" }, read_only_ok: true },
  ];
  assert.deepEqual(actionsFor(list, [file("a.txt")], { lang: "tr" }).map((a) => a.text), ["Dönüştür", "Count"]);
  assert.deepEqual(actionsFor(list, [file("a.txt")], { readOnly: true }).map((a) => a.id), ["count"]);
  assert.equal(labelIn({ de: "Umwandeln" }, "tr"), "Umwandeln");
});

test("a run names its items and the folder chosen", () => {
  assert.deepEqual(runBody([file("a.txt")]), { items: [{ path: "Files://docs/a.txt" }], params: {} });
  assert.deepEqual(runBody([file("a.txt")], "Team://out").output, { mode: "folder", dir: "Team://out" });
});

test("a finished job is told as a sentence, never as a code", () => {
  const t = (k, v = {}) => `${k}${JSON.stringify(v)}`;
  assert.equal(jobSentence(t, { status: "ok", outputs: [{ path: "Files://docs/a-convert.txt" }] }), 'apps.done{"names":"a-convert.txt","count":1}');
  assert.equal(jobSentence(t, { status: "failed", error_code: "app", error: "the text has no letters" }), 'apps.failed{"text":"the text has no letters"}');
  assert.equal(jobSentence(t, { status: "failed", error_code: "timeout", error_text: "The app took too long and was stopped." }), "The app took too long and was stopped.");
  assert.equal(jobSentence(t, { status: "failed", error_code: "crashed" }), 'apps.failed{"text":"apps.failed_unknown{}"}');
});

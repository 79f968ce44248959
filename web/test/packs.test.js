import assert from "node:assert/strict";
import { test } from "node:test";
import { languageLabel, mergePack, translator } from "../src/i18n.js";

test("a pack's texts go over English; blank and non-text ones leave English standing", () => {
  const english = { "a.one": "One", "a.two": "Two {n}", "a.three": "Three" };
  const merged = mergePack(english, { "a.one": "Eins", "a.two": "  ", "a.three": 3, "a.four": "Vier" });
  assert.deepEqual(merged, { "a.one": "Eins", "a.two": "Two {n}", "a.three": "Three", "a.four": "Vier" });
  assert.deepEqual(english["a.one"], "One");
  assert.equal(translator(merged)("a.two", { n: 2 }), "Two 2");
  assert.deepEqual(mergePack(english, undefined), english);
});

test("a built-in language is named in the page's language", () => {
  assert.equal(languageLabel("en", "tr"), "Turkish");
  assert.equal(languageLabel("tr", "en"), "İngilizce");
});

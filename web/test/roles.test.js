import assert from "node:assert/strict";
import { test } from "node:test";
import { holdersText } from "../src/admin/roles/roles.js";
import { translator } from "../src/i18n.js";
import en from "../public/i18n/en.json" with { type: "json" };
import tr from "../public/i18n/tr.json" with { type: "json" };

test("a role's holders are counted in words, one and many apart", () => {
  const cases = [
    [en, 1, 0, "1 person, 0 groups"],
    [en, 2, 1, "2 people, 1 group"],
    [en, 0, 3, "0 people, 3 groups"],
    [tr, 1, 1, "1 kişi, 1 grup"],
    [tr, 4, 2, "4 kişi, 2 grup"],
  ];
  for (const [words, people, groups, want] of cases)
    assert.equal(holdersText(translator(words), people, groups), want, `${people}/${groups}`);
});

test("a text's form for one is told for a count or n of 1, and a language without it keeps its one form", () => {
  const t = translator({ "x": "{count} files", "x_one": "1 file", "y": "every {n} hours", "y_one": "every hour", "z": "{n} dosya" });
  const cases = [
    ["x", { count: 1 }, "1 file"],
    ["x", { count: 2 }, "2 files"],
    ["x", { count: 0 }, "0 files"],
    ["y", { n: "1" }, "every hour"],
    ["y", { n: "3" }, "every 3 hours"],
    ["z", { n: 1 }, "1 dosya"],
    ["x", {}, "{count} files"],
  ];
  for (const [key, vars, want] of cases) assert.equal(t(key, vars), want, `${key} ${JSON.stringify(vars)}`);
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { problem } from "../src/admin/problems.js";
import { translator } from "../src/i18n.js";
import { BUILTIN_THEMES, declarations, defaultMaps, themeCSS } from "../src/themes.js";
import en from "../public/i18n/en.json" with { type: "json" };
import tr from "../public/i18n/tr.json" with { type: "json" };

test("only tokens with plain values reach the style element", () => {
  const css = declarations({
    "--fe-bg": " #101820 ",
    "--fe-font": "\"Inter\", sans-serif",
    "--fe-text": "red;}body{display:none",
    "--other": "#fff",
    "--fe-ok": "url(https://e.test/x.png)",
    "--fe-primary": 7,
  });
  assert.equal(css, "--fe-bg:#101820;--fe-font:\"Inter\", sans-serif;");
  assert.equal(themeCSS({ "--fe-bg": "#111" }, { "--fe-bg": "#000" }), ":root{--fe-bg:#111;}@media (prefers-color-scheme: dark){:root{--fe-bg:#000;}}");
  assert.equal(themeCSS(null, undefined), "");
});

test("the default theme's maps: a custom theme's, a built-in one's, none for the built-in default", () => {
  const ocean = { id: "custom:ocean", name: "Ocean", light: { "--fe-bg": "#101820" }, dark: { "--fe-bg": "#000" } };
  const cases = [
    [{ themes: [ocean], default_theme_id: "custom:ocean" }, { light: ocean.light, dark: ocean.dark }],
    [{ themes: [ocean], default_theme_id: "default" }, null],
    [{ themes: [], default_theme_id: "custom:gone" }, null],
    [{}, null],
  ];
  for (const [payload, want] of cases) assert.deepEqual(defaultMaps(payload), want, JSON.stringify(payload));
  const night = defaultMaps({ themes: [], default_theme_id: "night" });
  assert.equal(night.light["--fe-bg"], BUILTIN_THEMES.find((th) => th.id === "night").light["--fe-bg"]);
});

test("every built-in theme sets the twelve required colours in both variants", () => {
  assert.deepEqual(BUILTIN_THEMES.map((th) => th.id), ["default", "night", "forest", "amber", "lilac", "contrast", "gray", "terminal"]);
  for (const th of BUILTIN_THEMES)
    for (const v of ["light", "dark"]) {
      assert.equal(Object.keys(th[v]).length, 12, `${th.id} ${v}`);
      for (const [k, value] of Object.entries(th[v])) assert.match(value, /^#[0-9a-f]{6}$/, `${th.id} ${v} ${k}`);
    }
});

test("the server's theme refusals become sentences naming the token, in English and Turkish", () => {
  const cases = [
    ["theme light variant is missing --fe-ok", "The theme's light variant is missing --fe-ok.", "Temanın açık çeşidinde --fe-ok eksik."],
    ['theme dark variant: "--fe-shadow" is not a themeable token', "The theme's dark variant sets --fe-shadow, which is not a colour, length or font a theme may set.", null],
    ["this file says it is theme format 2; this tavmo reads format 1", "This file says it is a theme of format 2; this server reads format 1.", null],
    ["no such theme", "This no longer exists.", null],
  ];
  for (const [error, inEnglish, inTurkish] of cases) {
    assert.deepEqual(problem(translator(en), { status: 400, data: { error } }), { field: "", text: inEnglish });
    if (inTurkish) assert.equal(problem(translator(tr), { status: 400, data: { error } }).text, inTurkish);
  }
});

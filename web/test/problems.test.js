import assert from "node:assert/strict";
import { test } from "node:test";
import { problem, showProblem } from "../src/admin/problems.js";
import { translator } from "../src/i18n.js";
import en from "../public/i18n/en.json" with { type: "json" };
import tr from "../public/i18n/tr.json" with { type: "json" };

test("a refusal becomes one sentence, under its field when it names one", () => {
  const t = translator(en);
  const cases = [
    [{ status: 400, data: { error: "username_invalid", message: "A username needs at least 3 characters.", field: "username" } },
     { field: "username", text: "A username needs at least 3 characters." }],
    [{ status: 409, data: { error: "cannot demote the last admin" } },
     { field: "", text: "This is the only administrator: make another account an administrator first." }],
    [{ status: 403, data: { error: "session_required", message: "Creating an administrator needs …" } },
     { field: "", text: "This needs an administrator signed in to this page; an API key cannot do it." }],
    [{ status: 400, data: { error: "invalid role: root" } }, { field: "role", text: "“root” is not a role." }],
    [{ status: 403, data: { error: "permission_denied", message: "You may not manage users." } },
     { field: "", text: "You may not manage users." }],
    [{ status: 500, data: { error: "database is locked" } }, { field: "", text: "Database is locked." }],
    [{ status: 0, data: {} }, { field: "", text: "The server cannot be reached." }],
    [{ status: 501, data: { error: "not_implemented" } }, { field: "", text: "This is not available on this server yet." }],
    [{ status: 403, data: { error: "forbidden" } }, { field: "", text: "You may not do this." }],
    [{ status: 404, data: {} }, { field: "", text: "This no longer exists." }],
    [{ status: 502, data: { error: "bad_gateway" } }, { field: "", text: "The server could not do this (error 502)." }],
    [{ status: 400, data: { error: 'the plugin providing "plugin:dirplug" is not running - start it on the Plugins page and try again', message: "The plugin providing …" } },
     { field: "", text: "The plug-in that provides plugin:dirplug is not running. Start it on the Plugins page and try again." }],
    [{ status: 400, data: { error: "the plugin could not open this storage: plugin:x: init: plugin: root does not exist (invalid, http 400)" } },
     { field: "", text: "The plug-in could not open this storage: plugin:x: init: plugin: root does not exist (invalid, http 400)" }],
  ];
  for (const [answer, want] of cases) assert.deepEqual(problem(t, answer), want, JSON.stringify(answer));
});

test("a refusal shows under a field of the form, and in the banner when the form has no such field", () => {
  const t = translator(en);
  const named = { status: 400, data: { error: "username_invalid", message: "A username needs at least 3 characters.", field: "username" } };
  const plain = { status: 403, data: { error: "forbidden" } };
  const cases = [
    // answer, the form's fields, what shows under a field, what the banner says
    [named, undefined, { username: "A username needs at least 3 characters." }, ""],
    [named, ["email", "username"], { username: "A username needs at least 3 characters." }, ""],
    [named, ["email"], { old: "kept" }, "A username needs at least 3 characters."],
    [plain, undefined, { old: "kept" }, "You may not do this."],
  ];
  for (const [answer, fields, wantErrors, wantBanner] of cases) {
    const errors = { value: { old: "kept" } };
    const banner = { value: "" };
    const p = showProblem(t, answer, errors, banner, fields);
    assert.deepEqual(p, problem(t, answer));
    assert.deepEqual(errors.value, wantErrors, JSON.stringify([answer, fields]));
    assert.equal(banner.value, wantBanner, JSON.stringify([answer, fields]));
  }
});

test("every text the page shows has both languages, with the same placeholders", () => {
  const holes = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  assert.deepEqual(Object.keys(tr).sort(), Object.keys(en).sort());
  for (const key of Object.keys(en)) assert.deepEqual(holes(tr[key]), holes(en[key]), key);
});

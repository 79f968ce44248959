import assert from "node:assert/strict";
import { test } from "node:test";
import { adviceLines, configFrom, driverLabel, failedChecks, initialValue, intervalText, securityOff, timeText } from "../src/admin/storages/storages.js";
import en from "../public/i18n/en.json" with { type: "json" };
import tr from "../public/i18n/tr.json" with { type: "json" };
import { translator } from "../src/i18n.js";

const t = translator(en);
const fields = [
  { key: "url", type: "string" },
  { key: "password", type: "password", secret: true },
  { key: "port", type: "int" },
  { key: "tls", type: "bool" },
  { key: "root", type: "string", aliases: ["path"] },
];

test("the configuration a form sends keeps a saved secret untouched and drops blanks", () => {
  const saved = { url: "https://a.test/", password: "***", port: 21, root: "x", extra: "kept" };
  const cases = [
    ["untouched", { url: "https://a.test/", password: "***", port: "21", tls: false, root: "x" },
     { url: "https://a.test/", password: "***", port: 21, tls: false, root: "x", extra: "kept" }],
    ["a new password and a blank port", { url: "https://a.test/", password: "n3w", port: " ", tls: true, root: "x" },
     { url: "https://a.test/", password: "n3w", tls: true, root: "x", extra: "kept" }],
    ["a port that is no number goes as typed for the server to refuse", { url: "u", password: "***", port: "2x", tls: false, root: "" },
     { url: "u", password: "***", port: "2x", tls: false, extra: "kept" }],
  ];
  for (const [name, values, want] of cases) assert.deepEqual(configFrom(fields, values, saved), want, name);
  assert.deepEqual(configFrom(fields, { url: "u", password: "p", port: "", tls: false, root: "r" }, { path: "old" }),
    { url: "u", password: "p", tls: false, root: "r" }, "an alias gives way to the field's own key");
});

test("a form starts from the saved configuration, then the defaults", () => {
  assert.equal(initialValue({ key: "root", type: "string", aliases: ["path"] }, { path: "/srv" }), "/srv");
  assert.equal(initialValue({ key: "port", type: "int", default: 22 }, {}), "22");
  assert.equal(initialValue({ key: "tls", type: "bool", default: true }, {}), true);
  assert.equal(initialValue({ key: "tls", type: "bool", default: true }, { tls: false }), false);
  assert.equal(initialValue({ key: "scan_exclude", type: "string" }, { scan_exclude: [".git", "*.tmp"] }), ".git\n*.tmp");
});

test("the advice reads as sentences, never as codes", () => {
  const cases = [
    [{ state: "lazy", mode: "lazy", interval_s: 900 }, ["Folders are listed when they are opened"]],
    [{ state: "unmeasured", mode: "poll", interval_s: 900, default_interval: true }, ["A scan runs every 15 min", "Intervals under 5 seconds"]],
    [{ state: "busy", mode: "poll", interval_s: 600, busy_percent: 50, suggested_interval_s: 3000 }, ["50% of the 10 min", "Every 50 min"]],
    [{ state: "continuous", interval_s: 900, suggested_interval_s: 30000, polls_instead: true, memory: { percent: 100, high: true, source: "container" } },
     ["longer than the 15 min", "network filesystem", "100% of the memory the server's container"]],
  ];
  for (const [a, parts] of cases) {
    const text = adviceLines(t, a).map((l) => l.text).join(" ");
    for (const p of parts) assert.ok(text.includes(p), `${a.state}: ${p} in ${text}`);
    assert.ok(!/storages\./.test(text), text);
  }
  assert.equal(adviceLines(t, { state: "busy", busy_percent: 30, interval_s: 60, suggested_interval_s: 300 })[0].warn, true);
  assert.equal(intervalText(t, 7200), "2 h");
  assert.equal(intervalText(t, 45), "45 s");
});

test("every text of the storage pages is there in English and Turkish", () => {
  const keys = Object.keys(en).filter((k) => k.startsWith("storages.") || k === "admin.section.storages");
  const missing = keys.filter((k) => !(k in tr));
  assert.deepEqual(missing, []);
});

test("a switch warns when it turns a protection off", () => {
  const skip = { security_off: { risk: "r" } };
  const tls = { security_off: { risk: "r", when_off: true } };
  assert.equal(securityOff(skip, true), true);
  assert.equal(securityOff(skip, false), false);
  assert.equal(securityOff(tls, false), true);
  assert.equal(securityOff({}, true), false);
});

test("a moment the server gave reads in the page's language, and nothing for none or a broken one", () => {
  const iso = "2026-03-05T10:20:30Z";
  assert.equal(timeText("en", iso), new Date(iso).toLocaleString("en"));
  assert.equal(timeText("tr", iso), new Date(iso).toLocaleString("tr"));
  assert.notEqual(timeText("en", iso), timeText("tr", iso));
  for (const none of ["", null, undefined, "not a time"]) assert.equal(timeText("en", none), "", String(none));
});

test("a storage plug-in's driver and its failed checks read in the page's language", () => {
  const plugin = { driver: "plugin:dirplug", label: "Folder on the plug-in's machine", i18n_key: "plugin.dirplug.label" };
  assert.equal(driverLabel(t, plugin), "Folder on the plug-in's machine (plug-in)");
  assert.equal(driverLabel(translator({ ...tr, "plugin.dirplug.label": "Eklentinin klasörü" }), plugin), "Eklentinin klasörü (eklenti)");
  const report = {
    verified: false,
    results: [
      { name: "set_mtime", status: "fail", detail: "set_mtime was accepted but Stat still reports the old time" },
      { name: "list", status: "pass" },
      { name: "shiny_new_probe", status: "fail", detail: "odd" },
      { name: "watch", status: "skip", detail: "not declared" },
    ],
  };
  assert.deepEqual(failedChecks(t, report), [
    { name: "set_mtime", label: "Setting a modification time", detail: "set_mtime was accepted but Stat still reports the old time" },
    { name: "shiny_new_probe", label: "shiny_new_probe", detail: "odd" },
  ]);
  assert.equal(failedChecks(translator(tr), report)[0].label, "Değişiklik zamanını ayarlama");
  assert.deepEqual(failedChecks(t, undefined), []);
  for (const name of ["list", "not_found", "write", "read", "stat", "list_after_write", "range", "set_mtime", "copy", "move",
    "mkdir", "delete", "delete_idempotent", "presign", "multipart", "watch"]) {
    assert.ok(en[`storages.conformance.${name}`] && tr[`storages.conformance.${name}`], name);
  }
});

import assert from "node:assert/strict";
import test from "node:test";
import { auditQuery, auditWho, dayBound, shown } from "../src/admin/audit/audit.js";

// t shows the key and its values, so a case names the reading it expects.
const t = (key, v = {}) => `${key}${Object.keys(v).length ? " " + JSON.stringify(v) : ""}`;

test("a calendar day is bounded at its local start and end", () => {
  const cases = [
    ["2026-12-29", false, new Date("2026-12-29T00:00:00").toISOString()],
    ["2026-12-29", true, new Date("2026-12-29T23:59:59.999").toISOString()],
    ["2026-02-28", true, new Date("2026-02-28T23:59:59.999").toISOString()],
    ["", false, ""],
    ["29.12.2026", false, ""],
    ["2026-13-45", false, ""],
  ];
  for (const [day, end, want] of cases) assert.equal(dayBound(day, end), want, `${day} ${end}`);
});

test("a page's query holds only the filters that are set", () => {
  assert.equal(auditQuery({ limit: 50, offset: 0, lang: "tr" }), "limit=50&offset=0&lang=tr");
  const q = new URLSearchParams(auditQuery({ userId: 7, action: "login-security.,login_security.", from: "2026-01-02", to: "bad", limit: 50, offset: 100 }));
  assert.equal(q.get("user_id"), "7");
  assert.equal(q.get("action"), "login-security.,login_security.");
  assert.equal(q.get("from"), new Date("2026-01-02T00:00:00").toISOString());
  assert.equal(q.get("to"), null);
  assert.equal(q.get("offset"), "100");
});

test("who acted, and what the demo hid, in words", () => {
  const cases = [
    [{ entry: {} }, { name: "audit.system", mail: "" }],
    [{ entry: { user_id: 4 } }, { name: 'audit.user_number {"id":4}', mail: "" }],
    [{ entry: { user_id: 4 }, user_name: "Ann", user_email: "ann@x.test" }, { name: "Ann", mail: "ann@x.test" }],
    [{ entry: { user_id: 4 }, user_name: "ann@x.test", user_email: "ann@x.test" }, { name: "ann@x.test", mail: "" }],
    [{ entry: { user_id: 4 }, user_email: "ann@x.test" }, { name: "ann@x.test", mail: "" }],
  ];
  for (const [row, want] of cases) assert.deepEqual(auditWho(t, row), want, JSON.stringify(row));
  assert.equal(shown(t, "hidden on the demo"), "audit.hidden");
  assert.equal(shown(t, "10.0.0.1"), "10.0.0.1");
  assert.equal(shown(t, undefined), "");
});

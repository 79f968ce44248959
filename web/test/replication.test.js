import assert from "node:assert/strict";
import test from "node:test";
import { cronText, rowWrites } from "../src/admin/replication/replication.js";

// t shows the key and its values, so a case names the reading it expects.
const t = (key, v = {}) => `${key}${Object.keys(v).length ? " " + JSON.stringify(v) : ""}`;

test("a report schedule is read in plain words, an unknown form as custom", () => {
  const cases = [
    ["", "replication.cron.none"],
    ["@daily", "replication.cron.daily"],
    ["@midnight", "replication.cron.daily"],
    ["@annually", "replication.cron.yearly"],
    ["@every 30m", 'replication.cron.every_minutes {"n":"30"}'],
    ["@every 2h", 'replication.cron.every_hours {"n":"2"}'],
    ["*/15 * * * *", 'replication.cron.every_minutes {"n":"15"}'],
    ["5 * * * *", 'replication.cron.hourly_at {"minute":"5"}'],
    ["0 3 * * *", 'replication.cron.daily_at {"time":"03:00"}'],
    ["30 18 * * 1", 'replication.cron.weekly_at {"day":"Monday","time":"18:30"}'],
    ["0 0 * * 7", 'replication.cron.weekly_at {"day":"Sunday","time":"00:00"}'],
    ["0 6 15 * *", 'replication.cron.monthly_at {"day":"15","time":"06:00"}'],
    ["0 6 1-7 * 1", 'replication.cron.custom {"spec":"0 6 1-7 * 1"}'],
    ["0 25 * * *", 'replication.cron.custom {"spec":"0 25 * * *"}'],
    ["0 3 * * * *", "replication.cron.unreadable"],
  ];
  for (const [spec, want] of cases) assert.equal(cronText(t, "en", spec), want, spec);
});

// A tab's state as plain refs, and an API that records each call and
// answers from a queue.
function tab(answers) {
  const calls = [];
  const api = {};
  for (const m of ["post", "patch", "del"]) api[m] = async (path, body) => (calls.push([m, path, body]), answers.shift());
  const s = { banner: { value: "" }, status: { value: "" }, busy: { value: false }, editing: { value: 7 }, errors: {}, loads: 0 };
  const writes = rowWrites({ api, t, ...s, load: async () => s.loads++, list: "/rows/", item: (id) => `/rows/${id}` });
  return { calls, s, writes };
}

test("a tab's form posts a new row, changes a known one, and shows a refusal under the field it may show", async () => {
  const saved = (r) => `saved ${r.data.name}`;
  let { calls, s, writes } = tab([{ ok: true, status: 201, data: { name: "a" } }]);
  await writes.store(0, { name: "a" }, saved);
  assert.deepEqual(calls, [["post", "/rows/", { name: "a" }]]);
  assert.deepEqual([s.status.value, s.editing.value, s.loads, s.busy.value], ["saved a", null, 1, false]);

  ({ calls, s, writes } = tab([{ ok: true, status: 200, data: { name: "b" } }]));
  await writes.store(3, { name: "b" }, saved);
  assert.deepEqual(calls, [["patch", "/rows/3", { name: "b" }]]);

  // A field the form shows: under it; one it does not show: in the banner.
  // Either way the form stays open and the list is not loaded again.
  const refusal = () => ({ ok: false, status: 400, data: { field: "name", message: "taken" } });
  ({ s, writes } = tab([refusal(), refusal()]));
  await writes.store(3, {}, saved);
  assert.deepEqual([s.errors, s.banner.value, s.editing.value, s.loads], [{ name: "taken" }, "", 7, 0]);
  await writes.store(3, {}, saved, (field) => field !== "name");
  assert.deepEqual([s.banner.value, s.status.value, s.busy.value], ["taken", "", false]);
});

test("a row is deleted only once confirmed, and a refused delete says why", async () => {
  const answers = [];
  globalThis.window = { confirm: (q) => (answers.push(q), answers.length > 1) };
  try {
    const { calls, s, writes } = tab([
      { ok: false, status: 404, data: { error: "not found" } },
      { ok: true, status: 204, data: {} },
    ]);
    await writes.remove(4, "delete 4?", "deleted");
    assert.deepEqual([calls.length, s.loads], [0, 0]);
    await writes.remove(4, "delete 4?", "deleted");
    assert.deepEqual([s.banner.value, s.status.value, s.loads], ["error.not_found", "", 0]);
    await writes.remove(4, "delete 4?", "deleted");
    assert.deepEqual(calls, [["del", "/rows/4", undefined], ["del", "/rows/4", undefined]]);
    assert.deepEqual([s.status.value, s.loads], ["deleted", 1]);
  } finally {
    delete globalThis.window;
  }
});

import assert from "node:assert/strict";
import test from "node:test";
import { oneAtATime } from "../src/admin/tenant/tenant.js";

test("a tenant page's changes run one at a time and each answer goes to done or fail", async () => {
  const busy = { value: false };
  const seen = [];
  const once = oneAtATime(busy, () => seen.push("clear"));
  let answer;
  const pending = new Promise((resolve) => (answer = resolve));
  const first = once(
    () => pending,
    (r) => seen.push(`done ${r.status}`),
    (r) => seen.push(`fail ${r.status}`),
  );
  assert.equal(busy.value, true);
  // Started while the first one waits: not run at all, not even cleared.
  await once(
    () => seen.push("second call"),
    () => seen.push("second done"),
    () => seen.push("second fail"),
  );
  answer({ ok: true, status: 200 });
  await first;
  await once(
    async () => ({ ok: false, status: 409 }),
    () => seen.push("done"),
    (r) => seen.push(`fail ${r.status}`),
  );
  assert.deepEqual(seen, ["clear", "done 200", "clear", "fail 409"]);
  // A call that throws leaves the page free for the next change.
  await assert.rejects(once(async () => Promise.reject(new Error("offline")), () => {}, () => {}));
  assert.equal(busy.value, false);
});

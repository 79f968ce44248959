import assert from "node:assert/strict";
import { test } from "node:test";
import { changedNumbers, saveChanges } from "../src/admin/changes.js";

const t = (key) => key;
const ref = (value) => ({ value });

test("only whole numbers that changed are sent, and the first that is none is refused under its field", () => {
  const was = { days: 30, kept: 5, size: 10 };
  const cases = [
    { form: { days: "30", kept: "5", size: "10" }, want: {} },
    { form: { days: "31", kept: "5", size: " -2 " }, want: { days: 31, size: -2 } },
    { form: { days: "3.5", kept: "x", size: "10" }, refused: "days" },
    { form: { days: "30", kept: "", size: "10" }, refused: "kept" },
  ];
  for (const c of cases) {
    const errors = ref({ stale: "old" });
    const got = changedNumbers(t, c.form, ["days", "kept", "size"], (k) => String(was[k]), errors);
    if (c.refused) {
      assert.equal(got, null, JSON.stringify(c.form));
      assert.deepEqual(errors.value, { [c.refused]: "settings.protection.whole_number" });
    } else {
      assert.deepEqual(got, c.want, JSON.stringify(c.form));
      assert.deepEqual(errors.value, { stale: "old" }, "nothing refused, nothing touched");
    }
  }
});

function form() {
  return { busy: ref(false), errors: ref({ old: "x" }), banner: ref("old"), saved: ref(false) };
}

test("a save sends what changed once, shows the answer and says saved", async () => {
  const s = form();
  const sent = [];
  const taken = [];
  let release;
  const answered = new Promise((r) => (release = r));
  const first = saveChanges(s, () => ({ days: 31 }), (body) => (sent.push(body), answered), (d) => taken.push(d), () => assert.fail("refused"));
  assert.equal(s.busy.value, true);
  assert.deepEqual(s.errors.value, {});
  assert.equal(s.banner.value, "");
  await saveChanges(s, () => ({ days: 32 }), (body) => (sent.push(body), answered), (d) => taken.push(d), () => {});
  release({ ok: true, data: { days: 31 } });
  await first;
  assert.deepEqual(sent, [{ days: 31 }], "a second save while one is under way sends nothing");
  assert.deepEqual(taken, [{ days: 31 }]);
  assert.equal(s.saved.value, true);
  assert.equal(s.busy.value, false);
});

test("nothing changed is saved without a request; a refused field or answer is not", async () => {
  const none = form();
  await saveChanges(none, () => ({}), () => assert.fail("sent"), () => assert.fail("taken"), () => {});
  assert.equal(none.saved.value, true);

  const field = form();
  await saveChanges(field, () => null, () => assert.fail("sent"), () => {}, () => {});
  assert.equal(field.saved.value, false);
  assert.equal(field.busy.value, false);

  const refused = form();
  const seen = [];
  await saveChanges(refused, () => ({ days: -1 }), async () => ({ ok: false, status: 400 }), () => assert.fail("taken"), (r) => seen.push(r.status));
  assert.deepEqual(seen, [400]);
  assert.equal(refused.saved.value, false);
  assert.equal(refused.busy.value, false);

  const failed = form();
  await assert.rejects(saveChanges(failed, () => ({ days: 1 }), async () => { throw new Error("network"); }, () => {}, () => {}));
  assert.equal(failed.busy.value, false, "busy ends when the request throws");
});

import assert from "node:assert/strict";
import { mock, test } from "node:test";
import { laterAsks } from "../src/admin/asks.js";

test("only the last of quick questions is asked, and an answer overtaken by a newer question is dropped", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const ask = laterAsks(200);
    const asked = [];
    // Each question waits for its answer until the test gives it, then
    // tells whether it was still the newest.
    const answers = [];
    const kept = [];
    const question = (name) => (latest) => {
      asked.push(name);
      kept.push(new Promise((resolve) => answers.push(resolve)).then(latest));
    };
    ask(question("a"));
    mock.timers.tick(150);
    ask(question("ab"));
    mock.timers.tick(199);
    assert.deepEqual(asked, []);
    mock.timers.tick(1);
    assert.deepEqual(asked, ["ab"]);

    // "abc" is asked before "ab" was answered: "ab"'s answer is stale.
    ask(question("abc"));
    mock.timers.tick(200);
    assert.deepEqual(asked, ["ab", "abc"]);
    for (const answer of answers) answer();
    assert.deepEqual(await Promise.all(kept), [false, true]);

    // A cancelled question is never asked.
    ask(question("gone"));
    ask.cancel();
    mock.timers.tick(1000);
    assert.deepEqual(asked, ["ab", "abc"]);
  } finally {
    mock.timers.reset();
  }
});

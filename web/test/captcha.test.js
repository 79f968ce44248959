import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { guards, solveChallenge } from "../src/signin/captcha.js";
import { sha256Hex } from "../src/signin/sha256.js";

const sha = (s) => createHash("sha256").update(s).digest("hex");

test("the page's SHA-256 agrees with the platform's", () => {
  for (const text of ["", "abc", "a".repeat(55), "a".repeat(56), "a".repeat(64), "b".repeat(1000), "çğüş✓ 🙂"]) {
    assert.equal(sha256Hex(text), sha(text), `${text.length} characters`);
  }
});

test("a local challenge is answered with the number the server hid", async () => {
  const salt = "5f2c9a?expires=1900000000";
  const ch = { algorithm: "SHA-256", salt, hash: sha(salt + 4321), signature: "ab12", maxnumber: 10000 };
  const answer = JSON.parse(Buffer.from(await solveChallenge(ch, 997), "base64").toString());
  assert.deepEqual(answer, { algorithm: "SHA-256", salt, hash: ch.hash, signature: "ab12", number: 4321 });
  await assert.rejects(solveChallenge({ ...ch, maxnumber: 100 }));
  await assert.rejects(solveChallenge({ ...ch, algorithm: "MD5" }));
});

test("only a provider chosen for the form draws a widget", () => {
  assert.equal(guards({ provider: "turnstile", forms: ["login"] }, "login"), true);
  assert.equal(guards({ provider: "turnstile", forms: ["share_password"] }, "login"), false);
  assert.equal(guards({ provider: "none", forms: ["login"] }, "login"), false);
  assert.equal(guards(null, "login"), false);
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { keepLineEndings } from "../src/files/lineends.js";

test("a file's line endings are kept where its lines were not edited", () => {
  const cases = [
    // [original, what the text area gives back, what is saved]
    ["a\nb\n", "a\nB\n", "a\nB\n"],
    ["a\r\nb\r\nc\r\n", "a\nB\nc\n", "a\r\nB\r\nc\r\n"],
    ["a\r\nb\r\nc", "a\nb\nc", "a\r\nb\r\nc"],
    ["a\r\n\"x\r\ny\"\r\nz\r\n", "A\n\"x\ny\"\nz\n", "A\r\n\"x\r\ny\"\r\nz\r\n"],
    ["a\r\nb\nc\r\n", "a\nb\nC\nd\n", "a\r\nb\nC\r\nd\r\n"],
    ["a\r\nb\r\n", "a\nnew\nlines\nb\n", "a\r\nnew\r\nlines\r\nb\r\n"],
    ["a\r\nb\r\n", "", ""],
    ["a\r\nb\r\n", "a\n", "a\r\n"],
  ];
  for (const [original, edited, want] of cases) {
    assert.equal(keepLineEndings(original, edited), want, JSON.stringify([original, edited]));
  }
});

import assert from "node:assert/strict";
import { test } from "node:test";
import { base64, decodeText, encodeText } from "../src/files/encodings.js";

const bytes = (...b) => Uint8Array.from(b);

test("every byte of the code pages comes back from the words read", () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  for (const [lang, page] of [["en", "windows-1252"], ["tr", "windows-1254"]]) {
    const read = decodeText(all, lang);
    assert.deepEqual([read.label, read.codec, read.exact], [page, page, true], page);
    assert.deepEqual(encodeText(read.body, page, false).bytes, all, page);
  }
});

test("files keep their encoding, and what cannot come back is told", () => {
  const cases = [
    // [bytes, page language, label, exact]
    [bytes(0xff, 0xfe, 0x41, 0x00, 0x13, 0x27), "en", "UTF-16", true],
    [bytes(0xfe, 0xff, 0x00, 0x41, 0xd8, 0x3d, 0xde, 0x00), "en", "UTF-16", true],
    // Cut in a character, or half of a surrogate pair.
    [bytes(0xff, 0xfe, 0x41, 0x00, 0x42), "en", "UTF-16", false],
    [bytes(0xff, 0xfe, 0x3d, 0xd8, 0x41, 0x00), "en", "UTF-16", false],
    [bytes(0xef, 0xbb, 0xbf, 0xc5, 0x9f), "en", "", true],
    [bytes(0xde, 0x69, 0xfe), "tr", "windows-1254", true],
  ];
  for (const [raw, lang, label, exact] of cases) {
    const read = decodeText(raw, lang);
    assert.deepEqual([read.label, read.exact], [label, exact], String(raw));
    if (exact && read.codec !== "utf-8") assert.deepEqual(encodeText(read.body, read.codec, read.mark).bytes, raw, String(raw));
  }
  assert.deepEqual(encodeText("İzmir", "windows-1254", false).bytes, bytes(0xdd, 0x7a, 0x6d, 0x69, 0x72));
  assert.deepEqual(encodeText("köğ", "windows-1252", false), { missing: "ğ" });
  assert.deepEqual(encodeText("a😀", "windows-1254", false), { missing: "😀" });
  assert.equal(base64(bytes(0xde, 0x69, 0xfe)), "3mn+");
});

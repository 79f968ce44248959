// A text file's words and the encoding they are written in, and the words
// written back in it: UTF-8 (with or without its byte order mark), UTF-16
// in either byte order by its mark, or a single-byte code page (the page
// language's legacy one) for bytes that are not UTF-8. A file is offered
// for saving in its encoding only when writing the words read gives its
// bytes back exactly, so what the person did not touch stays byte for
// byte as it was.

const pages = new Map();

// The code page's table of each character to its byte, from the browser's
// own decoder, so that writing is decoding's exact inverse.
function pageTable(page) {
  let table = pages.get(page);
  if (!table) {
    const chars = Array.from(new TextDecoder(page).decode(Uint8Array.from({ length: 256 }, (_, i) => i)));
    table = new Map();
    if (chars.length === 256) chars.forEach((c, i) => table.has(c) || table.set(c, i));
    pages.set(page, table);
  }
  return table;
}

// words in codec ("utf-16le", "utf-16be" or a code page's name), with the
// byte order mark when mark; { bytes } or { missing: the first character
// the encoding cannot hold }.
export function encodeText(words, codec, mark) {
  if (codec === "utf-16le" || codec === "utf-16be") {
    const little = codec === "utf-16le";
    const units = (mark ? "\uFEFF" : "") + words;
    const bytes = new Uint8Array(units.length * 2);
    for (let i = 0; i < units.length; i++) {
      const u = units.charCodeAt(i);
      bytes[2 * i + (little ? 0 : 1)] = u & 0xff;
      bytes[2 * i + (little ? 1 : 0)] = u >> 8;
    }
    return { bytes };
  }
  const table = pageTable(codec);
  const out = [];
  for (const c of words) {
    const b = table.get(c);
    if (b === undefined) return { missing: c };
    out.push(b);
  }
  return { bytes: Uint8Array.from(out) };
}

const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// The file's words: { body, mark, label ("" for UTF-8, else the encoding
// as shown), codec (for encodeText), exact (its bytes come back from body) }.
export function decodeText(bytes, lang) {
  for (const [codec, first, second] of [["utf-16le", 0xff, 0xfe], ["utf-16be", 0xfe, 0xff]]) {
    if (bytes[0] !== first || bytes[1] !== second) continue;
    const body = new TextDecoder(codec).decode(bytes);
    const back = encodeText(body, codec, true);
    return { body, mark: true, label: "UTF-16", codec, exact: Boolean(back.bytes) && same(back.bytes, bytes) };
  }
  const mark = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  try {
    return { body: new TextDecoder("utf-8", { fatal: true }).decode(bytes), mark, label: "", codec: "utf-8", exact: true };
  } catch {
    const page = String(lang || "").startsWith("tr") ? "windows-1254" : "windows-1252";
    const body = new TextDecoder(page).decode(bytes);
    const back = encodeText(body, page, false);
    return { body, mark: false, label: page, codec: page, exact: Boolean(back.bytes) && same(back.bytes, bytes) };
  }
}

// Bytes as standard Base64.
export function base64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

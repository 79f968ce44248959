// A second implementation of the encrypted-folder formats, written from
// their description alone, for the tests: the key file (creating, reading,
// opening by password or recovery key), the recovery key's text and the
// encrypted names. The browser tests run it in Chromium against files the
// C++ library wrote and back. WebCrypto does PBKDF2, HKDF, AES-GCM and
// SHA-256; AES-SIV is @noble/ciphers'. Every function is async where
// WebCrypto is.
import { aessiv } from "@noble/ciphers/aes.js";

const subtle = globalThis.crypto.subtle;
const enc = new TextEncoder();
const dec = new TextDecoder("utf-8", { fatal: true });

export const VERIFY_TEXT = "tavmo-e2e-verify-v1";
export const RECOVERY_LABEL = "tavmo-e2e-recovery-v1";
export const DIR_ID_LABEL = "tavmo-e2e-dir-v1";
const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

export const bytes = (s) => (typeof s === "string" ? enc.encode(s) : s);
export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
export const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
export const hex = (b) => [...b].map((x) => x.toString(16).padStart(2, "0")).join("");

export function b64(b) {
  let s = "";
  for (const x of b) s += String.fromCharCode(x);
  return btoa(s);
}
export function unb64(t) {
  const s = atob(t);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  if (b64(out) !== t) throw new Error("not canonical base64");
  return out;
}
export const b64url = (b) => b64(b).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
// Strict unpadded base64url, or null.
export function unb64url(t) {
  if (!/^[A-Za-z0-9_-]+$/.test(t) || t.length % 4 === 1) return null;
  let s = t.replace(/-/g, "+").replace(/_/g, "/");
  while (s.length % 4) s += "=";
  try {
    const out = unb64(s);
    return b64url(out) === t ? out : null;
  } catch {
    return null;
  }
}

export async function sha256(b) {
  return new Uint8Array(await subtle.digest("SHA-256", bytes(b)));
}
export const sha256b64url = async (text) => b64url(await sha256(text));

// The seeded stream of the fixed vectors: SHA-256(seed || counter), block
// after block. randomSource(null) draws from the browser's own source.
export function seededStream(seed) {
  let block = new Uint8Array(0);
  let used = 0;
  let counter = 0;
  return async (n) => {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) {
      if (used === block.length) {
        const c = new Uint8Array([counter >>> 24, (counter >>> 16) & 255, (counter >>> 8) & 255, counter & 255]);
        counter++;
        block = await sha256(concat(bytes(seed), c));
        used = 0;
      }
      out[i] = block[used++];
    }
    return out;
  };
}
export const systemRandom = async (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));

async function pbkdf2(password, salt, iter) {
  const k = await subtle.importKey("raw", bytes(password), "PBKDF2", false, ["deriveBits"]);
  return new Uint8Array(await subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations: iter }, k, 256));
}
async function hkdf(ikm, salt, info, len = 32) {
  const k = await subtle.importKey("raw", ikm, "HKDF", false, ["deriveBits"]);
  return new Uint8Array(await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt, info: bytes(info) }, k, len * 8));
}
async function gcmKey(raw) {
  return subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
}
export async function sealValue(key, secret, rnd) {
  const nonce = await rnd(12);
  const ct = new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv: nonce }, await gcmKey(key), bytes(secret)));
  return b64(concat(nonce, ct));
}
// The secret, or null when it does not open.
export async function openValue(key, text) {
  try {
    const raw = unb64(text);
    if (raw.length <= 12) return null;
    const k = await gcmKey(key);
    return new Uint8Array(await subtle.decrypt({ name: "AES-GCM", iv: raw.subarray(0, 12) }, k, raw.subarray(12)));
  } catch {
    return null;
  }
}

export function formatRecoveryKey(b) {
  let acc = 0n;
  for (const x of b) acc = (acc << 8n) | BigInt(x);
  let s = "";
  for (let i = 31; i >= 0; i--) s += CROCKFORD[Number((acc >> BigInt(5 * i)) & 31n)];
  return s.match(/.{4}/g).join("-");
}
export function parseRecoveryKey(text) {
  const s = text
    .toUpperCase()
    .replace(/[\t\n\v\f\r -]/g, "")
    .replace(/[IL]/g, "1")
    .replace(/O/g, "0");
  if (s.length !== 32) return null;
  let acc = 0n;
  for (const c of s) {
    const v = CROCKFORD.indexOf(c);
    if (v < 0) return null;
    acc = (acc << 5n) | BigInt(v);
  }
  const out = new Uint8Array(20);
  for (let i = 19; i >= 0; i--) {
    out[i] = Number(acc & 255n);
    acc >>= 8n;
  }
  return out;
}

export function passwordProblem(p) {
  return p.length < 8 ? "the password must be at least 8 characters" : "";
}

// --- names ----------------------------------------------------------------

export function nameProblem(n) {
  if (n === "") return "empty";
  if (n === "." || n === "..") return "dot";
  if (/[/\\]/.test(n)) return "slash";
  if (/[\u0000-\u001f\u007f]/.test(n)) return "control";
  if (enc.encode(n).length >= 256) return "too_long";
  return "";
}

export function nameKey(raw, long, rootId) {
  if (raw.length !== 64) throw new Error("e2e: name key must be 64 bytes");
  return { raw, long, rootId };
}

export async function encryptName(k, name, dirId, ownId = null) {
  const n = name.normalize("NFC");
  const p = nameProblem(n);
  if (p) throw new Error(`e2e: invalid name (${p})`);
  const encoded = b64url(aessiv(k.raw, dirId).encrypt(enc.encode(n)));
  const suffix = ownId ? "." + b64url(ownId) : "";
  if (encoded.length + suffix.length > k.long) {
    const hash = await sha256b64url(encoded);
    return { stored: `${hash}.tvl${suffix}`, encoded, sidecarName: `${hash}.tvl.name`, sidecarContent: encoded };
  }
  return { stored: encoded + suffix, encoded, sidecarName: "", sidecarContent: "" };
}

export function deriveDirId(k, parent, name) {
  return aessiv(k.raw, parent, bytes(DIR_ID_LABEL)).encrypt(enc.encode(name.normalize("NFC"))).subarray(0, 16);
}

const B64 = "[A-Za-z0-9_-]";
export function classifyStoredName(s) {
  const id16 = (t) => {
    const b = unb64url(t);
    return b && b.length === 16 ? b : null;
  };
  let m;
  if ((m = new RegExp(`^(${B64}{43})\\.tvl\\.name$`).exec(s))) return { cls: "sidecar", hash: m[1] };
  if ((m = new RegExp(`^(${B64}{43})\\.tvl\\.(${B64}{22})$`).exec(s)) && id16(m[2])) {
    return { cls: "long-with-id", hash: m[1], dirId: id16(m[2]) };
  }
  if ((m = new RegExp(`^(${B64}{43})\\.tvl$`).exec(s))) return { cls: "long", hash: m[1] };
  if ((m = new RegExp(`^(${B64}{23,})\\.(${B64}{22})$`).exec(s)) && id16(m[2])) {
    return { cls: "encoded-with-id", encoded: m[1], dirId: id16(m[2]) };
  }
  if (s.length > 22 && new RegExp(`^${B64}+$`).test(s)) return { cls: "encoded", encoded: s };
  return { cls: "plain" };
}

// { name, state } with state "decrypted", "plain", "unreadable" or
// "sidecar"; sidecars(name) gives a sidecar's text or null.
export async function decryptStoredName(k, stored, dirId, sidecars = null) {
  const c = classifyStoredName(stored);
  if (c.cls === "plain") return { name: stored, state: "plain" };
  if (c.cls === "sidecar") return { name: "", state: "sidecar" };
  let encoded = c.encoded;
  if (c.cls === "long" || c.cls === "long-with-id") {
    const text = sidecars ? await sidecars(`${c.hash}.tvl.name`) : null;
    encoded = text == null ? "" : text.trim();
    if (!encoded || (await sha256b64url(encoded)) !== c.hash) return { name: "", state: "unreadable" };
  }
  const sealed = unb64url(encoded);
  if (sealed && sealed.length > 16) {
    try {
      return { name: dec.decode(aessiv(k.raw, dirId).decrypt(sealed)), state: "decrypted" };
    } catch {}
  }
  return c.cls === "encoded" ? { name: stored, state: "plain" } : { name: "", state: "unreadable" };
}

// --- the key file -------------------------------------------------------------

async function recoveryWrapKey(rk, salt) {
  return hkdf(rk, salt, RECOVERY_LABEL);
}

// { marker (text), fmk, names (nameKey or null), recoveryKey }
export async function createFolder({ password, iter = 600000, names = false, pending = false, rnd = systemRandom }) {
  const problem = passwordProblem(password);
  if (problem) throw new Error(problem);
  const salt = await rnd(16);
  iter = Math.max(iter, 600000);
  const pk = await pbkdf2(password, salt, iter);
  const fmk = await rnd(32);
  const m = { v: names ? 3 : 2, salt: b64(salt), iter };
  m.verify = await sealValue(pk, VERIFY_TEXT, rnd);
  m.fmk = "wrapped";
  m.fmk_pw = await sealValue(pk, fmk, rnd);
  const rk = await rnd(20);
  const rkSalt = await rnd(16);
  m.rk = { salt: b64(rkSalt), blob: await sealValue(await recoveryWrapKey(rk, rkSalt), fmk, rnd) };
  let k = null;
  if (names) {
    const raw = await rnd(64);
    const root = await rnd(16);
    m.req = ["names"];
    m.names = { alg: "AES-SIV-512", enc: "b64url", long: 220, key: await sealValue(fmk, raw, rnd), root_id: b64url(root) };
    if (pending) m.names.pending = true;
    k = nameKey(raw, 220, root);
  }
  return { marker: JSON.stringify(m), fmk, names: k, recoveryKey: formatRecoveryKey(rk) };
}

const KNOWN = ["names", "rekey", "conv", "vault"];

// The parsed key file; throws "not a tavmo encrypted-folder marker" or the
// unsupported-features sentence.
export function parseMarker(text) {
  const notMarker = () => new Error("not a tavmo encrypted-folder marker (.tavmo-e2e.json)");
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    throw notMarker();
  }
  if (!m || typeof m !== "object" || Array.isArray(m)) throw notMarker();
  const whole = (x, lo, hi) => typeof x === "number" && Number.isInteger(x) && x >= lo && x <= hi;
  if (!whole(m.v, 1, 3) || !whole(m.iter, 1, 1e8) || typeof m.salt !== "string" || typeof m.verify !== "string") {
    throw notMarker();
  }
  try {
    unb64(m.salt);
  } catch {
    throw notMarker();
  }
  if (m.v >= 2 && !(m.fmk === "kek" || (m.fmk === "wrapped" && typeof m.fmk_pw === "string"))) throw notMarker();
  const none = (x) => x === undefined || x === null;
  if (m.v < 3) {
    if (!["req", "names", "rekey", "conv", "vault"].every((k) => none(m[k]))) throw notMarker();
    return m;
  }
  if (!Array.isArray(m.req) || !m.req.every((x) => typeof x === "string")) throw notMarker();
  const unknown = m.req.filter((f) => !KNOWN.includes(f));
  const has = (f) => m.req.includes(f);
  if (has("conv") ? !(m.conv && m.conv.pending === true) : !none(m.conv)) throw notMarker();
  if (has("names")) {
    const s = m.names;
    const root = s && typeof s.root_id === "string" ? unb64url(s.root_id) : null;
    if (!s || s.alg !== "AES-SIV-512" || s.enc !== "b64url" || !s.key || !whole(s.long, 64, 255) || !root || root.length !== 16) {
      throw notMarker();
    }
  }
  if (has("rekey") ? !(m.fmk === "wrapped" && m.rekey && m.rekey.from) : !none(m.rekey)) throw notMarker();
  if (unknown.length) throw new Error("this folder needs a newer tavmo: unsupported feature(s) " + unknown.join(", "));
  return m;
}

async function withNames(m, fmk) {
  let names = null;
  if (m.v === 3 && m.names && m.req.includes("names")) {
    const raw = await openValue(fmk, m.names.key);
    if (!raw || raw.length !== 64) throw new Error(".tavmo-e2e.json: its name-key slot does not open under this folder's key (damaged)");
    names = nameKey(raw, m.names.long, unb64url(m.names.root_id));
  }
  return { fmk, names };
}

export async function unlockPassword(m, password) {
  const pk = await pbkdf2(password, unb64(m.salt), m.iter);
  const v = await openValue(pk, m.verify);
  if (!v || !equal(v, bytes(VERIFY_TEXT))) throw new Error("wrong password");
  if (m.v === 1 || m.fmk === "kek") return withNames(m, pk);
  const fmk = await openValue(pk, m.fmk_pw);
  if (!fmk || fmk.length !== 32) throw new Error(".tavmo-e2e.json: the password opens it, but its folder-key slot is damaged");
  return withNames(m, fmk);
}

export async function unlockRecoveryKey(m, text) {
  const wrong = () => new Error("wrong recovery key (or this folder has no recovery key)");
  const rk = parseRecoveryKey(text);
  if (m.v === 1 || !m.rk || !rk) throw wrong();
  const fmk = await openValue(await recoveryWrapKey(rk, unb64(m.rk.salt)), m.rk.blob);
  if (!fmk || fmk.length !== 32) throw wrong();
  return withNames(m, fmk);
}

// The fixed vectors, made as the C++ side makes them (tests/vectors/e2e-fixed.json).
export async function fixedVectors(seed, password) {
  const rnd = seededStream(seed);
  const c = await createFolder({ password, names: true, rnd });
  const list = [
    ["Report.pdf", false],
    ["m".repeat(149), false],
    ["l".repeat(150), false],
    ["Cafe\u0301 notes.txt", false],
    ["Fotog\u0306raflar", true],
    ["d".repeat(132), true],
  ];
  const names = [];
  for (const [name, folder] of list) {
    const own = folder ? deriveDirId(c.names, c.names.rootId, name) : null;
    const e = await encryptName(c.names, name, c.names.rootId, own);
    names.push({
      name,
      folder,
      own_id: own ? b64url(own) : "",
      stored: e.stored,
      sidecar_name: e.sidecarName,
      sidecar_content: e.sidecarContent,
    });
  }
  return {
    seed,
    password,
    marker: c.marker,
    recovery_key: c.recoveryKey,
    fmk_sha256: hex(await sha256(c.fmk)),
    names,
  };
}

// --- contents ----------------------------------------------------------------

const MAGIC = bytes("tavmoe2e");
const TVE_MAGIC = bytes("tavmotve");

export function chunkNonce(prefix, i, last) {
  return concat(prefix, new Uint8Array([i >>> 24, (i >>> 16) & 255, (i >>> 8) & 255, i & 255, last ? 1 : 0]));
}
async function gcmSeal(key, nonce, plain) {
  return new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv: nonce }, await gcmKey(key), plain));
}
async function gcmOpen(key, nonce, sealed) {
  try {
    return new Uint8Array(await subtle.decrypt({ name: "AES-GCM", iv: nonce }, await gcmKey(key), sealed));
  } catch {
    return null;
  }
}
async function wrapDek(fmk, rnd) {
  const dek = await rnd(32);
  const iv = await rnd(12);
  return { dek, iv, sealed: await gcmSeal(fmk, iv, dek) };
}
async function unwrapDek(header, keys) {
  for (const k of keys) {
    if (!k) continue;
    const dek = await gcmOpen(k, header.subarray(9, 21), header.subarray(21, 69));
    if (dek && dek.length === 32) return dek;
  }
  return null;
}

export async function encryptContent(fmk, plain, rnd = systemRandom) {
  const w = await wrapDek(fmk, rnd);
  const nonce = await rnd(12);
  const sealed = await gcmSeal(w.dek, nonce, bytes(plain));
  return concat(MAGIC, new Uint8Array([1]), w.iv, w.sealed, nonce, new Uint8Array(16), sealed);
}

// The chunks of plain under dek.
export async function encryptChunks(dek, prefix, log2, plain) {
  const size = 2 ** log2;
  const n = Math.max(1, Math.ceil(plain.length / size));
  const parts = [];
  for (let i = 0; i < n; i++) {
    parts.push(await gcmSeal(dek, chunkNonce(prefix, i, i === n - 1), plain.subarray(i * size, (i + 1) * size)));
  }
  return concat(...parts);
}

export async function encryptStreamed(fmk, plain, log2 = 20, rnd = systemRandom) {
  const w = await wrapDek(fmk, rnd);
  const prefix = await rnd(7);
  const header = concat(MAGIC, new Uint8Array([2]), w.iv, w.sealed, prefix, new Uint8Array([log2]), new Uint8Array(20));
  return concat(header, await encryptChunks(w.dek, prefix, log2, bytes(plain)));
}

const DAMAGED = "content failed authentication (damaged, tampered with, or from another folder)";

export async function decryptChunks(dek, prefix, log2, body, expected = -1) {
  const full = 2 ** log2 + 16;
  const out = [];
  let total = 0;
  for (let i = 0, at = 0; ; i++) {
    const c = body.subarray(at, at + full);
    at += c.length;
    if (c.length === 0 || c.length < 16) throw new Error(`the encrypted content is truncated: ${DAMAGED}`);
    const last = c.length < full || at === body.length;
    if (last && c.length === 16 && i > 0) throw new Error(`the body ends in an empty chunk no writer produces: ${DAMAGED}`);
    const p = await gcmOpen(dek, chunkNonce(prefix, i, last), c);
    if (!p) throw new Error(`chunk ${i} failed authentication (damaged, reordered, truncated or extended): ${DAMAGED}`);
    total += p.length;
    if (expected >= 0 && total > expected) throw new Error(`the content length does not match its header: ${DAMAGED}`);
    out.push(p);
    if (last) break;
  }
  if (expected >= 0 && total !== expected) throw new Error(`the content length does not match its header: ${DAMAGED}`);
  return concat(...out);
}

// Either version; prev is the folder key before a re-key, or null.
export async function decryptContent(fmk, data, prev = null) {
  if (data.length <= 112 || !equal(data.subarray(0, 8), MAGIC)) throw new Error(`not a complete encrypted file: ${DAMAGED}`);
  const dek = await unwrapDek(data, [fmk, prev]);
  if (!dek) throw new Error(`the file key does not unwrap: ${DAMAGED}`);
  if (data[8] === 1) {
    const p = await gcmOpen(dek, data.subarray(69, 81), data.subarray(97));
    if (!p) throw new Error(DAMAGED);
    return p;
  }
  if (data[8] !== 2) throw new Error(`unsupported encrypted-file version ${data[8]}`);
  return decryptChunks(dek, data.subarray(69, 76), data[76], data.subarray(97));
}

// --- standalone encrypted files ------------------------------------------------

export async function writeTve({ name, password, plain, log2 = 20, rnd = systemRandom }) {
  const c = await createFolder({ password, rnd });
  const slots = JSON.parse(c.marker);
  const dek = await rnd(32);
  const prefix = await rnd(7);
  const h = { salt: slots.salt, iter: slots.iter, verify: slots.verify, fmk: slots.fmk, fmk_pw: slots.fmk_pw, rk: slots.rk };
  h.dek = await sealValue(c.fmk, dek, rnd);
  h.name = await sealValue(c.fmk, name.normalize("NFC"), rnd);
  h.chunk = log2;
  h.nonce = b64(prefix);
  h.size = bytes(plain).length;
  const header = bytes(JSON.stringify(h));
  const len = header.length;
  const prefixBytes = concat(TVE_MAGIC, new Uint8Array([1, len >>> 24, (len >>> 16) & 255, (len >>> 8) & 255, len & 255]));
  return {
    file: concat(prefixBytes, header, await encryptChunks(dek, prefix, log2, bytes(plain))),
    recoveryKey: c.recoveryKey,
  };
}

export async function readTve(file, secret, recovery = false) {
  if (!equal(file.subarray(0, 8), TVE_MAGIC)) throw new Error("not a tavmo encrypted file (.tve)");
  const len = ((file[9] << 24) | (file[10] << 16) | (file[11] << 8) | file[12]) >>> 0;
  if (len === 0 || len > 65536) throw new Error(".tve header: damaged (header length out of range)");
  const h = JSON.parse(dec.decode(file.subarray(13, 13 + len)));
  const slots = { v: 2, salt: h.salt, iter: h.iter, verify: h.verify, fmk: "wrapped", fmk_pw: h.fmk_pw, rk: h.rk, req: [] };
  const keys = recovery ? await unlockRecoveryKey(slots, secret) : await unlockPassword(slots, secret);
  const dek = await openValue(keys.fmk, h.dek);
  if (!dek || dek.length !== 32) throw new Error(".tve header: its file key does not open under its own key (damaged)");
  const name = dec.decode(await openValue(keys.fmk, h.name)).normalize("NFC");
  const problem = nameProblem(name);
  if (problem) throw new Error(`.tve header: the decrypted name is not safe to write (${problem})`);
  const plain = await decryptChunks(dek, unb64(h.nonce), h.chunk, file.subarray(13 + len), h.size);
  return { name, plain };
}

export const fromHex = (h) => new Uint8Array(h.match(/../g)?.map((x) => parseInt(x, 16)) ?? []);

// The content vectors of e2e-fixed.json, each from its own seeded stream
// and the fixed folder's key.
export async function fixedContentVectors(seed, password) {
  const c = await createFolder({ password, names: true, rnd: seededStream(seed) });
  const streamPlain = bytes("0123456789".repeat(250));
  const tve = await writeTve({ name: "Bütçe.xlsx", password, plain: "hello tve", log2: 10, rnd: seededStream(seed + " tve") });
  return {
    empty_blob: hex(await encryptContent(c.fmk, new Uint8Array(0), seededStream(seed + " blob"))),
    stream: hex(await encryptStreamed(c.fmk, streamPlain, 10, seededStream(seed + " stream"))),
    tve: hex(tve.file),
  };
}

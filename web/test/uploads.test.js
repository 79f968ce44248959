import assert from "node:assert/strict";
import { test } from "node:test";
import { backoff, KEY, remembered, Uploads } from "../src/files/uploads.js";

const CHUNK = 1000;

function memoryStore() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}

// A staged-upload server in memory. fault(req) may answer for a request
// before the server sees it ({ status: 0 } drops it); afterLost(req) drops
// the answer of a request the server did handle.
function fakeServer({ fault = () => null, afterLost = () => false } = {}) {
  const uploads = new Map();
  const files = new Map();
  const log = [];
  let n = 0;
  const send = async (method, url, { body, headers = {}, onProgress, signal } = {}) => {
    const path = url.replace(/^.*?\/api\//, "/api/").split("?")[0];
    const req = { method, path, headers };
    log.push(req);
    if (signal?.aborted) return { status: -1, ok: false, data: {} };
    const f = fault(req);
    if (f) return f;
    let answer;
    const m = /^\/api\/files\/upload\/([^/]+)(\/commit)?$/.exec(path);
    if (method === "POST" && path === "/api/files/upload/begin") {
      const b = JSON.parse(body);
      const id = `u${++n}`;
      uploads.set(id, { name: b.name, size: b.size, parts: new Map() });
      answer = { status: 200, ok: true, data: { id, chunk_size: CHUNK, offset: 0 } };
    } else if (m) {
      const up = uploads.get(m[1]);
      if (!up) answer = { status: 404, ok: false, data: { error: "upload not found" } };
      else if (method === "PUT") {
        const [, from, to, total] = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(headers["Content-Range"]).map(Number);
        const bytes = Buffer.from(await body.arrayBuffer());
        assert.equal(total, up.size);
        assert.equal(bytes.length, to - from + 1);
        assert.equal(from % CHUNK, 0, "chunks start on chunk boundaries");
        req.from = from;
        onProgress?.(bytes.length);
        up.parts.set(from, bytes);
        answer = { status: 200, ok: true, data: { offset: contiguous(up) } };
      } else if (method === "GET") answer = { status: 200, ok: true, data: { state: "staging", offset: contiguous(up), chunk_size: CHUNK } };
      else if (method === "DELETE") {
        uploads.delete(m[1]);
        answer = { status: 200, ok: true, data: { ok: true } };
      } else if (method === "POST" && m[2]) {
        assert.equal(contiguous(up), up.size, "committed whole");
        const parts = [...up.parts.entries()].sort((a, b) => a[0] - b[0]).map((p) => p[1]);
        files.set(up.name, Buffer.concat(parts));
        uploads.delete(m[1]);
        answer = { status: 202, ok: true, data: {} };
      }
    } else if (method === "POST" && path === "/api/files/manager") {
      const file = body.get("file");
      onProgress?.(file.size);
      files.set(file.name, Buffer.from(await file.arrayBuffer()));
      answer = { status: 200, ok: true, data: {} };
    }
    if (afterLost(req)) return { status: 0, ok: false, data: {} };
    return answer;
  };
  const contiguous = (up) => {
    let off = 0;
    while (up.parts.has(off)) off += up.parts.get(off).length;
    return Math.min(off, up.size);
  };
  return { send, uploads, files, log };
}

function blob(size, name, seed = 7) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + seed) & 255;
  return new File([bytes], name, { lastModified: 1234 });
}

async function settle(q) {
  for (let i = 0; i < 2000 && q.jobs.some((j) => !["done", "failed", "cancelled"].includes(j.state)); i++) await new Promise((r) => setTimeout(r, 1));
}

test("the waits between tries grow to 30 seconds", () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 9].map(backoff), [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
});

test("files land whole: small ones in one request, large ones in chunks, two at a time", async () => {
  const srv = fakeServer();
  const q = new Uploads({ send: srv.send, store: memoryStore(), sleep: async () => {} });
  q.threshold = CHUNK;
  const files = [blob(10, "a.txt"), blob(3500, "b.bin", 3), blob(CHUNK, "c.bin", 5), blob(2001, "d.bin", 9)];
  let most = 0;
  q.onChange = (jobs) => (most = Math.max(most, jobs.filter((j) => j.state === "sending").length));
  for (const f of files) q.add(f, { storage: "Files", path: "in" });
  await settle(q);
  assert.deepEqual(q.jobs.map((j) => j.state), ["done", "done", "done", "done"]);
  for (const f of files) assert.deepEqual(srv.files.get(f.name), Buffer.from(await f.arrayBuffer()), f.name);
  assert.ok(most <= 2, `at most two at once (saw ${most})`);
  const puts = srv.log.filter((r) => r.method === "PUT").map((r) => r.from);
  assert.equal(puts.length, 4 + 3, "b in 4 chunks, d in 3; a and c in one request each");
  assert.equal(remembered(q.store).length, 0);
  assert.deepEqual(q.totals(), { size: 6511, sent: 6511 });
});

test("a dropped connection goes on from the server's offset, never resending what it confirmed", async () => {
  let down = 0;
  // The third chunk's request is lost, and the server stays away for two
  // more tries; the fifth chunk reached the server but its answer was lost.
  const srv = fakeServer({
    fault: (req) => {
      if (req.method === "PUT" && req.headers["Content-Range"].startsWith("bytes 2000-") && down === 0) down = 1;
      if (down > 0 && down <= 3) {
        down++;
        return { status: 0, ok: false, data: {} };
      }
      return null;
    },
    afterLost: (req) => req.method === "PUT" && req.from === 4000 && !req.seen && (req.seen = true) && !srv.lostOnce && (srv.lostOnce = true),
  });
  const waits = [];
  const q = new Uploads({ send: srv.send, store: memoryStore(), sleep: async (ms) => waits.push(ms) });
  q.threshold = CHUNK;
  const f = blob(5500, "big.bin");
  q.add(f, { storage: "Files", path: "" });
  await settle(q);
  assert.equal(q.jobs[0].state, "done");
  assert.deepEqual(srv.files.get("big.bin"), Buffer.from(await f.arrayBuffer()));
  const puts = srv.log.filter((r) => r.method === "PUT" && r.from !== undefined).map((r) => r.from);
  assert.deepEqual(puts, [0, 1000, 2000, 3000, 4000, 5000], "each chunk reached the server once");
  assert.deepEqual(waits, [1000, 2000, 4000, 1000]);
  const asked = srv.log.filter((r) => r.method === "GET").length;
  assert.ok(asked >= 2, "asked the server where to go on");
});

test("cancel deletes the staged upload and forgets it", async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const srv = fakeServer();
  const send = async (method, url, opts) => {
    if (method === "PUT" && opts.headers["Content-Range"].startsWith("bytes 1000-")) {
      await Promise.race([gate, new Promise((r) => opts.signal.addEventListener("abort", r))]);
      if (opts.signal.aborted) return { status: -1, ok: false, data: {} };
    }
    return srv.send(method, url, opts);
  };
  const store = memoryStore();
  const q = new Uploads({ send, store, sleep: async () => {} });
  q.threshold = CHUNK;
  const job = q.add(blob(3000, "x.bin"), { storage: "Files", path: "" });
  for (let i = 0; i < 200 && !job.uploadId; i++) await new Promise((r) => setTimeout(r, 1));
  assert.equal(remembered(store).length, 1);
  await q.cancel(job);
  release();
  await settle(q);
  assert.equal(job.state, "cancelled");
  assert.equal(srv.uploads.size, 0, "the server no longer holds the upload");
  assert.equal(srv.files.has("x.bin"), false);
  assert.equal(remembered(store).length, 0);
  assert.equal(store.getItem(KEY), "[]");
});

test("after a reload the same file picked again goes on where the server stopped", async () => {
  const srv = fakeServer({ fault: (req) => (req.method === "PUT" && req.headers["Content-Range"].startsWith("bytes 2000-") && !srv.reloaded ? { status: -1, ok: false, data: {} } : null) });
  const store = memoryStore();
  const f = blob(4200, "movie.bin");
  const first = new Uploads({ send: srv.send, store, sleep: async () => {} });
  first.threshold = CHUNK;
  first.add(f, { storage: "Files", path: "v" });
  await settle(first);
  // The page went away with two chunks sent.
  srv.reloaded = true;
  const again = new Uploads({ send: srv.send, store, sleep: async () => {} });
  again.threshold = CHUNK;
  assert.deepEqual(again.unfinished().map((r) => [r.name, r.size, r.path]), [["movie.bin", 4200, "v"]]);
  const before = srv.log.length;
  again.add(f, { storage: "Files", path: "v" });
  await settle(again);
  assert.equal(again.jobs[0].state, "done");
  assert.deepEqual(srv.files.get("movie.bin"), Buffer.from(await f.arrayBuffer()));
  const later = srv.log.slice(before);
  assert.equal(later.filter((r) => r.path.endsWith("/begin")).length, 0, "no new upload begun");
  assert.deepEqual(later.filter((r) => r.method === "PUT").map((r) => r.from), [2000, 3000, 4000]);
  assert.equal(again.unfinished().length, 0);
});

test("a refusal fails the file with the server's answer and the next one goes on", async () => {
  const srv = fakeServer({ fault: (req) => (req.path.endsWith("/begin") ? { status: 507, ok: false, data: { message: "The server has no room left for this file." } } : null) });
  const q = new Uploads({ send: srv.send, store: memoryStore(), sleep: async () => {} });
  q.threshold = CHUNK;
  q.add(blob(5000, "huge.bin"), { storage: "Files", path: "" });
  q.add(blob(10, "tiny.txt"), { storage: "Files", path: "" });
  await settle(q);
  assert.deepEqual(q.jobs.map((j) => j.state), ["failed", "done"]);
  assert.equal(q.jobs[0].problem.data.message, "The server has no room left for this file.");
});

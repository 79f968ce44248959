// The upload queue of the file manager: at most two files at a time, each
// with its progress. A file larger than one chunk goes through the staged
// upload API (begin, chunks addressed by Content-Range, commit; DELETE on
// cancel) with the chunk size of the begin answer; a smaller one in one
// request to the file manager's upload action. A dropped connection is
// retried with growing waits (1, 2, 4 … 30 s), and a staged upload then
// asks the server how far it got and goes on from there. Unfinished staged
// uploads are remembered in the browser's storage, so that after a reload
// they can be listed and go on when the same file is picked again.
//
// The transport is given: send(method, url, { body, headers, onProgress,
// signal }) -> Promise<{ status, ok, data }>, status 0 for a network
// failure and -1 for an abort.

export const DEFAULT_CHUNK = 8 * 1024 * 1024;
export const KEY = "tavmo.uploads";
const MAX_WAIT = 30000;

export function backoff(attempt) {
  return Math.min(MAX_WAIT, 1000 * 2 ** attempt);
}

// The remembered unfinished uploads: [{ id, name, size, modified, storage, path }].
export function remembered(store) {
  try {
    const list = JSON.parse(store?.getItem(KEY) || "[]");
    return Array.isArray(list) ? list.filter((r) => r && typeof r.id === "string") : [];
  } catch {
    return [];
  }
}

function remember(store, rec) {
  if (!store) return;
  const list = remembered(store).filter((r) => r.id !== rec.id);
  list.push(rec);
  store.setItem(KEY, JSON.stringify(list));
}

function forget(store, id) {
  if (!store) return;
  store.setItem(KEY, JSON.stringify(remembered(store).filter((r) => r.id !== id)));
}

function sameFile(rec, job) {
  return rec.name === job.name && rec.size === job.size && rec.modified === job.modified && rec.storage === job.storage && rec.path === job.path;
}

let serial = 0;

export class Uploads {
  constructor({ base = "", send, store = null, sleep = (ms) => new Promise((r) => setTimeout(r, ms)), concurrency = 2, onChange = () => {}, onDone = () => {} }) {
    this.base = base;
    this.send = send;
    this.store = store;
    this.sleep = sleep;
    this.concurrency = concurrency;
    this.onChange = onChange;
    this.onDone = onDone;
    this.threshold = DEFAULT_CHUNK;
    this.jobs = [];
  }

  // Queues a file (a Blob with name, size and lastModified) for the folder
  // path of storage, under name.
  add(file, { storage, path, name = file.name }) {
    const job = {
      key: ++serial,
      file,
      name,
      size: file.size,
      modified: file.lastModified ?? 0,
      storage,
      path,
      sent: 0,
      state: "queued",
      problem: null,
      uploadId: "",
      controller: null,
    };
    this.jobs.push(job);
    this.changed();
    this.pump();
    return job;
  }

  // Unfinished uploads from an earlier page, none of which is queued now.
  unfinished() {
    return remembered(this.store).filter((r) => !this.jobs.some((j) => j.uploadId === r.id && j.state !== "failed"));
  }

  // Gives up an unfinished upload of an earlier page.
  async discard(rec) {
    forget(this.store, rec.id);
    await this.send("DELETE", `${this.base}/api/files/upload/${encodeURIComponent(rec.id)}`, {});
    this.changed();
  }

  async cancel(job) {
    if (["done", "cancelled"].includes(job.state)) return;
    const wasActive = job.state !== "queued";
    job.state = "cancelled";
    job.controller?.abort();
    this.changed();
    if (wasActive && job.uploadId) {
      forget(this.store, job.uploadId);
      await this.send("DELETE", `${this.base}/api/files/upload/${encodeURIComponent(job.uploadId)}`, {});
    }
    this.pump();
  }

  totals() {
    const live = this.jobs.filter((j) => j.state !== "cancelled");
    const size = live.reduce((n, j) => n + j.size, 0);
    const sent = live.reduce((n, j) => n + (j.state === "done" ? j.size : j.sent), 0);
    return { size, sent };
  }

  clearFinished() {
    this.jobs = this.jobs.filter((j) => !["done", "cancelled"].includes(j.state));
    this.changed();
  }

  changed() {
    this.onChange(this.jobs);
  }

  pump() {
    const active = this.jobs.filter((j) => ["sending", "retrying"].includes(j.state)).length;
    let free = this.concurrency - active;
    for (const job of this.jobs) {
      if (free <= 0) break;
      if (job.state !== "queued") continue;
      free--;
      job.state = "sending";
      this.run(job);
    }
  }

  async run(job) {
    try {
      const ok = job.size > this.threshold ? await this.staged(job) : await this.whole(job);
      if (ok && job.state !== "cancelled") {
        job.state = "done";
        job.sent = job.size;
        this.onDone(job);
      }
    } catch (e) {
      if (job.state !== "cancelled") {
        job.state = "failed";
        job.problem = { status: -2, data: { message: String(e?.message || e) } };
      }
    }
    this.changed();
    this.pump();
  }

  // Sends one request, waiting and trying again while the server cannot be
  // reached; before each new try, resync() may ask where to go on.
  async persist(job, attempt) {
    for (let n = 0; ; n++) {
      if (job.state === "cancelled") return { status: -1, ok: false, data: {} };
      job.controller = new AbortController();
      const r = await attempt(job.controller.signal);
      if (r.status !== 0) {
        if (job.state === "retrying") job.state = "sending";
        return r;
      }
      job.state = "retrying";
      this.changed();
      await this.sleep(backoff(n));
    }
  }

  fail(job, r) {
    if (job.state === "cancelled" || r.status === -1) return false;
    job.state = "failed";
    job.problem = r;
    return false;
  }

  async whole(job) {
    const url = `${this.base}/api/files/manager?${new URLSearchParams({ q: "upload", adapter: job.storage, path: `${job.storage}://${job.path}` })}`;
    const r = await this.persist(job, (signal) => {
      const form = new FormData();
      form.set("path", `${job.storage}://${job.path}`);
      form.append("file", job.file, job.name);
      job.sent = 0;
      return this.send("POST", url, {
        body: form,
        signal,
        onProgress: (n) => {
          job.sent = Math.min(job.size, n);
          this.changed();
        },
      });
    });
    return r.ok ? true : this.fail(job, r);
  }

  async staged(job) {
    const api = `${this.base}/api/files/upload`;
    const at = (id) => `${api}/${encodeURIComponent(id)}`;
    let offset = 0;
    let chunk = this.threshold;
    const earlier = remembered(this.store).find((rec) => sameFile(rec, job));
    if (earlier) {
      const st = await this.persist(job, (signal) => this.send("GET", at(earlier.id), { signal }));
      if (st.ok && st.data.state === "staging") {
        job.uploadId = earlier.id;
        offset = Number(st.data.offset) || 0;
        chunk = Number(st.data.chunk_size) || chunk;
      } else {
        forget(this.store, earlier.id);
      }
    }
    if (!job.uploadId) {
      const begin = await this.persist(job, (signal) =>
        this.send("POST", `${api}/begin`, {
          body: JSON.stringify({ path: `${job.storage}://${job.path}`, name: job.name, size: job.size, mime: job.file.type || "" }),
          headers: { "Content-Type": "application/json" },
          signal,
        }),
      );
      if (!begin.ok) return this.fail(job, begin);
      if (job.state === "cancelled") {
        await this.send("DELETE", at(begin.data.id), {});
        return false;
      }
      job.uploadId = begin.data.id;
      chunk = Number(begin.data.chunk_size) || chunk;
      this.threshold = chunk;
      remember(this.store, { id: job.uploadId, name: job.name, size: job.size, modified: job.modified, storage: job.storage, path: job.path });
    }
    job.sent = offset;
    this.changed();
    while (offset < job.size) {
      const end = Math.min(job.size, offset + chunk);
      const from = offset;
      let lost = false;
      const r = await this.persist(job, async (signal) => {
        if (lost) {
          // Where the server is now: never earlier than it confirmed, never
          // the page's own count.
          const st = await this.send("GET", at(job.uploadId), { signal });
          if (st.status === 0 || !st.ok) return st;
          if (Number(st.data.offset) !== from) return { status: 200, ok: true, data: st.data, resynced: true };
        }
        lost = true;
        return this.send("PUT", at(job.uploadId), {
          body: job.file.slice(from, end),
          headers: { "Content-Range": `bytes ${from}-${end - 1}/${job.size}` },
          signal,
          onProgress: (n) => {
            job.sent = from + Math.min(n, end - from);
            this.changed();
          },
        });
      });
      if (!r.ok) return this.fail(job, r);
      offset = Number(r.data.offset);
      if (!Number.isFinite(offset) || offset < from) return this.fail(job, { status: 500, data: {} });
      job.sent = offset;
      this.changed();
    }
    const done = await this.persist(job, (signal) => this.send("POST", `${at(job.uploadId)}/commit`, { signal }));
    if (!done.ok) return this.fail(job, done);
    forget(this.store, job.uploadId);
    return true;
  }
}

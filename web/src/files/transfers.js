// Copies, moves and archives the server runs as operations (/api/files/copy,
// /move, /archive/create and /archive/extract): each is followed through /api/files/ops/{id} until it ends, with
// its progress, and may be cancelled while it runs.
import { parentOf, wirePath } from "./manager.js";

const RUNNING = ["pending", "running", "cancelling"];

export const running = (op) => RUNNING.includes(op?.status);

// How far an operation is, 0 to 100: by bytes when the server counts them,
// else by items.
export function progress(op) {
  if (!op) return 0;
  if (op.status === "ok") return 100;
  const [done, total] = op.bytes_total ? [op.bytes_done ?? 0, op.bytes_total] : [op.done ?? 0, op.total ?? 0];
  return total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
}

// The body of a copy or move of items (rows of one folder) into a folder.
export function transferBody(items, to) {
  const from = items[0];
  const storage = from.wire.slice(0, from.wire.indexOf("://"));
  return {
    source: items.map((i) => i.wire),
    target: wirePath(to.storage, to.path),
    name: "",
    sourceDir: wirePath(storage, parentOf(from.path)),
  };
}

// jobs: a ref of the list shown; changed(job) is told when one ends.
export function createTransfers(api, jobs, changed, { every = 400 } = {}) {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let stopped = false;
  async function follow(job) {
    while (!stopped && running(job.op)) {
      await sleep(every);
      const r = await api.get(`/api/files/ops/${encodeURIComponent(job.op.id)}`);
      if (r.ok) job.op = r.data;
      else if (r.status !== 0) {
        job.op = { ...job.op, status: "failed" };
        job.problem = r;
      }
      jobs.value = [...jobs.value];
    }
    if (!stopped) changed(job);
  }
  // Follows the operation a call's answer names; the refused answer, or
  // null once it runs. to and from are the folders it changes.
  async function run(kind, call, label, to, from) {
    const r = await call;
    if (!r.ok) return r;
    const op = r.data.op || r.data;
    const job = { key: `${kind}-${op.id}`, kind, label, to, from, op, problem: null };
    jobs.value = [...jobs.value, job];
    follow(job);
    return null;
  }
  return {
    run,
    // A copy or move of items into a folder.
    start: (kind, items, to, label, from) => run(kind, api.post(`/api/files/${kind}`, transferBody(items, to)), label, to, from),
    async cancel(job) {
      const r = await api.post(`/api/files/ops/${encodeURIComponent(job.op.id)}/cancel`);
      if (r.ok && r.data.op) job.op = r.data.op;
      else if (!r.ok) job.problem = r;
      jobs.value = [...jobs.value];
    },
    clear() {
      jobs.value = jobs.value.filter((j) => running(j.op));
    },
    stop() {
      stopped = true;
    },
  };
}

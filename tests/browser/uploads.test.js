// Uploads in the file manager: large files on a slow network through the
// staged upload API, cancelling one, one whose connection drops for three
// seconds, files chosen through the Upload button, an empty folder and a
// name that is taken.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, TMP, call, eventually, withChromium } from "./harness.js";
import { ROWS, listed, openDrive } from "./drive.js";

const MB = 1000 * 1000;

// A file of size random bytes at path; its sha256.
function randomFile(path, size) {
  const hash = createHash("sha256");
  const fd = openSync(path, "w");
  try {
    for (let left = size; left > 0; ) {
      const piece = randomBytes(Math.min(left, 4 * 1024 * 1024));
      writeSync(fd, piece);
      hash.update(piece);
      left -= piece.length;
    }
  } finally {
    closeSync(fd);
  }
  return hash.digest("hex");
}

function sha256(path) {
  return createHash("sha256").update(readFileSync(path)).digest("hex");
}

// The session token of the page's browser context.
async function token(page) {
  return (await page.context().cookies()).find((c) => c.name === "tavmo_session")?.value;
}

// Picks files through the toolbar's Upload button and the system chooser:
// given as bytes, or as a path on this machine, which the chooser's input
// gets by name over the DevTools protocol as a person's choice would give
// it, without the test reading the file into the browser.
async function upload(page, files) {
  const chooser = page.waitForEvent("filechooser");
  await page.click("[role=toolbar] button:has-text('Upload')");
  const picked = await chooser;
  if (typeof files !== "string") return picked.setFiles(files);
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "input.chooser" });
    await cdp.send("DOM.setFileInputFiles", { nodeId, files: [files] });
  } finally {
    await cdp.detach();
  }
}

const bar = (name) => `.fm-uploads [role=progressbar][aria-label="${name}"]`;
const jobState = (name) => `.fm-uploads li.job:has([role=progressbar][aria-label="${name}"]) .job-state`;

async function percentOf(page, name) {
  const v = await page.getAttribute(bar(name), "aria-valuenow").catch(() => null);
  return v === null ? -1 : Number(v);
}

// The staged upload traffic of a page, in the order the page saw it: each
// PUT's first byte, and each answer of the server that says how far an
// upload got (begin, PUT, status).
function stagedTraffic(page) {
  const events = [];
  page.on("request", (req) => {
    if (req.method() !== "PUT" || !req.url().includes("/api/files/upload/")) return;
    const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(req.headers()["content-range"] || "");
    events.push({ put: m ? Number(m[1]) : NaN, end: m ? Number(m[2]) : NaN, url: req.url() });
  });
  page.on("response", (res) => {
    const req = res.request();
    if (!req.url().includes("/api/files/upload") || res.status() !== 200 || req.method() === "DELETE") return;
    if (req.url().endsWith("/commit")) return;
    // Read at once: the browser keeps answers only for a while.
    events.push({ answer: res.json(), method: req.method() });
  });
  return {
    events,
    // The offsets the answers gave, read once the traffic is over.
    async settled() {
      for (const e of events) {
        if (e.answer) e.offset = Number((await e.answer).offset);
      }
      return events;
    },
  };
}

const onFreshServer = withChromium();

describe("uploads in the file manager", () => {
  test("200 MB on a slow network: progress, Cancel, and a connection lost for three seconds", (t) =>
    onFreshServer(t, { name: "browser_uploads_big", dirs: ["Inbox"] }, async (page, srv, ctx, seen) => {
      const big = join(srv.dir, "big.bin");
      const digest = randomFile(big, 200 * MB);
      await openDrive(page, srv, "/drive/local/Inbox");

      // About 40 MB a second up: a 200 MB file takes a few seconds.
      const cdp = await ctx.newCDPSession(page);
      const slow = { offline: false, latency: 20, downloadThroughput: 40 * MB, uploadThroughput: 40 * MB };
      await cdp.send("Network.enable");
      await cdp.send("Network.emulateNetworkConditions", slow);

      // The first: progress rises; Cancel at about 30 % leaves nothing.
      const began = page.waitForResponse((r) => r.url().endsWith("/api/files/upload/begin"));
      await upload(page, big);
      const first = await began;
      assert.equal(first.status(), 200);
      const id = (await first.json()).id;
      assert.ok(id, "the begin answer names the upload");
      const seenPercents = [];
      await eventually(async () => {
        const p = await percentOf(page, "big.bin");
        if (p >= 0 && seenPercents.at(-1) !== p) seenPercents.push(p);
        return p >= 30;
      }, "30 % of the first upload", 60000);
      await page.click(".fm-uploads button[aria-label='Cancel the upload of big.bin']");
      const stopped = seenPercents.at(-1);
      assert.ok(stopped < 80, `cancelled near 30 %, not at ${stopped} %`);
      assert.deepEqual(seenPercents, [...seenPercents].sort((a, b) => a - b), "the progress only rises");
      assert.ok(seenPercents.filter((p) => p > 0 && p < 30).length >= 3, `progress shown on the way: ${seenPercents}`);
      await eventually(async () => (await call(srv, await token(page), "GET", `/api/files/upload/${id}`)).status !== 200, "the cancelled upload gone");
      assert.equal((await page.textContent(jobState("big.bin"))).trim(), "Cancelled.");
      await page.waitForTimeout(500);
      assert.deepEqual(readdirSync(join(srv.files, "Inbox")), [], "no file, whole or partial, in the folder");
      await page.click(".fm-uploads button:has-text('Clear finished')");

      // The second: the network goes away for three seconds at about 40 %.
      const traffic = stagedTraffic(page);
      await upload(page, big);
      await eventually(async () => (await percentOf(page, "big.bin")) >= 40, "40 % of the second upload", 60000);
      await cdp.send("Network.emulateNetworkConditions", { ...slow, offline: true });
      await eventually(async () => (await page.textContent(jobState("big.bin"))).trim() === "Cannot reach the server. Retrying…", "the upload waiting to retry", 10000);
      await page.screenshot({ path: join(ARTEFACTS, "uploads-offline.png") });
      await page.waitForTimeout(3000);
      await cdp.send("Network.emulateNetworkConditions", slow);
      await eventually(async () => (await page.textContent(jobState("big.bin"))).trim() === "Uploaded.", "the second upload done", 120000);
      await eventually(() => existsSync(join(srv.files, "Inbox", "big.bin")), "the file on disk");
      assert.equal(sha256(join(srv.files, "Inbox", "big.bin")), digest);
      await eventually(async () => (await listed(page)).includes("big.bin"), "the file in the listing");
      await page.screenshot({ path: join(ARTEFACTS, "uploads-done.png") });

      // Each PUT starts where the server last said it was: nothing the
      // server confirmed is sent again, nothing is skipped, and after the
      // lost connection the page asked the server before going on.
      const events = await traffic.settled();
      let confirmed = null;
      let asked = false;
      const starts = [];
      for (const e of events) {
        if (e.answer) {
          confirmed = e.offset;
          if (e.method === "GET") asked = true;
          continue;
        }
        assert.equal(e.put, confirmed, `a PUT from ${e.put} after the server confirmed ${confirmed}`);
        if (starts.includes(e.put)) assert.ok(asked, `the chunk from ${e.put} sent again without asking the server`);
        starts.push(e.put);
        asked = false;
      }
      assert.ok(starts.length >= 2 && starts[0] === 0, `PUTs from ${starts}`);
      assert.ok(seen.console.some((l) => /ERR_INTERNET_DISCONNECTED/.test(l)), "the lost connection failed a request");
      const resumed = events.filter((e) => e.method === "GET");
      assert.ok(resumed.length >= 1 && resumed.every((e) => e.offset > 0), "the page asked the server how far it got and went on from there");
      assert.equal(await page.getAttribute(bar("big.bin"), "aria-valuenow"), "100");
      assert.deepEqual(
        seen.console.filter((l) => !/ERR_INTERNET_DISCONNECTED/.test(l)),
        [],
        "no console error but the provoked ones",
      );
      seen.console.length = 0;
    }));

  test("the Upload button, 12 MB, an empty folder and a taken name", (t) =>
    onFreshServer(t, { name: "browser_uploads_names", dirs: ["Empty"], files: { "Notes/same.txt": "the first words" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local/Empty");
      assert.equal((await page.textContent(".fm-empty")).trim(), "This folder is empty. Drop files here or use Upload.");
      assert.equal(await page.locator(ROWS).count(), 0);

      // 12 MB through the chooser: more than one chunk, byte for byte.
      const twelve = randomBytes(12 * MB);
      await upload(page, { name: "twelve.bin", mimeType: "application/octet-stream", buffer: twelve });
      await eventually(() => existsSync(join(srv.files, "Empty", "twelve.bin")), "the 12 MB file on disk", 30000);
      assert.ok(readFileSync(join(srv.files, "Empty", "twelve.bin")).equals(twelve));
      await eventually(async () => (await listed(page)).includes("twelve.bin"), "the file in the listing");
      assert.equal(await page.locator(".fm-empty").count(), 0);

      // A taken name asks; Replace puts the new words in its place.
      await page.goto(`${srv.origin}/drive/local/Notes`);
      await page.waitForSelector(ROWS);
      const same = (words) => ({ name: "same.txt", mimeType: "text/plain", buffer: Buffer.from(words) });
      const disk = (name) => readFileSync(join(srv.files, "Notes", name), "utf8");
      await upload(page, same("the second words"));
      await page.waitForSelector("[role=dialog]");
      assert.equal((await page.textContent("[role=dialog] p")).trim(), "A file named same.txt already exists here.");
      await page.screenshot({ path: join(ARTEFACTS, "uploads-conflict.png") });
      await page.click("[role=dialog] button:has-text('Replace')");
      await eventually(() => disk("same.txt") === "the second words", "the replaced file");

      // Keep both: the new one under a free name, the old one untouched.
      await upload(page, same("the third words"));
      await page.click("[role=dialog] button:has-text('Keep both')");
      await eventually(() => existsSync(join(srv.files, "Notes", "same (1).txt")), "the second copy");
      assert.equal(disk("same (1).txt"), "the third words");
      assert.equal(disk("same.txt"), "the second words");
      await eventually(async () => (await listed(page)).includes("same (1).txt"), "the copy in the listing");

      // Skip: nothing is sent.
      const before = (await listed(page)).sort();
      let sent = 0;
      page.on("request", (r) => {
        if (r.method() !== "GET" && r.url().includes("upload")) sent++;
      });
      await upload(page, same("the fourth words"));
      await page.click("[role=dialog] button:has-text('Skip')");
      await page.waitForTimeout(800);
      assert.equal(sent, 0, "a skipped file is not sent");
      assert.equal(disk("same.txt"), "the second words");
      assert.deepEqual(readdirSync(join(srv.files, "Notes")).sort(), ["same (1).txt", "same.txt"]);
      assert.deepEqual((await listed(page)).sort(), before);
      assert.deepEqual(seen.console, [], "console errors");
    }));
  test("a folder picked and a folder dropped arrive with their trees, a taken folder name asked about; at 390 px the toolbar is one row", (t) =>
    onFreshServer(t, { name: "browser_uploads_folders", dirs: ["Inbox"], viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
      // A tree on this machine, picked with the folder chooser.
      const tree = join(TMP, "browser_uploads_tree");
      rmSync(tree, { recursive: true, force: true });
      for (const [rel, text] of [["Album/2024/june/a.txt", "a"], ["Album/b.txt", "bb"], ["Album/2024/c.txt", "ccc"]]) {
        mkdirSync(dirname(join(tree, rel)), { recursive: true });
        writeFileSync(join(tree, rel), text);
      }
      await openDrive(page, srv, "/drive/local/Inbox");
      const bar = await page.$eval(".fm-toolbar", (el) => el.getBoundingClientRect().height);
      assert.ok(bar < 70, `the toolbar is one row at 390 px, not ${bar} px`);
      await page.screenshot({ path: join(ARTEFACTS, "uploads-toolbar-390.png") });
      const chooser = page.waitForEvent("filechooser");
      await page.click("[role=toolbar] button[name=upload_folder]");
      await (await chooser).setFiles(join(tree, "Album"));
      const onDisk = (rel) => { try { return readFileSync(join(srv.files, "Inbox", rel), "utf8"); } catch { return null; } };
      await eventually(() => onDisk("Album/2024/june/a.txt") === "a" && onDisk("Album/b.txt") === "bb" && onDisk("Album/2024/c.txt") === "ccc", "the picked tree on disk");
      await eventually(async () => (await listed(page)).includes("Album"), "Album in the listing");

      // A folder dropped on the page: its tree walked whole, an empty
      // folder in it made too. Chromium gives a drop's folders as
      // directory entries; these stand for them.
      const drop = (name) => page.evaluate(async (top) => {
        const file = (n, text) => ({ isFile: true, isDirectory: false, name: n, file: (ok) => ok(new File([text], n, { type: "text/plain" })) });
        const dir = (n, children) => ({
          isFile: false, isDirectory: true, name: n,
          createReader: () => { let given = false; return { readEntries: (ok) => { const out = given ? [] : children; given = true; setTimeout(() => ok(out)); } }; },
        });
        const root = dir(top, [file("d.txt", "dddd"), dir("sub", [dir("deep", [file("e.txt", "eeeee")])]), dir("empty", [])]);
        const ev = new Event("drop", { bubbles: true, cancelable: true });
        Object.defineProperty(ev, "dataTransfer", { value: { items: [{ kind: "file", webkitGetAsEntry: () => root }], files: [] } });
        document.querySelector("main.fm-main").dispatchEvent(ev);
      }, name);
      await drop("Dropped");
      await eventually(() => onDisk("Dropped/d.txt") === "dddd" && onDisk("Dropped/sub/deep/e.txt") === "eeeee", "the dropped tree on disk");
      assert.ok(existsSync(join(srv.files, "Inbox", "Dropped", "empty")), "the empty folder was made");

      // The same folder again: asked about; "Keep both" puts it beside.
      await eventually(async () => (await listed(page)).includes("Dropped"), "Dropped in the listing");
      await drop("Dropped");
      await page.waitForSelector("[role=dialog]:has-text('A folder named Dropped already exists here.')");
      await page.screenshot({ path: join(ARTEFACTS, "uploads-folder-taken-390.png") });
      await page.click("[role=dialog] button:has-text('Keep both')");
      await eventually(() => readdirSync(join(srv.files, "Inbox")).filter((n) => n.startsWith("Dropped")).length === 2, "a second Dropped beside the first");
      const second = readdirSync(join(srv.files, "Inbox")).find((n) => n.startsWith("Dropped") && n !== "Dropped");
      await eventually(() => onDisk(`${second}/sub/deep/e.txt`) === "eeeee", "the second tree on disk");
      assert.deepEqual(seen.console, []);
    }));
});

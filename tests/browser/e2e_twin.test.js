// The encrypted-folder formats written by the C++ library (through the
// e2e_vectors tool) and by the browser twin (e2e_twin.js, run in Chromium)
// read each other: key files opened by password and recovery key, names
// sealed on one side opened on the other, long-name stubs with their
// sidecars, and the fixed vectors equal byte for byte.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startChromium } from "./chromium.js";

const HERE = dirname(fileURLToPath(import.meta.url));
const TOOL = process.env.TAVMO_E2E_VECTORS || join(HERE, "../../build/tests/e2e_vectors");
const TMP = process.env.TAVMO_TEST_TMP || tmpdir();
const ARTEFACTS = join(TMP, "artefacts", "browser");

function tool(args, opts = {}) {
  const r = spawnSync(TOOL, args, { encoding: "utf8", ...opts });
  return { rc: r.status, out: r.stdout, err: r.stderr };
}

let chrome, server, origin, page, seen, scratch;

// A page on a loopback origin (WebCrypto needs a secure context) that
// loads the twin and @noble/ciphers through an import map.
function serve() {
  const files = {
    "/": ["text/html", () => `<!doctype html><meta charset="utf-8"><title>e2e twin</title>
<script type="importmap">{"imports":{"@noble/ciphers/":"/noble/"}}</script>
<script type="module">import * as twin from "/twin.js"; window.twin = twin; document.body.dataset.ready = "1";</script>
<body><h1>Encrypted-folder formats: the browser twin against the C++ library</h1><ol id="results"></ol></body>`],
    "/twin.js": ["text/javascript", () => readFileSync(join(HERE, "e2e_twin.js"))],
  };
  return new Promise((resolve) => {
    const s = createServer((req, res) => {
      const path = new URL(req.url, "http://x").pathname;
      if (path === "/favicon.ico") {
        res.writeHead(204).end();
        return;
      }
      let body = null;
      let type = "text/javascript";
      if (files[path]) {
        [type] = files[path];
        body = files[path][1]();
      } else if (/^\/noble\/[a-z0-9_]+\.js$/.test(path)) {
        try {
          body = readFileSync(join(HERE, "node_modules/@noble/ciphers", path.slice("/noble/".length)));
        } catch {}
      }
      if (body == null) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "Content-Type": type }).end(body);
    });
    s.listen(0, "127.0.0.1", () => resolve(s));
  });
}

// Runs fn(twin, arg) in the page; its answer must be JSON.
const inPage = (fn, arg) => page.evaluate(`(${fn})(window.twin, ${JSON.stringify(arg)})`);

async function note(text) {
  await page.evaluate((t) => {
    const li = document.createElement("li");
    li.textContent = t;
    document.getElementById("results").append(li);
  }, text);
}

before(async () => {
  mkdirSync(TMP, { recursive: true });
  scratch = mkdtempSync(join(TMP, "e2e-twin-"));
  chrome = await startChromium(TMP);
  if (chrome.skip) return;
  server = await serve();
  origin = `http://127.0.0.1:${server.address().port}`;
  const ctx = await chrome.browser.newContext();
  page = await ctx.newPage();
  seen = { errors: [], console: [] };
  page.on("console", (m) => m.type() === "error" && seen.console.push(m.text()));
  page.on("pageerror", (e) => seen.errors.push(e.message));
  await page.goto(origin + "/");
  await page.waitForSelector("body[data-ready='1']");
});

after(async () => {
  if (page) {
    mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTEFACTS, "e2e_twin.png"), fullPage: true });
    assert.deepEqual(seen.errors, [], "no script errors");
    assert.deepEqual(seen.console, [], "no console errors");
  }
  await chrome?.close?.();
  server?.close();
});

test("the fixed vectors agree byte for byte", async (t) => {
  if (chrome.skip) return t.skip(chrome.skip);
  const fromTool = JSON.parse(execFileSync(TOOL, ["fixed"], { encoding: "utf8" }));
  const kept = JSON.parse(readFileSync(join(HERE, "../vectors/e2e-fixed.json"), "utf8"));
  assert.deepEqual(fromTool, kept, "the C++ library still writes the kept vectors");
  const fromTwin = await inPage(
    async (twin, v) => ({ ...(await twin.fixedVectors(v.seed, v.password)), ...(await twin.fixedContentVectors(v.seed, v.password)) }),
    kept,
  );
  assert.equal(JSON.stringify(fromTwin), JSON.stringify(kept));
  assert.equal(kept.empty_blob.length, 2 * 113);
  await note(`fixed vectors: the key file, the recovery key, ${kept.names.length} names, the empty blob, a stream and a .tve file are the same on both sides`);
});

test("a key file and names the C++ side wrote open in the browser", async (t) => {
  if (chrome.skip) return t.skip(chrome.skip);
  const key = join(scratch, "cpp.json");
  const made = tool(["create", "--password", "correct horse", "--iter", "10000", "--names", "--out", key]);
  assert.equal(made.rc, 0, made.err);
  const recovery = made.out.match(/recovery key: (\S+)/)[1];
  const marker = readFileSync(key, "utf8");
  assert.match(marker, /"iter":600000/);
  const opened = tool(["open", "--password", "correct horse", key]);
  assert.equal(opened.rc, 0, opened.err);
  const fmk = opened.out.match(/folder key sha256: ([0-9a-f]{64})/)[1];

  const sealed = tool(["seal-name", "--key", key, "--password", "correct horse", "--in-root", "Report.pdf"]);
  assert.equal(sealed.rc, 0, sealed.err);
  const stored = sealed.out.trim();
  assert.match(stored, /^[A-Za-z0-9_-]{23,}$/);
  const long = "x".repeat(150);
  const stub = tool(["seal-name", "--key", key, "--password", "correct horse", "--in-root", long]);
  const [stubName] = stub.out.split("\n");
  assert.equal(stubName.length, 47);
  assert.match(stubName, /\.tvl$/);
  const sidecarName = stub.out.match(/sidecar: (\S+)/)[1];
  const sidecarContent = stub.out.match(/sidecar content: (\S+)/)[1];
  // The recovery key as a person types it: lower case, spaces, o and l.
  const typed = recovery.toLowerCase().replace(/-/g, " ").replace(/0/g, "o").replace(/1/g, "l");

  const got = await inPage(
    async (twin, a) => {
      const m = twin.parseMarker(a.marker);
      const byPassword = await twin.unlockPassword(m, "correct horse");
      const byRecovery = await twin.unlockRecoveryKey(m, a.typed);
      let wrong = "";
      try {
        await twin.unlockPassword(m, "wrong password");
      } catch (e) {
        wrong = e.message;
      }
      const root = byPassword.names.rootId;
      const name = await twin.decryptStoredName(byPassword.names, a.stored, root);
      const sidecars = async (n) => (n === a.sidecarName ? a.sidecarContent + "\n" : null);
      const longName = await twin.decryptStoredName(byRecovery.names, a.stubName, root, sidecars);
      const noSidecar = await twin.decryptStoredName(byRecovery.names, a.stubName, root, null);
      return {
        fmk: twin.hex(await twin.sha256(byPassword.fmk)),
        same: twin.equal(byPassword.fmk, byRecovery.fmk),
        wrong,
        name,
        longName,
        noSidecar,
      };
    },
    { marker, typed, stored, stubName, sidecarName, sidecarContent },
  );
  assert.equal(got.fmk, fmk);
  assert.ok(got.same, "the recovery key opens the same folder key");
  assert.equal(got.wrong, "wrong password");
  assert.deepEqual(got.name, { name: "Report.pdf", state: "decrypted" });
  assert.deepEqual(got.longName, { name: long, state: "decrypted" });
  assert.equal(got.noSidecar.state, "unreadable");
  await note(`C++ to browser: key file opened by password and by "${typed}", Report.pdf read back from ${stored}`);
});

test("a key file and names the browser wrote open in the C++ library", async (t) => {
  if (chrome.skip) return t.skip(chrome.skip);
  const made = await inPage(async (twin) => {
    const c = await twin.createFolder({ password: "pässwörd 🔑", names: true });
    const dir = twin.deriveDirId(c.names, c.names.rootId, "Fotoğraflar");
    const folder = await twin.encryptName(c.names, "Fotoğraflar", c.names.rootId, dir);
    const inner = await twin.encryptName(c.names, "İstanbul.jpg", dir);
    const long = await twin.encryptName(c.names, "ü".repeat(80), c.names.rootId);
    return { marker: c.marker, recovery: c.recoveryKey, fmk: twin.hex(await twin.sha256(c.fmk)), folder, inner, long, dir: twin.b64url(dir) };
  });
  const key = join(scratch, "twin.json");
  writeFileSync(key, made.marker);
  for (const secret of [["--password", "pässwörd 🔑"], ["--recovery", made.recovery]]) {
    const opened = tool(["open", ...secret, key]);
    assert.equal(opened.rc, 0, opened.err);
    assert.match(opened.out, new RegExp(`folder key sha256: ${made.fmk}`));
  }
  const open = (args) => tool(["open-name", "--key", key, "--password", "pässwörd 🔑", ...args]);
  assert.equal(open(["--in-root", made.folder.stored]).out.trim(), "Fotoğraflar");
  assert.equal(open(["--dir", made.dir, made.inner.stored]).out.trim(), "İstanbul.jpg");
  // The folder's id comes from its stored name: the C++ side derives the same.
  const derived = tool(["derive-dir", "--key", key, "--password", "pässwörd 🔑", "--in-root", "Fotoğraflar"]);
  assert.equal(derived.out.trim(), made.dir);
  const sidecars = mkdtempSync(join(scratch, "sidecars-"));
  assert.notEqual(made.long.sidecarName, "");
  writeFileSync(join(sidecars, made.long.sidecarName), made.long.sidecarContent);
  assert.equal(open(["--in-root", "--sidecars", sidecars, made.long.stored]).out.trim(), "ü".repeat(80));
  const misplaced = open(["--dir", made.dir, made.folder.stored]);
  assert.equal(misplaced.rc, 2);
  assert.match(misplaced.err, /cannot be read here/);
  await note("browser to C++: key file opened by password and recovery key, folder and file names read back");
});

test("contents and standalone files written on one side open on the other", async (t) => {
  if (chrome.skip) return t.skip(chrome.skip);
  const key = join(scratch, "content.json");
  assert.equal(tool(["create", "--password", "correct horse", "--out", key]).rc, 0);
  const fmk = tool(["open", "--password", "correct horse", key]).out.match(/folder key sha256: (\S+)/)[1];
  const plain = Buffer.alloc(3 * 1024 * 1024 + 1, 0);
  for (let i = 0; i < plain.length; i++) plain[i] = (i * 7 + (i >> 11)) & 255;
  writeFileSync(join(scratch, "plain"), plain);
  const enc = (args) => tool(["encrypt", "--key", key, "--password", "correct horse", ...args]);
  assert.equal(enc(["--in", join(scratch, "plain"), "--out", join(scratch, "blob")]).rc, 0);
  assert.equal(enc(["--stream", "--in", join(scratch, "plain"), "--out", join(scratch, "stream")]).rc, 0);
  const streamBytes = readFileSync(join(scratch, "stream"));
  assert.equal(streamBytes.length, 97 + 3 * (2 ** 20 + 16) + 17);
  const tveMade = tool(["tve-create", "--password", "tve password", "--name", "Özet.pdf", "--chunk", "16", "--in", join(scratch, "plain"), "--out", join(scratch, "cpp.tve")]);
  assert.equal(tveMade.rc, 0, tveMade.err);
  const tveRecovery = tveMade.out.match(/recovery key: (\S+)/)[1];
  const b64 = (f) => readFileSync(f).toString("base64");

  const got = await inPage(
    async (twin, a) => {
      const m = twin.parseMarker(a.marker);
      const { fmk } = await twin.unlockPassword(m, "correct horse");
      const un = (s) => twin.unb64(s);
      const digest = async (b) => twin.hex(await twin.sha256(b));
      const blob = await twin.decryptContent(fmk, un(a.blob));
      const stream = await twin.decryptContent(fmk, un(a.stream));
      const byRecovery = await twin.readTve(un(a.tve), a.tveRecovery, true);
      // Written here for the C++ side.
      const small = twin.bytes("written in the browser");
      const mine = {
        blob: twin.b64(await twin.encryptContent(fmk, small)),
        stream: twin.b64(await twin.encryptStreamed(fmk, small, 10)),
        tve: twin.b64((await twin.writeTve({ name: "Tarayıcı notu.txt", password: "browser tve pw", plain: small, log2: 10 })).file),
      };
      return {
        fmk: await digest(fmk),
        blob: await digest(blob),
        stream: await digest(stream),
        tveName: byRecovery.name,
        tve: await digest(byRecovery.plain),
        mine,
      };
    },
    { marker: readFileSync(key, "utf8"), blob: b64(join(scratch, "blob")), stream: streamBytes.toString("base64"), tve: b64(join(scratch, "cpp.tve")), tveRecovery },
  );
  const digest = (await import("node:crypto")).createHash("sha256").update(plain).digest("hex");
  assert.equal(got.fmk, fmk);
  assert.equal(got.blob, digest);
  assert.equal(got.stream, digest);
  assert.equal(got.tve, digest);
  assert.equal(got.tveName, "Özet.pdf");

  for (const [name, data] of Object.entries(got.mine)) writeFileSync(join(scratch, `twin.${name}`), Buffer.from(data, "base64"));
  for (const name of ["blob", "stream"]) {
    const out = join(scratch, `twin.${name}.out`);
    const r = tool(["decrypt", "--key", key, "--password", "correct horse", "--in", join(scratch, `twin.${name}`), "--out", out]);
    assert.equal(r.rc, 0, r.err);
    assert.equal(readFileSync(out, "utf8"), "written in the browser");
  }
  const tveOut = join(scratch, "twin.tve.out");
  const opened = tool(["tve-open", "--password", "browser tve pw", "--in", join(scratch, "twin.tve"), "--out", tveOut]);
  assert.equal(opened.rc, 0, opened.err);
  assert.equal(opened.out, "name: Tarayıcı notu.txt\n");
  assert.equal(readFileSync(tveOut, "utf8"), "written in the browser");
  // A chunk changed in the browser's stream: refused, and no output file.
  const bad = readFileSync(join(scratch, "twin.stream"));
  bad[100] ^= 1;
  writeFileSync(join(scratch, "bad.stream"), bad);
  const refused = tool(["decrypt", "--key", key, "--password", "correct horse", "--in", join(scratch, "bad.stream"), "--out", join(scratch, "bad.out")]);
  assert.equal(refused.rc, 2);
  assert.match(refused.err, /content failed authentication/);
  assert.equal(existsSync(join(scratch, "bad.out")), false);
  await note("contents: a 3 MiB + 1 blob, stream and .tve from C++ read in the browser, and the browser's read by C++");
});

test("both sides refuse the same key files with the same sentences", async (t) => {
  if (chrome.skip) return t.skip(chrome.skip);
  const key = join(scratch, "cpp2.json");
  assert.equal(tool(["create", "--password", "correct horse", "--names", "--out", key]).rc, 0);
  const m = JSON.parse(readFileSync(key, "utf8"));
  const zebra = join(scratch, "zebra.json");
  writeFileSync(zebra, JSON.stringify({ ...m, req: ["names", "zebra"] }));
  const cpp = tool(["open", "--password", "correct horse", zebra]);
  assert.equal(cpp.rc, 3);
  assert.equal(cpp.err.trim(), "this folder needs a newer tavmo: unsupported feature(s) zebra");
  const v2req = JSON.stringify({ ...m, v: 2, req: [] });
  const twin = await inPage(
    (twin, a) =>
      a.map((text) => {
        try {
          twin.parseMarker(text);
          return "read";
        } catch (e) {
          return e.message;
        }
      }),
    [readFileSync(zebra, "utf8"), v2req],
  );
  assert.deepEqual(twin, [cpp.err.trim(), "not a tavmo encrypted-folder marker (.tavmo-e2e.json)"]);
  const v2file = join(scratch, "v2req.json");
  writeFileSync(v2file, v2req);
  const cppV2 = tool(["open", "--password", "correct horse", v2file]);
  assert.equal(cppV2.err.trim(), twin[1]);
  await note("a newer feature and a version 2 file with req are refused alike on both sides");
});

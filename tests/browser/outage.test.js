// The browser application while the server's catalogue is down: a
// signed-in person whose session cannot be checked (the server's
// PostgreSQL killed, scripts/postgres-private.sh) is not sent to the
// sign-in page; the page says what is wrong, tries again by itself and
// opens the file manager on the same session once the database is back.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { startChromium } from "./chromium.js";
import { ROWS } from "./drive.js";
import { startTavmo } from "./server.js";

const BIN = process.env.TAVMO_BIN;
const TMP = process.env.TAVMO_TEST_TMP || tmpdir();
const ARTEFACTS = join(TMP, "artefacts", "browser");
const PG = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/postgres-private.sh");

let chrome;

before(async () => {
  assert.ok(BIN, "TAVMO_BIN names the executable");
  mkdirSync(ARTEFACTS, { recursive: true });
  chrome = await startChromium(TMP);
});

after(async () => {
  await chrome?.close?.();
});

function pg(cmd, dir) {
  execFileSync("bash", [PG, cmd, dir], { stdio: ["ignore", "ignore", "pipe"], timeout: 180000 });
}

describe("the browser application during a catalogue outage", () => {
  test("keeps the session, says so in a sentence and comes back by itself", async (t) => {
    if (chrome.skip) return t.skip(chrome.skip);
    const peer = join(TMP, "browser_outage_pg");
    rmSync(peer, { recursive: true, force: true });
    pg("start", peer);
    if (existsSync(join(peer, "skip"))) return t.skip(readFileSync(join(peer, "skip"), "utf8").trim());
    const dsn = `${readFileSync(join(peer, "dsn"), "utf8").trim()} dbname=postgres`;
    const srv = await startTavmo({
      bin: BIN,
      dir: join(TMP, "browser_outage"),
      env: { TAVMO_DB_DRIVER: "postgres", TAVMO_DB_DSN: dsn },
      dirs: ["Documents"],
    });
    const ctx = await chrome.browser.newContext({ locale: "en-US" });
    try {
      const page = await ctx.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(e.message));
      await page.goto(`${srv.origin}/admin/login`);
      await page.fill('input[name="email"]', srv.email);
      await page.fill('input[name="password"]', srv.password);
      await page.click('button[type="submit"]');
      await page.waitForURL(/\/drive\//);
      await page.waitForSelector(ROWS);
      const drive = new URL(page.url()).pathname;
      const session = (await ctx.cookies()).find((c) => c.name === "tavmo_session");
      assert.ok(session, "signed in");

      // The cluster's WAL writer puts the session on disk within 0.6 s.
      await new Promise((r) => setTimeout(r, 1500));
      pg("kill", peer);
      await page.reload();
      await page.waitForSelector("main.signin .lead");
      const said = (await page.textContent("main.signin .lead")).trim();
      assert.match(said, /The catalogue cannot be reached; try again shortly\. The page tries again by itself\./);
      assert.equal(new URL(page.url()).pathname, drive, "not sent to the sign-in page");
      await page.screenshot({ path: join(ARTEFACTS, "catalogue-outage.png") });
      assert.ok((await ctx.cookies()).some((c) => c.name === "tavmo_session" && c.value === session.value));

      // Back: the page asks again by itself and opens the files.
      pg("revive", peer);
      await page.waitForSelector(ROWS, { timeout: 30000 });
      assert.equal(new URL(page.url()).pathname, drive);
      assert.deepEqual(errors, [], "script errors");
    } finally {
      await ctx.close();
      await srv.stop();
      pg("stop", peer);
      rmSync(peer, { recursive: true, force: true });
    }
  });
});

// App interfaces and language packs in Chromium, the apps installed by the
// app tool on the stopped server's data folder. The page of "hello",
// opened directly and inside a frame of the file manager: its own script
// runs, an inline script without the hash does not, eval fails, a fetch of
// another address is refused by the policy with no request leaving the
// browser, and RTCPeerConnection is undefined in the page and in a frame it
// inserts with innerHTML. With the "de" pack running the account's
// language menu offers "Deutsch (de)", also in Turkish, choosing it shows
// the pack's texts (English where the pack has none); an Arabic pack turns
// the page right to left; with the packs switched off they are gone after
// a reload. Console errors other than the policy's own reports fail;
// screenshots kept.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ROWS } from "./drive.js";
import { ARTEFACTS, eventually, signIn, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const APPTOOL = process.env.TAVMO_APPTOOL;

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>hello</title><script src="app.js"></script></head>
<body><h1>Hello</h1><dl>
<dt>RTCPeerConnection</dt><dd id="rtc">…</dd>
<dt>in an inserted frame</dt><dd id="frame">…</dd>
<dt>eval</dt><dd id="eval">…</dd>
<dt>fetch</dt><dd id="fetch">…</dd>
<dt>policy report</dt><dd id="report">…</dd>
<dt>inline script</dt><dd id="inline">did not run</dd>
</dl><div id="holder"></div>
<script>document.getElementById("inline").textContent = "ran";</script>
</body></html>
`;

const SCRIPT = `
window.addEventListener("securitypolicyviolation", (e) => {
  if (e.violatedDirective.startsWith("connect-src")) document.getElementById("report").textContent = e.blockedURI;
});
document.addEventListener("DOMContentLoaded", () => {
  const put = (id, text) => { document.getElementById(id).textContent = text; };
  put("rtc", typeof RTCPeerConnection);
  // The inserted frame is a foreign origin to the sandboxed page: it
  // reports what it sees itself.
  window.addEventListener("message", (e) => { if (e.data && e.data.probe) put("frame", e.data.probe); });
  document.getElementById("holder").innerHTML = '<iframe title="inner" srcdoc="<script src=probe.js></scr' + 'ipt>"></iframe>';
  try { put("eval", String((0, eval)("1 + 1"))); } catch (e) { put("eval", "refused"); }
  fetch("https://example.com/").then(() => put("fetch", "answered"), () => put("fetch", "refused"));
});
`;

const PROBE = `parent.postMessage({ probe: typeof RTCPeerConnection }, "*");
`;

const HELLO = {
  manifest_version: 1,
  name: "hello",
  version: "1.0.0",
  label: { en: "Hello" },
  permissions: ["files:read"],
  ui: {},
  views: [{ id: "v", label: { en: "Hello" }, placement: "page", ui: "index.html" }],
};

const GERMAN = {
  "account.profile": "Ihr Profil",
  "newuser.lang": "Sprache",
  "newuser.tz": "Zeitzone",
  "newuser.name": "Anzeigename",
  "account.password": "Passwort",
  "editor.save": "Speichern",
  "account.saved": "Gespeichert.",
  "account.totp": "Zwei-Faktor-Anmeldung",
  "account.tokens": "API-Schlüssel",
  "app.name": "Tavmo",
};

const ARABIC = { "account.profile": "ملفك الشخصي", "newuser.lang": "اللغة", "editor.save": "حفظ" };

const tool = (srv, args) =>
  execFileSync(APPTOOL, [args[0], join(srv.dir, "data"), ...args.slice(1)], { env: { PATH: "/usr/bin:/bin", TAVMO_TEST_TMP: srv.dir } });

// hello's bundle and manifest written and installed while the server is
// down; the short id of its bundle.
async function withHello(srv) {
  await srv.halt();
  const ui = join(srv.dir, "hello-ui");
  mkdirSync(ui, { recursive: true });
  writeFileSync(join(ui, "index.html"), PAGE);
  writeFileSync(join(ui, "app.js"), SCRIPT);
  writeFileSync(join(ui, "probe.js"), PROBE);
  execFileSync("zip", ["-q", "-X", "-r", "../hello.zip", "."], { cwd: ui });
  writeFileSync(join(srv.dir, "hello.json"), JSON.stringify(HELLO));
  tool(srv, ["install", "--manifest", join(srv.dir, "hello.json"), "--ui", join(srv.dir, "hello.zip"), "--grant", "files:read", "--grant", "ui"]);
  await srv.restart();
  return createHash("sha256").update(readFileSync(join(srv.dir, "hello.zip"))).digest("hex").slice(0, 16);
}

// The policy's own reports on the console are expected; anything else is
// an error.
const unexpected = (lines) => lines.filter((l) => !/Content Security Policy|Content-Security-Policy/.test(l));

async function readPage(frame) {
  await frame.waitForFunction(() => ["fetch", "report", "frame"].every((id) => document.getElementById(id).textContent !== "…"));
  const text = (id) => frame.$eval(`#${id}`, (e) => e.textContent.trim());
  return {
    rtc: await text("rtc"),
    frame: await text("frame"),
    eval: await text("eval"),
    fetch: await text("fetch"),
    report: await text("report"),
    inline: await text("inline"),
  };
}

const CONFINED = { rtc: "undefined", frame: "undefined", eval: "refused", fetch: "refused", report: "https://example.com/", inline: "did not run" };

async function signedIn(page, srv) {
  await page.goto(`${srv.origin}/drive/`);
  await page.waitForSelector('input[name="password"]');
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  await page.waitForSelector(ROWS.split(" ")[0]);
}

describe("app interfaces", () => {
  test("hello's page is confined, directly and in the file manager's frame", (t) => {
    if (!APPTOOL || !existsSync(APPTOOL)) return t.skip("the app tool is not built (TAVMO_APPTOOL)");
    return onFreshServer(t, { name: "browser_appui" }, async (page, srv, ctx, seen) => {
      const S = await withHello(srv);
      const address = `${srv.origin}/_appui/hello/${S}/index.html`;
      const answer = await page.goto(address);
      assert.equal(answer.status(), 200);
      assert.deepEqual(await readPage(page.mainFrame()), CONFINED);
      await page.screenshot({ path: join(ARTEFACTS, "appui-direct.png") });

      // The file manager has the browser's classes; the frame it opens of
      // the app's page has not.
      await signedIn(page, srv);
      assert.equal(await page.evaluate(() => typeof RTCPeerConnection), "function");
      await page.evaluate((src) => {
        const f = document.createElement("iframe");
        f.src = src;
        f.title = "hello";
        f.style.cssText = "position:fixed;right:1em;bottom:1em;width:28em;height:22em;background:#fff;border:2px solid #888;z-index:99";
        document.body.appendChild(f);
      }, address);
      const framed = await (async () => {
        for (let i = 0; i < 100; i++) {
          const f = page.frames().find((x) => x.url() === address);
          if (f) return f;
          await new Promise((r) => setTimeout(r, 100));
        }
        assert.fail("the app's frame did not load");
      })();
      assert.deepEqual(await readPage(framed), CONFINED);
      await page.screenshot({ path: join(ARTEFACTS, "appui-framed.png") });
      assert.deepEqual(unexpected(seen.console), [], "console errors");
      assert.ok(seen.console.length > 0, "the policy reported what it refused");
    });
  });

  test("a language pack adds a language to the menu, and leaves with its app", (t) => {
    if (!APPTOOL || !existsSync(APPTOOL)) return t.skip("the app tool is not built (TAVMO_APPTOOL)");
    return onFreshServer(t, { name: "browser_apppack" }, async (page, srv, ctx, seen) => {
      await srv.halt();
      writeFileSync(join(srv.dir, "de.json"), JSON.stringify({ manifest_version: 1, name: "de", version: "1.0.0", label: { en: "German" }, ui_locales: { de: GERMAN } }));
      tool(srv, ["install", "--manifest", join(srv.dir, "de.json")]);
      writeFileSync(join(srv.dir, "ar.json"), JSON.stringify({ manifest_version: 1, name: "ar", version: "1.0.0", label: { en: "Arabic" }, ui_locales: { ar: ARABIC } }));
      tool(srv, ["install", "--manifest", join(srv.dir, "ar.json")]);
      await srv.restart();

      // In Turkish first: the pack's language is named in its own words.
      await speak(srv, "tr");
      await signedIn(page, srv);
      await page.goto(`${srv.origin}/admin/account`);
      await page.waitForSelector(".account-page");
      const options = () => page.$$eval('select[name="locale"] option', (els) => els.map((e) => e.textContent.trim()));
      assert.ok((await options()).includes("Deutsch (de)"), (await options()).join(", "));
      assert.ok((await options()).includes("Türkçe"), (await options()).join(", "));
      assert.equal((await page.textContent(".account-page h3")).trim(), "Profil");
      await page.screenshot({ path: join(ARTEFACTS, "appui-pack-menu-tr.png") });
      await page.selectOption('select[name="locale"]', "de");
      // Saving a new language loads the page again in it.
      let reloaded = page.waitForEvent("load");
      await page.click('.account-page form button[type="submit"]');
      await eventually(async () => sql(srv, `SELECT locale FROM users WHERE email = '${srv.email}'`) === "de", "the account's language stored");
      await reloaded;
      await page.waitForSelector(".account-page");
      await eventually(async () => (await page.textContent(".account-page h3")).trim() === "Ihr Profil", "the pack's heading");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      // A key the pack lacks speaks English.
      assert.equal(await page.locator('.account-page button:text-is("Change password")').count(), 1);
      await page.screenshot({ path: join(ARTEFACTS, "appui-pack-de.png") });

      // A language written right to left turns the page.
      assert.ok((await options()).includes("العربية (ar)"), (await options()).join(", "));
      await page.selectOption('select[name="locale"]', "ar");
      reloaded = page.waitForEvent("load");
      await page.click('.account-page form button[type="submit"]');
      await eventually(async () => sql(srv, `SELECT locale FROM users WHERE email = '${srv.email}'`) === "ar", "the account's language stored");
      await reloaded;
      await page.waitForSelector(".account-page");
      await eventually(async () => (await page.textContent(".account-page h3")).trim() === ARABIC["account.profile"], "the Arabic heading");
      assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
      await page.screenshot({ path: join(ARTEFACTS, "appui-pack-ar.png") });

      await srv.halt();
      sql(srv, "UPDATE app_plugins SET enabled = 0");
      await srv.restart();
      await page.reload();
      await page.waitForSelector(".account-page");
      assert.ok(!(await options()).some((o) => o.includes("(de)") || o.includes("(ar)")), (await options()).join(", "));
      assert.equal(await page.evaluate(() => document.documentElement.dir), "ltr");
      assert.equal((await page.textContent(".account-page h3")).trim(), "Profile");
      await page.screenshot({ path: join(ARTEFACTS, "appui-pack-gone.png") });
      assert.deepEqual(seen.console, [], "console errors");
    });
  });
});

// What the browser tests share: watching a page for foreign requests and
// script errors, waiting for something to happen, signing in through the
// form, the way into the administration, a value of the server's
// catalogue, calls to the API, the test document server's address, a page
// server of the test's own, and Chromium with a fresh server and a fresh
// browser context per test.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";
import { startChromium } from "./chromium.js";
import { startTavmo } from "./server.js";

// The executable and the scratch folder.
export const BIN = process.env.TAVMO_BIN;
export const TMP = process.env.TAVMO_TEST_TMP || tmpdir();
// Where the screenshots stay.
export const ARTEFACTS = join(TMP, "artefacts", "browser");

// Starts Chromium before the test file's tests and ends it after them;
// the answer's chrome is startChromium's answer from then on.
export function sharedChromium() {
  const shared = { chrome: null };
  before(async () => {
    assert.ok(BIN, "TAVMO_BIN names the executable");
    mkdirSync(ARTEFACTS, { recursive: true });
    shared.chrome = await startChromium(TMP);
  });
  after(async () => {
    await shared.chrome?.close?.();
  });
  return shared;
}

// Chromium for the test file's tests, as sharedChromium; gives
// onFreshServer(t, options, body), freshServer on that Chromium.
export function withChromium() {
  const shared = sharedChromium();
  return (t, options, body) => freshServer(shared.chrome, t, options, body);
}

// Every request the page makes, every script error it raises, and every
// error line of its console.
export function watch(page, origin) {
  const seen = { foreign: [], errors: [], console: [] };
  page.on("console", (m) => {
    if (m.type() === "error") seen.console.push(`${m.text()} ${m.location()?.url || ""}`.trim());
  });
  page.on("request", (req) => {
    const url = req.url();
    if (!url.startsWith(origin + "/") && !/^(data|blob|about):/.test(url)) seen.foreign.push(url);
  });
  page.on("pageerror", (e) => seen.errors.push(e.message));
  return seen;
}

// The test document server that scripts/docserver-fake-private.sh started
// in dir: { base } once it is up, or { skip: reason } when it could not.
export function fakeDocserverIn(dir) {
  let skip = "";
  try {
    skip = readFileSync(join(dir, "skip"), "utf8");
  } catch {}
  if (skip) return { skip };
  return { base: `http://127.0.0.1:${readFileSync(join(dir, "port"), "utf8").trim()}` };
}

// A page server of the test's own on a free loopback port: { base, close }.
export function serve(handler) {
  const server = createServer(handler);
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () =>
      ok({ base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) })));
}

export async function eventually(check, what, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// timeout: how long the sign-in's answer may take, for pages that do work
// of their own before they send it (the server's own bot check).
export async function signIn(page, email, password, { timeout = 30000 } = {}) {
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/auth/login"), { timeout });
  await page.click('button[type="submit"]');
  return answer;
}

// Runs body(page, srv, ctx, seen) on a fresh server in a fresh browser
// context of chrome (from startChromium); the page then must have made no
// request to another origin but those named, and raised no script error.
// seen.console holds the console's error lines for tests that judge them.
export async function freshServer(chrome, t, { name, env = {}, dirs = [], files = {}, storageInData = false, locale = "en-US", foreign = [], viewport }, body) {
  if (chrome.skip) return t.skip(chrome.skip);
  const srv = await startTavmo({ bin: BIN, dir: join(TMP, name), env, dirs, files, storageInData });
  const ctx = await chrome.browser.newContext({ locale, ...(viewport ? { viewport } : {}) });
  try {
    const page = await ctx.newPage();
    const seen = watch(page, srv.origin);
    await body(page, srv, ctx, seen);
    assert.deepEqual(seen.foreign, foreign, "requests to other origins");
    assert.deepEqual(seen.errors, [], "script errors");
  } finally {
    await ctx.close();
    await srv.stop();
  }
}


// Signs in at prefix (the base path) and follows the file manager's link
// named linkText into the administration, which opens on its dashboard,
// then opens its accounts.
export async function intoAdministration(page, srv, prefix, linkText) {
  await page.goto(`${srv.origin}${prefix}/`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/login`);
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  // The sign-in ends in the file manager, at the first storage's address
  // (the bare /drive/ on a server without a storage).
  await page.waitForURL((u) => u.href.startsWith(`${srv.origin}${prefix}/drive/`));
  await page.waitForSelector(`a.barlink:has-text("${linkText}")`);
  await page.click(`a.barlink:has-text("${linkText}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/dashboard`);
  await page.click(`.admin-nav a[href="${prefix}/admin/users"]`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/users`);
  await page.waitForSelector(".admin-nav a");
}

// Signs out through the menu under the person's name in the bar.
export async function signOut(page) {
  await page.click("button.who");
  await page.click("[role=menu] button.signout");
}

// One value of the server's catalogue, read with the sqlite3 program; it
// waits up to 5 s for the server's own writes (bell rows, webhook states)
// instead of failing on a locked database.
export function sql(srv, query) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(srv.dir, "data", "instance.sqlite"), query], {
    encoding: "utf8",
  }).trim();
}

// A call to the server's API outside the browser, as the session token
// (none: signed out); { status, body }.
export async function call(srv, token, method, path, body) {
  const r = await fetch(srv.origin + path, {
    method,
    headers: { "Content-Type": "application/json", ...(token ? { Cookie: `tavmo_session=${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json().catch(() => ({})) };
}

// The session token of a fresh sign-in (the first-run administrator's by
// default).
export async function session(srv, email = srv.email, password = srv.password) {
  const r = await call(srv, "", "POST", "/api/auth/login", { email, password });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.token;
}

// Makes an account through the API as the first-run administrator; its id.
export async function account(srv, email, password = "correct-horse") {
  const made = await call(srv, await session(srv), "POST", "/api/admin/users", { email, password });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  return made.body.id;
}

// Makes a local tenant "acme" and an administrator of it through the API
// as the first-run administrator (a server started multi-tenant), signs
// them in with the tenant's realm and gives the browser their session.
export async function asTenantAdmin(srv, ctx) {
  const token = await session(srv);
  const acme = await call(srv, token, "POST", "/api/admin/providers", { slug: "acme", name: "Acme", auth_type: "local" });
  assert.equal(acme.status, 201, JSON.stringify(acme.body));
  const boss = await call(srv, token, "POST", "/api/admin/users", { email: "boss@acme.test", password: "acme-boss-password-42", role: "admin", provider_id: acme.body.id });
  assert.equal(boss.status, 200, JSON.stringify(boss.body));
  const signedIn = await call(srv, "", "POST", "/api/auth/login", { email: "boss@acme.test", password: "acme-boss-password-42", realm: "acme" });
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
  await ctx.addCookies([{ name: "tavmo_session", value: signedIn.body.token, url: srv.origin }]);
  return { token, tenant: acme.body.id };
}

// Sets the language of the first-run administrator's account.
export async function speak(srv, locale) {
  const r = await call(srv, await session(srv), "PATCH", "/api/auth/profile", { locale });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

// The contrast ratio of an element's text on its background, as the page
// paints them (colours given as rgb() or, for mixed ones, color(srgb ...)).
export function contrastOf(page, selector) {
  return page.$eval(selector, (el) => {
    const channels = (c) => {
      const srgb = /color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)/.exec(c);
      if (srgb) return srgb.slice(1, 4).map(Number);
      return (/rgba?\(([\d.]+), ([\d.]+), ([\d.]+)/.exec(c) || [0, 0, 0, 0]).slice(1, 4).map((v) => Number(v) / 255);
    };
    const luminance = (c) => {
      const [r, g, b] = channels(c).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    // The background seen behind the text: the nearest one that is painted.
    let ground = "rgb(255, 255, 255)";
    for (let node = el; node; node = node.parentElement) {
      const c = getComputedStyle(node).backgroundColor;
      if (c !== "transparent" && !/^rgba\(.*, 0\)$/.test(c)) {
        ground = c;
        break;
      }
    }
    const [a, b] = [luminance(getComputedStyle(el).color), luminance(ground)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
}

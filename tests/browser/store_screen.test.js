// The app store screen in Chromium against the project's test app store
// (scripts/store-peer-private.sh): the operator turns the screen on for
// the role user under Plug-ins, Store screen (a settings rule broken is
// said under its field), connects this server to the store with a
// one-time code (a code the store does not take is said in a sentence)
// and disconnects it; Bob finds App store in his menu, sees the
// catalogue's cards with the icon served through the server, asks for an
// app (a missing reason is said under the box) and the card says
// Requested, and My requests lists it; a viewer has no App store entry.
// Under a base path and in Turkish: Bob asks for an app. The browser asks
// only the server, icons included.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, intoAdministration, signIn, signOut, sql, withChromium } from "./harness.js";
import { storePeer } from "./storepeer.js";

const onFreshServer = withChromium();
const peer = storePeer("browser_store_screen_peer");
const control = (path, body) => peer.control(path, body);

// A 1x1 picture.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const ICON = `${createHash("sha256").update(PNG).digest("hex")}.png`;
const PASSWORD = "store-screen-pw-42";

// Connections keep their key sealed with the server's secret key.
const env = (more = {}) => peer.env({ TAVMO_SECRET_KEY: "store screen test key: 32 bytes!", ...more });

// The peer publishes a key and a catalogue of two apps (grid with its
// icon); the server (under its base path prefix) trusts the store through
// the API; Bob (a user) and Vera (a viewer) get accounts. The operator's
// session token.
async function storeWithCatalogue(srv, prefix = "") {
  await control("/_peer/reset", {});
  const made = await control("/_peer/keys", { keys: [{ id: "k1", use: "index", status: "active" }] });
  const hex = made.keys[0].public_hex;
  const line = `index:k1:${createHash("sha256").update(Buffer.from(hex, "hex")).digest("hex")}`;
  const app = (name, extra) => ({
    name,
    kind: "app",
    publisher: "acme",
    versions: [{ version: "1.2.0", manifest: { sha256: "c".repeat(64) }, permissions: ["settings"] }],
    ...extra,
  });
  const index = {
    schema: 1,
    serial: 4,
    expires_at: new Date(Date.now() + 2 * 3600 * 1000).toISOString().replace(/\.\d+Z$/, "Z"),
    publishers: [{ id: "acme", name: "Acme", verified: true }],
    apps: [
      app("grid", {
        label: { en: "Grid", tr: "Izgara" },
        summary: { en: "Sheets for budgets", tr: "Bütçeler için tablolar" },
        categories: ["office"],
        icon: { url: `${peer.origin}/v1/media/${ICON}`, sha256: ICON.slice(0, 64) },
      }),
      app("notes", { label: { en: "Notes" } }),
    ],
  };
  await control("/_peer/index", { index, sign_with: "k1" });
  await control("/_peer/media", { name: ICON, base64: PNG.toString("base64") });
  const signedIn = await call(srv, "", "POST", `${prefix}/api/auth/login`, { email: srv.email, password: srv.password });
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
  const token = signedIn.body.token;
  const trusted = await call(srv, token, "POST", `${prefix}/api/admin/app-plugins/stores`, { store: peer.origin, fingerprints: [line] });
  assert.equal(trusted.status, 200, JSON.stringify(trusted.body));
  for (const [email, role] of [["bob@screen.test", "user"], ["vera@screen.test", "viewer"]]) {
    const u = await call(srv, token, "POST", `${prefix}/api/admin/users`, { email, password: PASSWORD, role });
    assert.equal(u.status, 200, JSON.stringify(u.body));
  }
  return token;
}

// Signs in at the address and waits for the file manager and its answer
// of whether the store screen is shown.
async function into(page, srv, prefix, email) {
  if (!page.url().startsWith(`${srv.origin}${prefix}/admin/login`)) await page.goto(`${srv.origin}${prefix}/`);
  await page.waitForURL((u) => u.href.startsWith(`${srv.origin}${prefix}/admin/login`));
  await page.waitForSelector('input[name="email"]');
  const shown = page.waitForResponse((r) => r.url() === `${srv.origin}${prefix}/api/app-store`, { timeout: 60000 });
  assert.equal((await signIn(page, email, PASSWORD)).status(), 200);
  await page.waitForURL((u) => u.href.startsWith(`${srv.origin}${prefix}/drive/`));
  assert.equal((await shown).status(), 200);
}

// Signs out and waits for the sign-in page.
async function leave(page, srv) {
  await signOut(page);
  await page.waitForURL((u) => u.href.startsWith(`${srv.origin}/admin/login`));
}

// The entries of the menu under the person's name.
async function menuEntries(page) {
  await page.click("button.who");
  await page.waitForSelector("[role=menu] a");
  return page.$$eval("[role=menu] a[role=menuitem]", (as) => as.map((a) => a.textContent.trim()));
}

// Opens the store from the menu and waits for its cards.
async function openStore(page, srv, prefix, entry) {
  await page.click("button.who");
  await page.click(`[role=menu] a:has-text("${entry}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/store`);
  await page.waitForSelector(".appstore li.store-card[data-app=grid]");
}

describe("the app store screen", () => {
  test("the operator shows it to users and connects the store; Bob asks for an app; a viewer sees nothing", (t) => {
    if (peer.skip) return t.skip(peer.skip);
    return onFreshServer(t, { name: "browser_store_screen", env: env() }, async (page, srv) => {
      await storeWithCatalogue(srv);

      // The operator: groups chosen without a group is said under them.
      await intoAdministration(page, srv, "", "Administration");
      await page.goto(`${srv.origin}/admin/plugins/store-screen`);
      await page.waitForSelector("form.view-form");
      await page.check("form.view-form input[name=enabled]");
      await page.check(`form.view-form .stores-field label[data-store="${peer.origin}"] input`);
      await page.check("form.view-form input[name=audience][value=groups]");
      await page.click("form.view-form button.save");
      await page.waitForSelector("#groups-error");
      assert.equal((await page.textContent("#groups-error")).trim(), "Name at least one group, or show the screen to everyone.");
      assert.equal(sql(srv, "SELECT count(*) FROM app_store_state WHERE state_key LIKE 'view:%'"), "0");
      await page.check("form.view-form input[name=audience][value=roles]");
      await page.check("form.view-form input[name=role-user]");
      await page.click("form.view-form button.save");
      await page.waitForSelector('.notice:has-text("The store screen\'s settings are saved.")');
      assert.ok((await page.textContent(".updated")).startsWith(`Last saved by ${srv.email}, `));
      assert.equal(sql(srv, "SELECT count(*) FROM audit_log WHERE action = 'app_store.view'"), "1");

      // Connecting: a code the store does not take, then the store's own.
      const conn = page.locator(`.connections .connection[data-store="${peer.origin}"]`);
      await conn.locator("input[name=code]").fill("bad");
      await conn.locator("button.connect").click();
      await conn.locator(".field-error").waitFor();
      assert.equal((await conn.locator(".field-error").textContent()).trim(),
        "The store did not take this connection code: it is unknown, used, expired or made for another tavmo address. Make a new one on the store's \"My instances\" page for this tavmo.");
      const { code } = await control("/_peer/codes", { tavmo_origin: srv.origin });
      await conn.locator("input[name=code]").fill(code);
      await conn.locator("button.connect").click();
      await conn.locator(".fingerprint code").waitFor();
      assert.match((await conn.locator(".fingerprint code").textContent()).trim(), /^[0-9a-f]{64}$/);
      assert.ok((await conn.locator(".connected-by").textContent()).startsWith(`Connected by ${srv.email}, `));
      await page.waitForSelector(`.stores-field label[data-store="${peer.origin}"] .connected-mark`);
      await page.screenshot({ path: join(ARTEFACTS, "store-screen-settings.png"), fullPage: true });
      await conn.locator("button.disconnect").click();
      await page.waitForSelector(`.notice:has-text("Disconnected from ${peer.origin}.")`);
      await conn.locator("button.connect").waitFor();
      assert.equal(sql(srv, `SELECT count(*) FROM app_store_state WHERE state_key = 'conn:${peer.origin}'`), "0");
      await leave(page, srv);

      // Bob: App store in his menu, the cards, asking.
      await into(page, srv, "", "bob@screen.test");
      await page.click("button.who");
      await page.waitForSelector('[role=menu] a:has-text("App store")');
      await page.keyboard.press("Escape");
      await openStore(page, srv, "", "App store");
      const grid = page.locator(".appstore li.store-card[data-app=grid]");
      assert.equal((await grid.locator("h3").textContent()).replace(/\s+/g, " ").trim(), "Grid 1.2.0");
      assert.ok((await grid.locator(".publisher").textContent()).includes("verified"));
      assert.equal((await grid.locator(".summary").textContent()).trim(), "Sheets for budgets");
      // The icon came through the server and is drawn.
      await page.waitForFunction(() => document.querySelector("li.store-card[data-app=grid] img.icon")?.naturalWidth > 0);
      assert.ok((await grid.locator("img.icon").getAttribute("src")).startsWith("/api/app-store/media?store="));
      assert.equal(await grid.locator(".badge.state").count(), 0);
      assert.notEqual((await grid.locator(".perms li").first().textContent()).trim(), "settings");
      await grid.locator("button.ask-open").click();
      await grid.locator("button.ask-send").click();
      await grid.locator(".field-error").waitFor();
      assert.equal((await grid.locator(".field-error").textContent()).trim(), "Say why you need it: an administrator decides.");
      await grid.locator("textarea[name=reason]").fill("for budgets");
      await grid.locator("button.ask-send").click();
      await page.waitForSelector('.notice:has-text("Your request for Grid was sent to the administrators.")');
      await page.waitForSelector(".appstore li.store-card[data-app=grid] .badge.state");
      assert.equal((await grid.locator(".badge.state").textContent()).trim(), "Requested");
      await page.waitForSelector(".mine tr[data-request=grid]");
      assert.ok((await page.textContent(".mine tr[data-request=grid] .status")).startsWith("Waiting for an administrator"));
      assert.equal(sql(srv, "SELECT reason FROM plugin_requests WHERE name = 'grid'"), "for budgets");
      await page.screenshot({ path: join(ARTEFACTS, "store-screen-bob.png"), fullPage: true });
      await leave(page, srv);

      // A viewer: no App store entry.
      await into(page, srv, "", "vera@screen.test");
      const entries = await menuEntries(page);
      assert.ok(entries.includes("Trash"), entries.join());
      assert.ok(!entries.includes("App store"), entries.join());
    });
  });

  test("under a base path and in Turkish: Bob asks for an app", (t) => {
    if (peer.skip) return t.skip(peer.skip);
    return onFreshServer(t, { name: "browser_store_screen_tr", env: env({ TAVMO_BASE_PATH: "/files" }), locale: "tr-TR" }, async (page, srv) => {
      const token = await storeWithCatalogue(srv, "/files");
      const put = await call(srv, token, "PUT", "/files/api/admin/app-plugins/store-view", {
        settings: { enabled: true, stores: [peer.origin], audience: "everyone" },
      });
      assert.equal(put.status, 200, JSON.stringify(put.body));
      const bob = await call(srv, "", "POST", "/files/api/auth/login", { email: "bob@screen.test", password: PASSWORD });
      assert.equal(bob.status, 200, JSON.stringify(bob.body));
      const spoken = await call(srv, bob.body.token, "PATCH", "/files/api/auth/profile", { locale: "tr" });
      assert.equal(spoken.status, 200, JSON.stringify(spoken.body));
      await into(page, srv, "/files", "bob@screen.test");
      await openStore(page, srv, "/files", "Uygulama mağazası");
      const grid = page.locator(".appstore li.store-card[data-app=grid]");
      assert.equal((await grid.locator(".summary").textContent()).trim(), "Bütçeler için tablolar");
      assert.ok((await grid.locator("img.icon").getAttribute("src")).startsWith("/files/api/app-store/media?store="));
      await grid.locator("button.ask-open").click();
      await grid.locator("textarea[name=reason]").fill("bütçeler için");
      await grid.locator("textarea[name=reason]").press("Tab");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.waitForSelector('.notice:has-text("Izgara isteğiniz yöneticilere gönderildi.")');
      await page.waitForSelector(".appstore li.store-card[data-app=grid] .badge.state");
      assert.equal((await grid.locator(".badge.state").textContent()).trim(), "İstendi");
      assert.ok((await page.textContent(".mine tr[data-request=grid] .status")).startsWith("Bir yöneticiyi bekliyor"));
      await page.screenshot({ path: join(ARTEFACTS, "store-screen-tr.png"), fullPage: true });
    });
  });
});

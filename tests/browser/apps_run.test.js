// App actions with their views in Chromium, with the convert test guest
// installed by the app tool: a.txt selected and the sibling action run,
// a-result.txt appears; an action with a view opens the app's screen, its
// form is filled and its button starts the job, whose result appears; a
// busy app (a fault put on the view's answer) is said in a sentence; the
// screen in Turkish; a viewer is offered no action that writes, and the
// server refuses one with its sentence. No
// console errors, no foreign requests; screenshots kept.
import assert from "node:assert/strict";
import { join } from "node:path";
import { convertMissing, installConvert } from "./convertapp.js";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, call, eventually, session, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const MANIFEST = {
  manifest_version: 1,
  name: "convert",
  version: "1.0.0",
  label: { en: "Convert" },
  permissions: ["files:read", "files:write"],
  views: [{ id: "ask", placement: "inspector", label: { en: "Ask" }, applies: { kind: "file" } }],
  actions: [
    { id: "convert", label: { en: "Make a result", tr: "Sonuç üret" }, applies: { kind: "file", ext: ["txt"] }, output: { mode: "sibling", name: "{stem}-result{ext}" } },
    { id: "asked", label: { en: "Ask first", tr: "Önce sor" }, view: "ask", applies: { kind: "file", ext: ["txt"] }, output: { mode: "sibling", elsewhere: true } },
  ],
};


async function choose(page, file, action) {
  await page.click(row(file));
  await page.click("[role=toolbar] button[name=apps]");
  await page.waitForSelector(`[role=dialog] button[name=app_convert_${action}]`);
  await page.click(`[role=dialog] button[name=app_convert_${action}]`);
  await page.waitForSelector("[role=dialog] button[name=app_run]");
  await page.click("[role=dialog] button[name=app_run]");
}

const jobStates = (page) => page.$$eval(".fm-transfers li .job-state", (els) => els.map((e) => e.textContent.trim()));
const offeredIn = (page) => page.$$eval("[role=dialog] li button", (els) => els.map((e) => e.getAttribute("name")));

describe("app views", () => {
  test("a sibling result, a view's form starting a job, a busy app, Turkish, and a viewer", (t) => {
    if (convertMissing()) return t.skip(convertMissing());
    const files = { "docs/a.txt": "a\n", "docs/b.txt": "b\n", "docs/c.txt": "c\n" };
    return onFreshServer(t, { name: "browser_apps_run", files }, async (page, srv, ctx, seen) => {
      await installConvert(srv, MANIFEST);
      await openDrive(page, srv, "/drive/local/docs");

      await choose(page, "a.txt", "convert");
      await page.waitForSelector("[role=dialog]", { state: "detached" });
      await eventually(async () => (await jobStates(page)).includes("Done: a-result.txt was added."), "the sibling job's sentence");
      await eventually(async () => (await listed(page)).includes("a-result.txt"), "a-result.txt in the listing");

      // The view first: its form, its button, the job it starts.
      await choose(page, "b.txt", "asked");
      await page.waitForSelector("[role=dialog] input[name=app_field_suffix]");
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Name the result");
      await page.fill("[role=dialog] input[name=app_field_suffix]", "final");
      await page.screenshot({ path: join(ARTEFACTS, "apps-run-view.png") });
      await page.click("[role=dialog] button[name=app_action_go]");
      await page.waitForSelector("[role=dialog]", { state: "detached" });
      await eventually(async () => (await jobStates(page)).includes("Done: b-result.txt was added."), "the view's job");
      await eventually(async () => (await listed(page)).includes("b-result.txt"), "b-result.txt in the listing");

      // A busy app: the view's answer is the server's busy refusal.
      await page.route("**/api/files/plugins/views/convert/ask/event", (route) =>
        route.fulfill({
          status: 503,
          headers: { "Content-Type": "application/json", "Retry-After": "2" },
          body: JSON.stringify({ error: "busy", message: "The app is busy. Try again in a moment.", params: { detail: "" }, detail: "" }),
        }),
      );
      await choose(page, "c.txt", "asked");
      await page.waitForSelector("[role=dialog] button[name=app_action_go]");
      await page.click("[role=dialog] button[name=app_action_go]");
      await page.waitForSelector("[role=dialog] [role=alert]");
      assert.equal((await page.textContent("[role=dialog] [role=alert]")).trim(), "The app is busy. Try again in a moment.");
      await page.screenshot({ path: join(ARTEFACTS, "apps-run-busy.png") });
      await page.unroute("**/api/files/plugins/views/convert/ask/event");
      await page.keyboard.press("Escape");
      await page.waitForSelector("[role=dialog]", { state: "detached" });

      // In Turkish: the actions, the app's screen and its button.
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector(row("c.txt"));
      await page.click(row("c.txt"));
      await page.click("[role=toolbar] button[name=apps]");
      await page.waitForSelector("[role=dialog] button[name=app_convert_asked]");
      assert.deepEqual(await page.$$eval("[role=dialog] li button", (els) => els.map((e) => e.textContent.trim())), ["Sonuç üret", "Önce sor"]);
      await page.click("[role=dialog] button[name=app_convert_asked]");
      await page.click("[role=dialog] button[name=app_run]");
      await page.waitForSelector("[role=dialog] button[name=app_action_go]");
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Sonucu adlandır");
      assert.equal((await page.textContent("[role=dialog] button[name=app_action_go]")).trim(), "Başlat");
      await page.screenshot({ path: join(ARTEFACTS, "apps-run-tr.png") });
      await page.keyboard.press("Escape");

      // A viewer is offered no action that writes beside the file.
      const made = await call(srv, await session(srv), "POST", "/api/admin/users", { email: "vic@example.test", password: "correct-horse", role: "viewer" });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      // The page leaves first: a listing it reloads (a job's change) between
      // the cookies going and the next address would be refused, and the
      // refusal sends it to the sign-in page.
      await page.goto("about:blank");
      await ctx.clearCookies();
      await ctx.addCookies([{ name: "tavmo_session", value: await session(srv, "vic@example.test", "correct-horse"), url: srv.origin }]);
      await page.goto(`${srv.origin}/drive/local/docs`);
      await page.waitForSelector(row("a.txt"));
      await page.click(row("a.txt"));
      await page.click("[role=toolbar] button[name=apps]");
      await page.waitForSelector("[role=dialog] [role=status]");
      assert.equal((await page.textContent("[role=dialog] [role=status]")).trim(), "No app has an action for this selection.");
      await page.screenshot({ path: join(ARTEFACTS, "apps-run-viewer.png") });
      // Asked anyway, the server refuses with its sentence.
      const vic = await session(srv, "vic@example.test", "correct-horse");
      const refused = await call(srv, vic, "POST", "/api/files/plugins/actions/convert/asked/run", { paths: ["local://docs/a.txt"] });
      assert.equal(refused.status, 403, JSON.stringify(refused.body));
      assert.equal(refused.body.message, "Your access to “docs/a.txt” is not enough for this app.");
      // The busy answer was provoked.
      const provoked = (l) => /status of 503 .*\/views\/convert\/ask\/event$/.test(l);
      assert.deepEqual(seen.console.filter((l) => !provoked(l)), [], "console errors");
    });
  });
});

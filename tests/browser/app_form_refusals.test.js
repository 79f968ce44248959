// An app's screen whose answers the server refused (422), in Chromium,
// with the convert test guest installed by the app tool: the view of "Ask
// first" is opened on a.txt; the screen's button is answered with the
// server's "required" refusal (the suffix left empty), which marks the
// field with "This field is required." beside the refusal's sentence; then
// with its "invalid" refusal, which shows the field's own sentence; and the
// same in Turkish (these refusals are put on the view's answer in the
// form the server writes them). On a public page of the pageform test
// guest the server itself refuses the address its answers require and
// drops the answers of hidden fields before the app sees them. No console
// errors; screenshots kept.
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { convertMissing, installConvert, installGuest } from "./convertapp.js";
import { describe, test } from "node:test";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, call, eventually, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const MANIFEST = {
  manifest_version: 1,
  name: "convert",
  version: "1.0.0",
  label: { en: "Convert" },
  permissions: ["files:read", "files:write"],
  views: [{ id: "ask", placement: "inspector", label: { en: "Ask" }, applies: { kind: "file" } }],
  actions: [{ id: "asked", label: { en: "Ask first", tr: "Önce sor" }, view: "ask", applies: { kind: "file", ext: ["txt"] }, output: { mode: "sibling", elsewhere: true } }],
};
const EVENT = "**/api/files/plugins/views/convert/ask/event";

async function openAsk(page) {
  await page.click(row("a.txt"));
  await page.click("[role=toolbar] button[name=apps]");
  await page.waitForSelector("[role=dialog] button[name=app_convert_asked]");
  await page.click("[role=dialog] button[name=app_convert_asked]");
  await page.click("[role=dialog] button[name=app_run]");
  await page.waitForSelector("[role=dialog] input[name=app_field_suffix]");
}

function refuseWith(page, body) {
  return page.route(EVENT, (route) => route.fulfill({ status: 422, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) }));
}

const fieldSentence = (page) => page.textContent("[role=dialog] .field [role=alert]").then((s) => s.trim());
const dialogAlerts = (page) => page.$$eval("[role=dialog] [role=alert]", (els) => els.map((e) => e.textContent.trim()));

describe("app form refusals", () => {
  test("a required field and a malformed answer are marked at their field, in English and Turkish", (t) => {
    if (convertMissing()) return t.skip(convertMissing());
    return onFreshServer(t, { name: "browser_app_form_refusals", files: { "docs/a.txt": "a\n" } }, async (page, srv, ctx, seen) => {
      await installConvert(srv, MANIFEST);
      await openDrive(page, srv, "/drive/local/docs");
      await openAsk(page);

      await refuseWith(page, { error: "required", message: "Fill in the required fields.", fields: ["suffix"] });
      await page.click("[role=dialog] button[name=app_action_go]");
      await page.waitForSelector("[role=dialog] .field [role=alert]");
      assert.equal(await fieldSentence(page), "This field is required.");
      assert.deepEqual(await dialogAlerts(page), ["This field is required.", "Fill in the required fields."]);
      assert.equal(await page.getAttribute("[role=dialog] input[name=app_field_suffix]", "aria-invalid"), "true");
      await page.screenshot({ path: join(ARTEFACTS, "app-form-required.png") });
      await page.unroute(EVENT);

      // A malformed answer: the server's sentence for the field, the typed
      // answer kept.
      await page.fill("[role=dialog] input[name=app_field_suffix]", "x/y");
      await refuseWith(page, {
        error: "invalid",
        message: "Some answers cannot be accepted. Correct the marked fields and try again.",
        fields: ["suffix"],
        invalid: { suffix: "Enter text here." },
        reasons: [{ key: "suffix", reason: "text" }],
      });
      await page.click("[role=dialog] button[name=app_action_go]");
      await page.waitForFunction(() => document.querySelector("[role=dialog] .field [role=alert]")?.textContent.trim() === "Enter text here.");
      assert.equal(await page.inputValue("[role=dialog] input[name=app_field_suffix]"), "x/y");
      assert.deepEqual(await dialogAlerts(page), ["Enter text here.", "Some answers cannot be accepted. Correct the marked fields and try again."]);
      await page.screenshot({ path: join(ARTEFACTS, "app-form-invalid.png") });
      await page.unroute(EVENT);
      await page.keyboard.press("Escape");
      await page.waitForSelector("[role=dialog]", { state: "detached" });

      // In Turkish.
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector(row("a.txt"));
      await openAsk(page);
      await refuseWith(page, { error: "required", message: "Zorunlu alanları doldurun.", fields: ["suffix"] });
      await page.click("[role=dialog] button[name=app_action_go]");
      await page.waitForSelector("[role=dialog] .field [role=alert]");
      assert.equal(await fieldSentence(page), "Bu alan zorunludur.");
      await page.screenshot({ path: join(ARTEFACTS, "app-form-required-tr.png") });
      await page.unroute(EVENT);

      const provoked = (l) => /status of 422 .*\/views\/convert\/ask\/event$/.test(l);
      assert.deepEqual(seen.console.filter((l) => !provoked(l)), [], "console errors");
    });
  });

  test("a public app page: the server refuses a required field the answers show, and drops a hidden one", (t) => {
    const guests = process.env.TAVMO_GUESTS_DIR;
    if (convertMissing() || !existsSync(join(guests, "pageform.wasm"))) return t.skip("the app tool and the pageform test guest are not built");
    const manifest = {
      manifest_version: 1,
      name: "pageform",
      version: "1.0.0",
      label: { en: "Page form" },
      permissions: ["files:read", "public_pages"],
      public_pages: [{ id: "form", label: { en: "Stay in touch" }, pin: "optional" }],
      actions: [{ id: "publish", label: { en: "Publish" }, applies: { kind: "file" }, output: { mode: "none" } }],
    };
    return onFreshServer(t, { name: "browser_app_form_refusals_page", files: { "docs/a.txt": "a\n" } }, async (page, srv, ctx, seen) => {
      await installGuest(srv, manifest, "pageform");
      const admin = await session(srv);
      const run = await call(srv, admin, "POST", "/api/files/plugins/actions/pageform/publish/run", { items: [{ path: "local://docs/a.txt" }], params: {} });
      assert.equal(run.status, 202, JSON.stringify(run.body));
      await eventually(async () => {
        const op = (await call(srv, admin, "GET", `/api/files/ops/${run.body.op.id}`)).body;
        return (op.op || op).status === "ok";
      }, "the publish job");
      let message = sql(srv, `SELECT message FROM app_plugin_jobs WHERE id = '${run.body.job_id}'`);
      if (message.startsWith("i18n:")) message = JSON.parse(message.slice(5)).en;
      const link = JSON.parse(message);

      // Contact yes shows the address, which is then required.
      await page.goto(`${srv.origin}/s/${link.token}`);
      await page.waitForSelector(".app-surface select[name=app_field_contact]");
      await page.selectOption(".app-surface select[name=app_field_contact]", "yes");
      await page.click(".app-surface button[name=app_action_send]");
      await page.waitForSelector(".app-surface .field [role=alert]");
      assert.equal((await page.textContent(".app-surface .field [role=alert]")).trim(), "This field is required.");
      assert.equal((await page.textContent("main p.error")).trim(), "Fill in the required fields.");
      await page.screenshot({ path: join(ARTEFACTS, "app-form-page-required.png"), fullPage: true });

      // Contact no hides it: the app receives no address.
      await page.selectOption(".app-surface select[name=app_field_contact]", "no");
      const [answer] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("/event")), page.click(".app-surface button[name=app_action_send]")]);
      assert.equal(answer.status(), 200, await answer.text());
      await page.waitForSelector(".app-surface p");
      const got = JSON.parse((await page.textContent(".app-surface p")).trim());
      assert.equal(got.contact, "no");
      assert.equal("email" in got, false, JSON.stringify(got));
      assert.equal("B" in got || "C" in got, false, JSON.stringify(got));
      await page.screenshot({ path: join(ARTEFACTS, "app-form-page-passed.png"), fullPage: true });

      const provoked = (l) => /status of 422 /.test(l);
      assert.deepEqual(seen.console.filter((l) => !provoked(l)), [], "console errors");
    });
  });
});

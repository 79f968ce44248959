// An app's screen whose answers the server refused (422), in Chromium,
// with the convert test guest installed by the app tool: the view of "Ask
// first" is opened on a.txt; the screen's button is answered with the
// server's "required" refusal (the suffix left empty), which marks the
// field with "This field is required." beside the refusal's sentence; then
// with its "invalid" refusal, which shows the field's own sentence; and the
// same in Turkish. A public app page (the pages test guest's link) marks
// the field its refusal lists the same way. The refusals are put on the
// event's answer in the form the server writes them. No console errors;
// screenshots kept.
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

  test("a public app page marks the field its refusal lists", (t) => {
    const guests = process.env.TAVMO_GUESTS_DIR;
    if (convertMissing() || !existsSync(join(guests, "pages.wasm"))) return t.skip("the app tool and the pages test guest are not built");
    const manifest = {
      manifest_version: 1,
      name: "pages",
      version: "1.0.0",
      label: { en: "Contracts" },
      permissions: ["files:read", "files:write", "files:lock", "public_pages"],
      public_pages: [{ id: "sign", label: { en: "Sign the contract" }, pin: "optional" }],
      actions: [{ id: "publish", label: { en: "Publish" }, applies: { kind: "file", ext: ["txt"] }, output: { mode: "none" } }],
    };
    return onFreshServer(t, { name: "browser_app_form_refusals_page", files: { "docs/contract.txt": "the contract\n" } }, async (page, srv, ctx, seen) => {
      await installGuest(srv, manifest, "pages");
      const admin = await session(srv);
      const run = await call(srv, admin, "POST", "/api/files/plugins/actions/pages/publish/run", { items: [{ path: "local://docs/contract.txt" }], params: {} });
      assert.equal(run.status, 202, JSON.stringify(run.body));
      await eventually(async () => {
        const op = (await call(srv, admin, "GET", `/api/files/ops/${run.body.op.id}`)).body;
        return (op.op || op).status === "ok";
      }, "the publish job");
      const link = JSON.parse(sql(srv, `SELECT message FROM app_plugin_jobs WHERE id = '${run.body.job_id}'`));

      // The page's screen asks for an address; its answer is refused.
      let answers = 0;
      await page.route("**/api/public/s/*/event", (route) => {
        answers += 1;
        const form = { title: { en: "Stay in touch" }, nodes: [{ id: "f", type: "form", props: { fields: [{ key: "email", type: "string", label: { en: "E-mail" } }] } }], actions: [{ id: "send", label: { en: "Send" }, primary: true }] };
        const body = answers === 1 ? { surface: form } : { error: "required", message: "Fill in the required fields.", fields: ["email"] };
        return route.fulfill({ status: answers === 1 ? 200 : 422, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      });
      await page.goto(`${srv.origin}/s/${link.token}`);
      await page.waitForSelector("form.pin input");
      await page.fill("form.pin input", link.pin);
      await page.click("form.pin button");
      await page.waitForSelector(".app-surface input[name=app_field_email]");
      await page.click(".app-surface button[name=app_action_send]");
      await page.waitForSelector(".app-surface .field [role=alert]");
      assert.equal((await page.textContent(".app-surface .field [role=alert]")).trim(), "This field is required.");
      assert.equal((await page.textContent("main > [role=alert], main p.error")).trim(), "Fill in the required fields.");
      await page.screenshot({ path: join(ARTEFACTS, "app-form-page-required.png"), fullPage: true });
      await page.unroute("**/api/public/s/*/event");

      const provoked = (l) => /status of (401|422) /.test(l);
      assert.deepEqual(seen.console.filter((l) => !provoked(l)), [], "console errors");
    });
  });
});

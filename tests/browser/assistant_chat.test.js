// The file assistant in the file manager, in Chromium, with the project's
// test model provider scripted: a folder made by the assistant shows in the
// listing and its Undo takes it away, a public link waits for approval and
// Decline leaves no link, an item of an end-to-end folder sent along is
// refused in a sentence and starts no conversation, Stop during a long
// reply leaves the stopped note, the conversation list deletes all after a
// confirmation, and the person's own setting to approve every change; at
// the root in English, under a base path in Turkish.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { modelProvider } from "./llm.js";
import { ARTEFACTS, call, eventually, sql, withChromium } from "./harness.js";
import { listed, openDrive, row } from "./drive.js";

const onFreshServer = withChromium();
const KEY = { TAVMO_SECRET_KEY: "browser assistant chat key of 32 bytes" };
const FILES = { "report.txt": "quarterly figures\n", "safe/.tavmo-e2e.json": "{\"version\":1}", "safe/a.txt": "ciphertext\n" };

const text = (pieces, extra = {}) => ({ turn: { model: "m", blocks: [{ text: pieces }], stop: "stop" }, ...extra });
const tool = (id, name, args) => ({
  turn: { model: "m", blocks: [{ tool: name, id, args: [JSON.stringify(args)] }], stop: "tool_calls" },
});

// The first administrator's session under the base path prefix.
async function sessionAt(srv, prefix) {
  const r = await call(srv, "", "POST", `${prefix}/api/auth/login`, { email: srv.email, password: srv.password });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.token;
}

async function switchOn(srv, llm, prefix = "", more = {}) {
  const token = await sessionAt(srv, prefix);
  if (more.locale) assert.equal((await call(srv, token, "PATCH", `${prefix}/api/auth/profile`, { locale: more.locale })).status, 200);
  const r = await call(srv, token, "PATCH", `${prefix}/api/admin/assistant`,
    { enabled: true, provider: "openai", base_url: `${llm.base}/v1`, model: "m", api_key: "sk-browser-chat" });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function ask(page, message) {
  await page.fill("#assistant-message", message);
  await page.click(".assistant-compose button[name=send]");
}

// The console lines of refused calls, as "status path".
function refusedCalls(seen) {
  return seen.console.map((l) => /status of (\d+).*?(\/api\/\S+)/.exec(l)?.slice(1).join(" ") ?? l);
}

async function chatFlow(page, srv, llm, prefix, words) {
  await openDrive(page, srv, "/drive/local", prefix);
  await page.click("[role=toolbar] button[name=assistant]");
  await page.waitForSelector(".assistant-panel");
  assert.equal((await page.textContent(".assistant-none")).trim(), words.none);

  // A folder made, shown in the listing, undone.
  llm.play([tool("c1", "file_mkdir", { path: "local://x" }), text(["Done", "."])]);
  await ask(page, "make a folder x");
  await page.waitForSelector(".assistant-step.done");
  assert.equal((await page.textContent(".assistant-step.done .assistant-step-label")).trim(), words.newFolder);
  assert.equal((await page.textContent(".assistant-step.done .assistant-step-status")).trim(), words.done);
  await page.waitForSelector(".assistant-msg.reply:has-text('Done.')");
  await eventually(async () => (await listed(page)).includes("x"), "the new folder in the listing");
  await page.screenshot({ path: join(ARTEFACTS, `assistant-chat-done${words.suffix}.png`) });
  await page.click(".assistant-step.done button.assistant-undo");
  await page.waitForSelector(".assistant-step.undone");
  await eventually(async () => !(await listed(page)).includes("x"), "the folder gone from the listing");
  assert.equal(existsSync(join(srv.files, "x")), false);
}

describe("the file assistant in a browser", () => {
  test("at the root: a folder and its undo, a declined link, an encrypted item, Stop, delete all, the setting", (t) => {
    const llm = modelProvider();
    if (llm.skip) return t.skip(`no test model provider: ${llm.skip}`);
    return onFreshServer(t, { name: "browser_assistant_chat", env: KEY, files: FILES }, async (page, srv, ctx, seen) => {
      await switchOn(srv, llm);
      await chatFlow(page, srv, llm, "", { none: "No conversations yet.", newFolder: "New folder", done: "Done", suffix: "" });
      assert.equal(await page.locator(".assistant-list li").count(), 1);

      // A public link waits for the person; declined, none is made.
      llm.play([tool("s1", "file_share", { path: "local://report.txt" }), text(["No link then."])]);
      await ask(page, "share the report");
      await page.waitForSelector(".assistant-waiting");
      assert.ok((await page.textContent(".assistant-question")).includes("local://report.txt"));
      await page.screenshot({ path: join(ARTEFACTS, "assistant-chat-approval.png") });
      await page.click(".assistant-waiting button[name=decline]");
      await page.waitForSelector(".assistant-step.denied");
      assert.equal((await page.textContent(".assistant-step.denied .assistant-step-status")).trim(), "Declined");
      assert.equal(await page.locator(".assistant-waiting").count(), 0);
      assert.equal(sql(srv, "SELECT count(*) FROM shares"), "0");

      // The end-to-end folder selected and sent: refused, nothing stored.
      await page.click(".assistant-list button[name=new_conversation]");
      await page.click(row("safe"));
      await page.waitForSelector(".assistant-with .chip:has-text('local://safe')");
      await ask(page, "what is in there?");
      await page.waitForSelector(".assistant-problem");
      assert.equal((await page.textContent(".assistant-problem p")).trim(),
        "Encrypted folders, encrypted files and the vault never go to the AI assistant.");
      assert.equal(await page.locator(".assistant-list li").count(), 1);
      assert.equal(sql(srv, "SELECT count(*) FROM assistant_conversations"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "assistant-chat-encrypted.png") });
      await page.click(row("report.txt"));

      // Stop during a long reply: the stopped note.
      llm.play([text(Array(60).fill("word "), { piece_delay: 0.2 })]);
      await ask(page, "tell me a long story");
      await page.waitForSelector(".assistant-msg.reply:has-text('word')");
      await page.click(".assistant-compose button[name=stop]");
      await page.waitForSelector(".assistant-note:has-text('You stopped this request.')");
      await page.waitForSelector(".assistant-compose button[name=send]");
      assert.equal(await page.locator(".assistant-list li").count(), 2);

      // Delete all, after a confirmation.
      await page.click(".assistant-list button[name=delete_all]");
      await page.waitForSelector(".assistant-confirm");
      await page.click(".assistant-confirm button[name=confirm_delete_all]");
      await page.waitForSelector(".assistant-none");
      assert.equal(sql(srv, "SELECT count(*) FROM assistant_conversations"), "0");

      // The person's own setting.
      await page.click("button.who");
      await page.click("[role=menu] [role=menuitem]:has-text('AI assistant')");
      await page.waitForSelector(".assistant-prefs input[name=confirm_all]");
      await page.check(".assistant-prefs input[name=confirm_all]");
      await page.waitForSelector(".assistant-prefs .notice[role=status]");
      const stored = sql(srv, "SELECT doc FROM user_prefs WHERE surface = 'assistant'");
      assert.equal(JSON.parse(stored).confirm_all, true, stored);
      await page.screenshot({ path: join(ARTEFACTS, "assistant-prefs.png") });
      assert.deepEqual(refusedCalls(seen), ["403 /api/files/assistant/chat"]);
    }).finally(llm.stop);
  });

  test("under a base path, in Turkish: a folder and its undo", (t) => {
    const llm = modelProvider();
    if (llm.skip) return t.skip(`no test model provider: ${llm.skip}`);
    return onFreshServer(t, { name: "browser_assistant_chat_tr", locale: "tr-TR", env: { ...KEY, TAVMO_BASE_PATH: "/files" }, files: FILES },
      async (page, srv, ctx, seen) => {
        await switchOn(srv, llm, "/files", { locale: "tr" });
        await chatFlow(page, srv, llm, "/files", { none: "Henüz konuşma yok.", newFolder: "Yeni klasör", done: "Yapıldı", suffix: "-tr" });
        assert.equal((await page.textContent("[role=toolbar] button[name=assistant]")).trim(), "Asistan");
        assert.deepEqual(seen.console, []);
      }).finally(llm.stop);
  });
});

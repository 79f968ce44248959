// The hosted sign-up in Chromium against the private SMTP sink and the
// project's test payment provider (scripts/paypeer-private.sh): a person
// asks for the space "acme", is told where the link went, opens the link
// from the mail and is told the space is ready; a taken and a reserved
// name and a spent link say so in sentences. The tenant's administrator
// then pays for the paid plan by card at the provider's page and comes
// back to see the payment received and the new plan. In Turkish, the form
// and a refusal in the page's language.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, BIN, TMP, call, eventually, session, sharedChromium, sql, watch } from "./harness.js";
import { startTavmo } from "./server.js";

const shared = sharedChromium();
const SMTP = fileURLToPath(new URL("../../scripts/smtp-private.sh", import.meta.url));
const PAY = fileURLToPath(new URL("../../scripts/paypeer-private.sh", import.meta.url));
const PLANS = JSON.stringify([
  { id: "free", name: "Free", limits: { storage_bytes: 1073741824, max_users: 3 } },
  { id: "pro", name: "Pro", price_monthly: "9 EUR", stripe_price_id: "price_1", limits: { storage_bytes: 107374182400, max_users: 20 } },
]);

// A peer one of the scripts starts in dir: { port, dir, stop } or { skip }.
function peer(script, dir) {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  execFileSync("bash", [script, "start", dir], { stdio: "ignore" });
  const stop = () => {
    execFileSync("bash", [script, "stop", dir], { stdio: "ignore" });
    rmSync(dir, { recursive: true, force: true });
  };
  if (existsSync(join(dir, "skip"))) {
    const skip = readFileSync(join(dir, "skip"), "utf8").trim();
    stop();
    return { skip };
  }
  return { port: readFileSync(join(dir, "port"), "utf8").trim(), dir, stop };
}

// The confirmation link in the newest mail the sink took.
function linkInMail(sink) {
  const mails = readdirSync(join(sink.dir, "mail")).filter((f) => f.endsWith(".eml")).sort();
  if (!mails.length) return "";
  const text = readFileSync(join(sink.dir, "mail", mails[mails.length - 1]), "utf8").replace(/=\r?\n/g, "").replace(/=3D/g, "=");
  return /https?:\/\/[^\s"<>]*\/signup\/verify\?token=[0-9a-f]{64}/.exec(text)?.[0] || "";
}

// A server with the sign-up on, its mail at the sink and its payments at
// the provider; body(page, srv, ctx, seen, pay).
async function onSignupServer(t, name, locale, body) {
  const chrome = shared.chrome;
  if (chrome.skip) return t.skip(chrome.skip);
  const sink = peer(SMTP, join(TMP, `${name}_smtp`));
  if (sink.skip) return t.skip(`no SMTP sink: ${sink.skip}`);
  t.after(sink.stop);
  const pay = peer(PAY, join(TMP, `${name}_pay`));
  if (pay.skip) return t.skip(`no payment provider: ${pay.skip}`);
  t.after(pay.stop);
  pay.base = `http://127.0.0.1:${pay.port}`;
  const srv = await startTavmo({
    bin: BIN,
    dir: join(TMP, name),
    env: {
      TAVMO_CLOUD: "1",
      TAVMO_MULTI_TENANT: "true",
      TAVMO_CLOUD_PLANS: PLANS,
      STRIPE_SECRET: "sk_test",
      STRIPE_WEBHOOK_SECRET: "whsec",
      TAVMO_CLOUD_PAYMENT_API_BASE: pay.base,
      TAVMO_SMTP_HOST: "127.0.0.1",
      TAVMO_SMTP_PORT: sink.port,
      TAVMO_SMTP_FROM: "Tavmo <noreply@cloud.test>",
    },
  });
  const ctx = await chrome.browser.newContext({ locale });
  try {
    writeFileSync(join(pay.dir, "webhook_url"), `${srv.origin}/api/cloud/billing/webhook\n`);
    await eventually(() => sql(srv, "SELECT count(*) FROM settings WHERE setting_key='smtp.verified_at'") === "1", "the SMTP check");
    const page = await ctx.newPage();
    const seen = watch(page, srv.origin);
    await body(page, srv, ctx, seen, pay, sink);
    assert.deepEqual(seen.errors, [], "script errors");
    // The only other origin is the payment provider's page.
    assert.deepEqual(seen.foreign.filter((u) => !u.startsWith(pay.base + "/")), [], "requests to other origins");
  } finally {
    await ctx.close();
    await srv.stop();
  }
}

// Console errors are only the refusals the page words itself.
function onlyRefusals(seen) {
  for (const line of seen.console) {
    assert.match(line, /Failed to load resource: the server responded with a status of (400|404|409) .*\/api\/cloud\/(signup|verify)$/, line);
  }
}

async function signUp(page, email, slug, name = "") {
  await page.fill("input[name=email]", email);
  await page.fill("input[name=slug]", slug);
  if (name) await page.fill("input[name=name]", name);
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/cloud/signup"));
  await page.click("button[type=submit]");
  return answer;
}

describe("hosted sign-up in a browser", () => {
  test("sign up, confirm from the mail, refusals, and a paid plan by card", (t) =>
    onSignupServer(t, "browser_signup", "en-US", async (page, srv, ctx, seen, pay, sink) => {
      await page.goto(`${srv.origin}/signup`);
      await page.waitForSelector("text=Your space starts on the Free plan: free. · 1 GB of storage · up to 3 people");
      // The live rule under the name field.
      await page.fill("input[name=slug]", "-acme");
      await page.waitForSelector("#slug-rule.field-error");
      assert.equal((await signUp(page, "ann@example.org", "Acme", "Acme Ltd")).status(), 202);
      await page.waitForSelector(".sent:has-text('We sent a link to ann@example.org; it works for 24 hours.')");
      await page.screenshot({ path: join(ARTEFACTS, "signup-sent.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT enabled || '|' || plan || '|' || name FROM providers WHERE slug='acme'"), "0|free|Acme Ltd");

      // A taken and a reserved name, under the field.
      await page.goto(`${srv.origin}/signup`);
      await page.waitForSelector("input[name=slug]");
      assert.equal((await signUp(page, "bob@example.org", "acme")).status(), 409);
      await page.waitForSelector("#slug-rule:has-text('The name acme is taken. Choose another one.')");
      assert.equal((await signUp(page, "bob@example.org", "billing")).status(), 400);
      await page.waitForSelector("#slug-rule:has-text('The name billing is reserved. Choose another one.')");
      await page.screenshot({ path: join(ARTEFACTS, "signup-reserved.png"), fullPage: true });

      // The link from the mail makes the space ready; it works once.
      const link = linkInMail(sink);
      assert.ok(link.startsWith(`${srv.origin}/signup/verify?token=`), link);
      await page.goto(link);
      await page.waitForSelector(".ready:has-text('Your space acme is ready – sign in.')");
      assert.equal(new URL(page.url()).search, "", "the code left the address bar");
      await page.screenshot({ path: join(ARTEFACTS, "signup-ready.png"), fullPage: true });
      assert.equal(sql(srv, "SELECT enabled FROM providers WHERE slug='acme'"), "1");
      await page.goto(link);
      await page.waitForSelector(".expired:has-text('This link has expired or was used.')");
      onlyRefusals(seen);

      // The space's administrator pays for Pro by card.
      const tenant = sql(srv, "SELECT id FROM providers WHERE slug='acme'");
      const boss = await call(srv, await session(srv), "POST", "/api/admin/users", { email: "ann@example.org", password: "acme-boss-password-42", role: "admin", provider_id: Number(tenant) });
      assert.equal(boss.status, 200, JSON.stringify(boss.body));
      const signedIn = await call(srv, "", "POST", "/api/auth/login", { email: "ann@example.org", password: "acme-boss-password-42", realm: "acme" });
      assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
      await ctx.addCookies([{ name: "tavmo_session", value: signedIn.body.token, url: srv.origin }]);
      await page.goto(`${srv.origin}/admin/tenant`);
      await page.waitForSelector(".tenant-plans .current:has-text('You are on the Free plan.')");
      await page.waitForSelector(".plan-offer:has-text('Pro') :text('9 EUR a month')");
      await page.screenshot({ path: join(ARTEFACTS, "signup-plans.png"), fullPage: true });
      await page.click(".plan-offer button:has-text('Pay by card')");
      await page.waitForURL((u) => u.href.startsWith(`${pay.base}/pay/`));
      await page.click("#pay");
      await page.waitForURL((u) => u.pathname === "/admin/tenant");
      await page.waitForSelector(".tenant-plans .changed:has-text('Your plan is now Pro.')", { timeout: 30000 });
      assert.equal(new URL(page.url()).search, "", "the return query is gone");
      await page.waitForSelector(".tenant-plans .current:has-text('You are on the Pro plan.')");
      await page.screenshot({ path: join(ARTEFACTS, "signup-paid.png"), fullPage: true });
      assert.match(sql(srv, "SELECT plan || '|' || billing_ref FROM providers WHERE slug='acme'"), /^pro\|sub_test_\d+$/);
      onlyRefusals(seen);
    }));

  test("in Turkish: the form and a taken name", (t) =>
    onSignupServer(t, "browser_signup_tr", "tr-TR", async (page, srv, ctx, seen) => {
      await page.goto(`${srv.origin}/signup`);
      await page.waitForSelector("text=Alanınızı oluşturun");
      assert.equal((await signUp(page, "ann@example.org", "acme")).status(), 202);
      await page.waitForSelector(".sent:has-text('ann@example.org adresine bir bağlantı gönderdik; 24 saat geçerlidir.')");
      await page.goto(`${srv.origin}/signup`);
      await page.waitForSelector("input[name=slug]");
      assert.equal((await signUp(page, "bob@example.org", "ACME")).status(), 409);
      await page.waitForSelector("#slug-rule:has-text('acme adı alınmış. Başka bir ad seçin.')");
      await page.screenshot({ path: join(ARTEFACTS, "signup-tr.png"), fullPage: true });
      onlyRefusals(seen);
    }));
});

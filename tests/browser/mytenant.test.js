// One's own tenant in Chromium: the operator picks the tenant, sees its
// realm and platform address, a domain pending with the CNAME line to
// copy, adding and checking refused in a sentence while the domain service
// is not running, a wrong-name certificate refused under the certificate
// box and a right one stored with its end of validity, and the
// internal-address switch; a tenant's administrator has no such switch,
// and an LDAP provider whose test fails says why and saves nothing; a
// domain deleted after a confirmation under a base path in Turkish; and a
// single-tenant install that says it has one tenant.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { SECTIONS } from "../../web/src/admin/sections.js";
import { ARTEFACTS, TMP, asTenantAdmin, call, intoAdministration, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const ENV = { TAVMO_SECRET_KEY: "browser my-tenant test key of 32 bytes", TAVMO_MULTI_TENANT: "true", TAVMO_TENANT_DOMAIN: "tenants.test" };

// A certificate and key for name made by openssl; { cert, key }.
function certificate(name) {
  const dir = join(TMP, `mytenant-certs-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", join(dir, `${name}.key`), "-out", join(dir, `${name}.crt`), "-days", "30", "-subj", `/CN=${name}`, "-addext", `subjectAltName=DNS:${name}`], { stdio: "ignore" });
  return { cert: readFileSync(join(dir, `${name}.crt`), "utf8"), key: readFileSync(join(dir, `${name}.key`), "utf8") };
}

// A tenant Acme made by the operator, with a pending domain of its own
// (rows the domain service would add); the tenant's id.
async function acmeWithDomain(srv, prefix = "") {
  const signedIn = await call(srv, "", "POST", `${prefix}/api/auth/login`, { email: srv.email, password: srv.password });
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
  const made = await call(srv, signedIn.body.token, "POST", `${prefix}/api/admin/providers`, { slug: "acme", name: "Acme", auth_type: "local" });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  sql(srv, `INSERT INTO provider_domains (provider_id, domain, status) VALUES (${made.body.id}, 'files.acme.test', 'pending')`);
  return made.body.id;
}

// Every console error is a refused request the page words itself, or the
// administration's probe of a platform section refused to a tenant.
const PROBES = SECTIONS.filter((s) => s.platform).map((s) => s.probe);
function onlyRefusals(seen) {
  for (const line of seen.console) {
    if (line.includes("status of 403") && PROBES.some((p) => line.endsWith(p))) continue;
    assert.match(line, /Failed to load resource: the server responded with a status of (400|409|503) .*\/api\/admin\/tenant/, line);
  }
}

async function intoMyTenant(page, srv, prefix, admin, section) {
  await intoAdministration(page, srv, prefix, admin);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/tenant`);
}

describe("my tenant in a browser", () => {
  test("at the root: the operator's tenant, a pending domain, certificates and the switch", (t) =>
    onFreshServer(t, { name: "browser_mytenant", env: ENV }, async (page, srv, ctx, seen) => {
      const id = await acmeWithDomain(srv);
      await intoMyTenant(page, srv, "", "Administration", "This tenant");
      await page.waitForSelector(".my-tenant select[name=tenant]");
      await page.selectOption(".my-tenant select[name=tenant]", String(id));
      await page.waitForSelector(".tenant-facts .realm:has-text('acme')");
      assert.equal(new URL(page.url()).searchParams.get("tenant"), String(id), "the address keeps the tenant");
      assert.equal((await page.textContent(".tenant-facts .platform-address")).trim(), "acme.tenants.test");

      const domain = page.locator('li.domain[data-domain="files.acme.test"]');
      assert.equal((await domain.locator(".badge.status").textContent()).trim(), "pending");
      assert.equal(await domain.locator(".cname input").inputValue(), "files.acme.test. CNAME acme.tenants.test.");

      // Without the domain service adding and checking say so.
      await page.fill(".add-domain input[name=domain]", "docs.acme.test");
      await page.press(".add-domain input[name=domain]", "Enter");
      await page.waitForSelector(".add-domain .field-error:has-text('Adding and checking domains is not available on this server yet.')");
      await domain.locator("button.check-now").click();
      await page.waitForSelector(".tenant-domains .banner:has-text('Adding and checking domains is not available on this server yet.')");
      assert.equal(sql(srv, "SELECT count(*) FROM provider_domains"), "1");

      // A certificate for another name is refused under the certificate box.
      await domain.locator("button.certificate").click();
      const other = certificate("files.other.test");
      await domain.locator("textarea[name=cert_pem]").fill(other.cert);
      await domain.locator("textarea[name=key_pem]").fill(other.key);
      await domain.locator("button.store-certificate").click();
      const under = domain.locator("label:has(textarea[name=cert_pem]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "The certificate is not valid for this domain.");
      assert.equal(sql(srv, "SELECT length(tls_cert_pem) FROM provider_domains"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-wrong-name.png"), fullPage: true });

      const right = certificate("files.acme.test");
      await domain.locator("textarea[name=cert_pem]").fill(right.cert);
      await domain.locator("textarea[name=key_pem]").fill(right.key);
      await domain.locator("button.store-certificate").click();
      await page.waitForSelector(".tenant-domains .notice:has-text('The certificate for files.acme.test is stored.')");
      await domain.locator(".cert:has-text('Own certificate for files.acme.test, valid until')").waitFor();
      assert.ok(sql(srv, "SELECT tls_key_sealed FROM provider_domains").startsWith("enc:v1:"));

      // The operator's switch.
      await page.check(".insecure input[name=allow_insecure_auth]");
      await page.waitForSelector('.my-tenant > .notice:has-text("The tenant\'s providers may now reach internal addresses.")');
      assert.equal(sql(srv, `SELECT allow_insecure_auth FROM providers WHERE id = ${id}`), "1");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-operator.png"), fullPage: true });
      onlyRefusals(seen);
    }));

  test("at 390 px: a tenant's administrator, no switch, a failing LDAP test saves nothing", (t) =>
    onFreshServer(t, { name: "browser_mytenant_admin", env: ENV, viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
      await asTenantAdmin(srv, ctx);
      await page.goto(`${srv.origin}/admin/tenant`);
      await page.waitForSelector(".tenant-facts .realm:has-text('acme')");
      assert.equal(await page.$(".insecure"), null, "a tenant's administrator has no internal-address switch");
      assert.equal(await page.$("select[name=tenant]"), null, "nor a tenant picker");

      await page.click("button.add-provider");
      await page.selectOption(".provider-form select[name=driver]", "ldap");
      await page.fill(".provider-form input[name=url]", "ldap://127.0.0.1:9");
      await page.fill(".provider-form input[name=base_dn]", "dc=acme,dc=test");
      await page.fill(".provider-form input[name=label]", "Acme directory");
      await page.check(".provider-form input[name=start_tls]");
      assert.ok(await page.isChecked(".provider-form input[name=enabled]"));
      await page.click(".provider-form button.save");
      await page.waitForSelector(".tenant-providers .banner");
      assert.equal((await page.textContent(".tenant-providers .banner")).trim(), "The test failed, so it was not switched on. Switch it on anyway?");
      await page.waitForSelector(".provider-form .checks.fail li.fail");
      const failed = (await page.textContent(".provider-form .checks li.fail")).trim();
      assert.equal(failed, "Could not connect to 127.0.0.1:9: the address is on an internal network, which this tenant's providers may not reach.");
      assert.equal(sql(srv, "SELECT count(*) FROM auth_instances WHERE origin = 'tenant'"), "0");
      assert.equal(await page.inputValue(".provider-form input[name=url]"), "ldap://127.0.0.1:9", "what was typed stays");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-ldap-failed-390.png"), fullPage: true });

      // Saved switched off, it stays; its test from the form says the same.
      await page.uncheck(".provider-form input[name=enabled]");
      await page.click(".provider-form button.save");
      await page.waitForSelector(".tenant-providers .notice:has-text('Sign-in provider acme-ldap added.')");
      const row = page.locator('.tenant-providers tr[data-name="acme-ldap"]');
      assert.equal((await row.locator("td.state").textContent()).trim(), "Stopped");
      await row.locator("button.edit").click();
      assert.equal(await page.inputValue(".provider-form input[name=url]"), "ldap://127.0.0.1:9");
      await page.click(".provider-form button.test");
      await page.waitForSelector(".provider-form .checks.fail .summary:has-text('The test failed.')");
      assert.equal((await page.textContent(".provider-form .checks li.fail")).trim(), failed);
      await page.click(".provider-form button.cancel");
      await row.locator("button.delete").click();
      await page.click(".tenant-providers .confirm button.confirm-delete");
      await page.waitForSelector(".tenant-providers .notice:has-text('Sign-in provider acme-ldap deleted.')");
      assert.equal(sql(srv, "SELECT count(*) FROM auth_instances WHERE origin = 'tenant'"), "0");
      onlyRefusals(seen);
    }));

  test("under a base path in Turkish: a domain deleted after a confirmation", (t) =>
    onFreshServer(t, { name: "browser_mytenant_tr", locale: "tr-TR", env: { ...ENV, TAVMO_BASE_PATH: "/files" } }, async (page, srv, ctx, seen) => {
      const id = await acmeWithDomain(srv, "/files");
      const signedIn = await call(srv, "", "POST", "/files/api/auth/login", { email: srv.email, password: srv.password });
      const spoken = await call(srv, signedIn.body.token, "PATCH", "/files/api/auth/profile", { locale: "tr" });
      assert.equal(spoken.status, 200, JSON.stringify(spoken.body));
      await intoMyTenant(page, srv, "/files", "Yönetim", "Bu kiracı");
      await page.selectOption(".my-tenant select[name=tenant]", String(id));
      const domain = page.locator('li.domain[data-domain="files.acme.test"]');
      await domain.waitFor();
      assert.equal((await domain.locator(".badge.status").textContent()).trim(), "bekliyor");
      await domain.locator("button.certificate").click();
      const other = certificate("files.other.test");
      await domain.locator("textarea[name=cert_pem]").fill(other.cert);
      await domain.locator("textarea[name=key_pem]").fill(other.key);
      await domain.locator("button.store-certificate").click();
      await domain.locator("label:has(textarea[name=cert_pem]) .field-error:has-text('Sertifika bu alan adı için geçerli değil.')").waitFor();
      await domain.locator("button.delete-domain").click();
      await domain.locator(".confirm:has-text('files.acme.test alan adı silinsin mi?')").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-delete-tr.png"), fullPage: true });
      await domain.locator("button.confirm-delete").click();
      await page.waitForSelector(".tenant-domains .notice:has-text('files.acme.test alan adı silindi.')");
      assert.equal(sql(srv, "SELECT count(*) FROM provider_domains"), "0");
      onlyRefusals(seen);
    }));

  test("a single-tenant install says it has one tenant", (t) =>
    onFreshServer(t, { name: "browser_mytenant_single", env: { TAVMO_SECRET_KEY: ENV.TAVMO_SECRET_KEY } }, async (page, srv, ctx, seen) => {
      await intoMyTenant(page, srv, "", "Administration", "This tenant");
      await page.waitForSelector(".my-tenant .single:has-text('This install has one tenant, its own.')");
      assert.equal(await page.$(".tenant-providers"), null, "no forms");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-single.png") });
      onlyRefusals(seen);
    }));
});

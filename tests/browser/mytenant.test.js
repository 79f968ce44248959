// One's own tenant in Chromium, the server's DNS questions answered by the
// private DNS server (scripts/dns-peer-private.sh): the operator picks the
// tenant, sees its realm and platform address, adds a domain that is
// pending with the CNAME line to copy and the sentence of what the check
// found, points it and checks it now to see it active, is told in a
// sentence that an address is no domain name, has a key of another
// certificate and a wrong-name certificate refused under the certificate
// box and a right one stored with its end of validity (the key never shown
// again), and the internal-address switch; a tenant's administrator has no
// such switch, and an LDAP provider whose test fails says why and saves
// nothing; under a base path in Turkish the same add, check and a delete
// after a confirmation; and a single-tenant install that says it has one
// tenant.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { ARTEFACTS, TMP, asTenantAdmin, call, intoAdministration, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const ENV = { TAVMO_SECRET_KEY: "browser my-tenant test key of 32 bytes", TAVMO_MULTI_TENANT: "true", TAVMO_TENANT_DOMAIN: "tenants.test" };
const DNS_PEER = fileURLToPath(new URL("../../scripts/dns-peer-private.sh", import.meta.url));

// The private DNS server in a folder of its own: { address, zone(text),
// stop }, or { skip } when it cannot start.
function dnsServer() {
  const dir = mkdtempSync(join(TMP, "browser-dns-"));
  execFileSync("bash", [DNS_PEER, "start", dir], { stdio: "ignore" });
  const stop = () => {
    execFileSync("bash", [DNS_PEER, "stop", dir], { stdio: "ignore" });
    rmSync(dir, { recursive: true, force: true });
  };
  if (existsSync(join(dir, "skip"))) {
    const skip = readFileSync(join(dir, "skip"), "utf8").trim();
    stop();
    return { skip };
  }
  return {
    address: `127.0.0.1:${readFileSync(join(dir, "port"), "utf8").trim()}`,
    zone: (text) => {
      writeFileSync(join(dir, "zone.partial"), text);
      renameSync(join(dir, "zone.partial"), join(dir, "zone"));
    },
    stop,
  };
}

// A certificate and key for name made by openssl; { cert, key }.
function certificate(name) {
  const dir = join(TMP, `mytenant-certs-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", join(dir, `${name}.key`), "-out", join(dir, `${name}.crt`), "-days", "30", "-subj", `/CN=${name}`, "-addext", `subjectAltName=DNS:${name}`], { stdio: "ignore" });
  return { cert: readFileSync(join(dir, `${name}.crt`), "utf8"), key: readFileSync(join(dir, `${name}.key`), "utf8") };
}

// A tenant Acme made by the operator; its id.
async function acme(srv, prefix = "") {
  const signedIn = await call(srv, "", "POST", `${prefix}/api/auth/login`, { email: srv.email, password: srv.password });
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
  const made = await call(srv, signedIn.body.token, "POST", `${prefix}/api/admin/providers`, { slug: "acme", name: "Acme", auth_type: "local" });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  return made.body.id;
}

// Adds name through the page's form and waits for its row.
async function addDomain(page, name) {
  await page.fill(".add-domain input[name=domain]", name);
  await page.press(".add-domain input[name=domain]", "Enter");
  const row = page.locator(`li.domain[data-domain="${name}"]`);
  await row.waitFor();
  return row;
}

// Every console error is a refused request the page words itself (the
// administration asks no platform section whether it is there: the
// capabilities answer says).
function onlyRefusals(seen) {
  for (const line of seen.console) {
    assert.match(line, /Failed to load resource: the server responded with a status of (400|409|503) .*\/api\/admin\/tenant/, line);
  }
}

async function intoMyTenant(page, srv, prefix, admin, section) {
  await intoAdministration(page, srv, prefix, admin);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}${prefix}/admin/tenant`);
}

describe("my tenant in a browser", () => {
  test("at the root: the operator's tenant, a domain added and checked, certificates and the switch", (t) => {
    const dns = dnsServer();
    if (dns.skip) return t.skip(`no private DNS server: ${dns.skip}`);
    t.after(dns.stop);
    return onFreshServer(t, { name: "browser_mytenant", env: { ...ENV, TAVMO_DNS_SERVER: dns.address } }, async (page, srv, ctx, seen) => {
      const id = await acme(srv);
      await intoMyTenant(page, srv, "", "Administration", "This tenant");
      await page.waitForSelector(".my-tenant select[name=tenant]");
      await page.selectOption(".my-tenant select[name=tenant]", String(id));
      await page.waitForSelector(".tenant-facts .realm:has-text('acme')");
      assert.equal(new URL(page.url()).searchParams.get("tenant"), String(id), "the address keeps the tenant");
      assert.equal((await page.textContent(".tenant-facts .platform-address")).trim(), "acme.tenants.test");

      // Added before its record exists: pending, and the check says why.
      const domain = await addDomain(page, "shop.example");
      await page.waitForSelector(".tenant-domains .notice:has-text('The domain shop.example is added.')");
      assert.equal((await domain.locator(".badge.status").textContent()).trim(), "pending");
      assert.equal(await domain.locator(".cname input").inputValue(), "shop.example. CNAME acme.tenants.test.");
      assert.equal((await domain.locator(".check-error").textContent()).trim(), "shop.example does not resolve at all.");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-pending.png"), fullPage: true });

      // An address is no domain name; the form says so under the field.
      await page.fill(".add-domain input[name=domain]", "10.0.0.1");
      await page.press(".add-domain input[name=domain]", "Enter");
      await page.waitForSelector(".add-domain .field-error:has-text('Type a domain name such as files.example.com.')");
      assert.equal(sql(srv, "SELECT count(*) FROM provider_domains"), "1");

      // The owner creates the record; Check now makes the domain active.
      dns.zone("shop.example CNAME acme.tenants.test.\n");
      await domain.locator("button.check-now").click();
      await page.waitForSelector(".tenant-domains .notice:has-text('shop.example checked: active.')");
      await domain.locator(".badge.status:has-text('active')").waitFor();
      assert.equal(await domain.locator(".check-error").count(), 0, "an active domain has nothing to explain");
      assert.equal(sql(srv, "SELECT status FROM provider_domains"), "active");

      // A key of another certificate, then a certificate for another name,
      // are refused under the certificate box.
      await domain.locator("button.certificate").click();
      const other = certificate("files.other.test");
      const right = certificate("shop.example");
      const under = domain.locator("label:has(textarea[name=cert_pem]) .field-error");
      await domain.locator("textarea[name=cert_pem]").fill(right.cert);
      await domain.locator("textarea[name=key_pem]").fill(other.key);
      await domain.locator("button.store-certificate").click();
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "The key does not belong to this certificate.");
      await domain.locator("textarea[name=cert_pem]").fill(other.cert);
      await domain.locator("button.store-certificate").click();
      await domain.locator("label:has(textarea[name=cert_pem]) .field-error:has-text('The certificate is not valid for this domain.')").waitFor();
      assert.equal(sql(srv, "SELECT length(tls_cert_pem) FROM provider_domains"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-wrong-name.png"), fullPage: true });

      await domain.locator("textarea[name=cert_pem]").fill(right.cert);
      await domain.locator("textarea[name=key_pem]").fill(right.key);
      await domain.locator("button.store-certificate").click();
      await page.waitForSelector(".tenant-domains .notice:has-text('The certificate for shop.example is stored.')");
      await domain.locator(".cert:has-text('Own certificate for shop.example, valid until')").waitFor();
      assert.ok(sql(srv, "SELECT tls_key_sealed FROM provider_domains").startsWith("enc:v1:"));
      // The stored key is never shown again, nor sent to the page.
      await domain.locator("button.certificate").click();
      assert.equal(await domain.locator("textarea[name=key_pem]").inputValue(), "");
      assert.ok(!(await page.content()).includes("PRIVATE KEY"), "no key in the page");

      // The operator's switch.
      await page.check(".insecure input[name=allow_insecure_auth]");
      await page.waitForSelector('.my-tenant > .notice:has-text("The tenant\'s providers may now reach internal addresses.")');
      assert.equal(sql(srv, `SELECT allow_insecure_auth FROM providers WHERE id = ${id}`), "1");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-operator.png"), fullPage: true });
      onlyRefusals(seen);
    });
  });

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

  test("under a base path in Turkish: a domain added, checked and deleted after a confirmation", (t) => {
    const dns = dnsServer();
    if (dns.skip) return t.skip(`no private DNS server: ${dns.skip}`);
    t.after(dns.stop);
    const env = { ...ENV, TAVMO_BASE_PATH: "/files", TAVMO_DNS_SERVER: dns.address };
    return onFreshServer(t, { name: "browser_mytenant_tr", locale: "tr-TR", env }, async (page, srv, ctx, seen) => {
      const id = await acme(srv, "/files");
      const signedIn = await call(srv, "", "POST", "/files/api/auth/login", { email: srv.email, password: srv.password });
      const spoken = await call(srv, signedIn.body.token, "PATCH", "/files/api/auth/profile", { locale: "tr" });
      assert.equal(spoken.status, 200, JSON.stringify(spoken.body));
      await intoMyTenant(page, srv, "/files", "Yönetim", "Bu kiracı");
      await page.selectOption(".my-tenant select[name=tenant]", String(id));
      await page.waitForSelector(".tenant-facts .realm:has-text('acme')");
      dns.zone("shop.example A 192.0.2.10\n");
      const domain = await addDomain(page, "shop.example");
      assert.equal((await domain.locator(".badge.status").textContent()).trim(), "bekliyor");
      await domain.locator(".check-error:has-text('shop.example bir CNAME kaydı yerine kendi adres kayıtlarına sahip.')").waitFor();
      await page.fill(".add-domain input[name=domain]", "10.0.0.1");
      await page.press(".add-domain input[name=domain]", "Enter");
      await page.waitForSelector(".add-domain .field-error:has-text('files.example.com gibi bir alan adı yazın.')");
      dns.zone("shop.example CNAME ACME.TENANTS.TEST.\n");
      await domain.locator("button.check-now").click();
      await domain.locator(".badge.status:has-text('etkin')").waitFor();
      await domain.locator("button.certificate").click();
      const other = certificate("files.other.test");
      await domain.locator("textarea[name=cert_pem]").fill(certificate("shop.example").cert);
      await domain.locator("textarea[name=key_pem]").fill(other.key);
      await domain.locator("button.store-certificate").click();
      await domain.locator("label:has(textarea[name=cert_pem]) .field-error:has-text('Anahtar bu sertifikaya ait değil.')").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-active-tr.png"), fullPage: true });
      await domain.locator("button.delete-domain").click();
      await domain.locator(".confirm:has-text('shop.example alan adı silinsin mi?')").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-delete-tr.png"), fullPage: true });
      await domain.locator("button.confirm-delete").click();
      await page.waitForSelector(".tenant-domains .notice:has-text('shop.example alan adı silindi.')");
      assert.equal(sql(srv, "SELECT count(*) FROM provider_domains"), "0");
      onlyRefusals(seen);
    });
  });

  test("a single-tenant install says it has one tenant", (t) =>
    onFreshServer(t, { name: "browser_mytenant_single", env: { TAVMO_SECRET_KEY: ENV.TAVMO_SECRET_KEY } }, async (page, srv, ctx, seen) => {
      await intoMyTenant(page, srv, "", "Administration", "This tenant");
      await page.waitForSelector(".my-tenant .single:has-text('This install has one tenant, its own.')");
      assert.equal(await page.$(".tenant-providers"), null, "no forms");
      await page.screenshot({ path: join(ARTEFACTS, "mytenant-single.png") });
      onlyRefusals(seen);
    }));
});

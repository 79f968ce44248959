// The account page's ways in for other programs, in Chromium, each proved
// with the real client fed the values the page shows: WebDAV (PROPFIND),
// an S3 access key (awscli), an SSH key (sftp), FTPS (lftp) and an NFS
// export (nfs-ls); turning a key or an export off and deleting a key shut
// the client out, and a key turned on again lets it back in.
// On a server with its doors closed and no key, each part says so.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";
import { ROWS } from "./drive.js";
import { ARTEFACTS, TMP, signIn, sql, withChromium } from "./harness.js";
import { freePort } from "./server.js";

const run = promisify(execFile);
const onFreshServer = withChromium();
const KEY = "browser-test-secret-key-0123456789abcdef";
const panel = (title) => `.panel:has(h3:text-is("${title}"))`;
const field = (page, name) => page.inputValue(`input[name="${name}"]`);

// { ok, out } of a client run; never throws on its exit status.
async function client(cmd, args, { input, env } = {}) {
  const p = run(cmd, args, { timeout: 30000, env: { ...process.env, ...env } });
  if (input !== undefined) {
    p.child.stdin.end(input);
  }
  try {
    const r = await p;
    return { ok: true, out: r.stdout + r.stderr };
  } catch (e) {
    return { ok: false, out: `${e.stdout || ""}${e.stderr || ""}${e.message}` };
  }
}

async function intoAccount(page, srv) {
  await page.goto(`${srv.origin}/drive/`);
  await page.waitForSelector('input[name="password"]');
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  await page.waitForSelector(ROWS.split(" ")[0]);
  await page.click("button.who");
  await page.click('[role=menu] a:has-text("Account")');
  await page.waitForURL(`${srv.origin}/admin/account`);
  await page.waitForSelector(".account-page .panel.access");
}

describe("protocol access on the account page", () => {
  test("each door's shown address and credentials work with its real client", async (t) => {
    const [sftpPort, ftpsPort, nfsPort, pasv] = await Promise.all([freePort(), freePort(), freePort(), freePort()]);
    const env = {
      TAVMO_SECRET_KEY: KEY,
      TAVMO_SFTP: "1",
      TAVMO_SFTP_ADDR: `127.0.0.1:${sftpPort}`,
      TAVMO_FTPS: "1",
      TAVMO_FTPS_ADDR: `127.0.0.1:${ftpsPort}`,
      TAVMO_FTPS_PASV_MIN: String(pasv),
      TAVMO_FTPS_PASV_MAX: String(pasv + 3),
      TAVMO_NFS: "1",
      TAVMO_NFS_ADDR: `127.0.0.1:${nfsPort}`,
    };
    await onFreshServer(t, { name: "browser_access", env, files: { "hello.txt": "hello from tavmo\n" } }, async (page, srv, ctx, seen) => {
      const home = join(TMP, "browser_access_clients");
      mkdirSync(home, { recursive: true });
      await intoAccount(page, srv);

      // WebDAV: the storage's address and the login name, with the password.
      const dav = panel("WebDAV");
      const davAddress = await page.inputValue(`${dav} input[name="dav_address"]`);
      assert.equal(davAddress, `${srv.origin}/dav/local/`);
      const login = await page.inputValue(`${dav} input[name="dav_login"]`);
      assert.equal(login, "admin");
      const propfind = await fetch(davAddress, {
        method: "PROPFIND",
        headers: { Depth: "1", Authorization: "Basic " + Buffer.from(`${login}:${srv.password}`).toString("base64") },
      });
      assert.equal(propfind.status, 207);
      assert.match(await propfind.text(), /hello\.txt/);

      // S3: a key for the storage's bucket; awscli lists the bucket with it.
      const s3 = panel("S3");
      const endpoint = await page.inputValue(`${s3} input[name="s3_endpoint"]`);
      assert.equal(endpoint, `${srv.origin}/s3`);
      await page.click(`${s3} button[name=new_s3_key]`);
      await page.fill('[role=dialog] input[name="label"]', "laptop backup");
      await page.selectOption('[role=dialog] select[name="bucket"]', "local");
      await page.fill('[role=dialog] input[name="expires_in_days"]', "7");
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(`${s3} .once-password`);
      const keyId = await page.inputValue(`${s3} input[name="s3_key_id"]`);
      const secret = await page.inputValue(`${s3} .once-password`);
      assert.equal((await page.textContent(`${s3} .warning`)).trim(), "Shown only now. Copy it before closing.");
      assert.equal(sql(srv, "SELECT label || '|' || bucket || '|' || (expires_at IS NOT NULL) FROM s3_access_keys"), "laptop backup|local|1");
      await page.waitForSelector(`${s3} tbody td:text-is("${keyId}")`);
      writeFileSync(join(home, "aws-config"), "[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n  signature_version = s3v4\n");
      const aws = () =>
        client("aws", ["--endpoint-url", endpoint, "s3", "ls", "s3://local/"], {
          env: {
            AWS_ACCESS_KEY_ID: keyId,
            AWS_SECRET_ACCESS_KEY: secret,
            AWS_CONFIG_FILE: join(home, "aws-config"),
            AWS_SHARED_CREDENTIALS_FILE: join(home, "none"),
            AWS_EC2_METADATA_DISABLED: "true",
          },
        });
      let listed = await aws();
      assert.ok(listed.ok, listed.out);
      assert.match(listed.out, /hello\.txt/);
      // Turned off in the page: the same key is refused.
      await page.click(`${s3} button[aria-label="Turn off laptop backup"]`);
      await page.waitForSelector(`${s3} td.off`);
      assert.equal((await page.textContent(`${s3} .notice`)).trim(), "laptop backup is turned off; programs using it can no longer sign in.");
      listed = await aws();
      assert.equal(listed.ok, false, "a turned-off key still lists the bucket");
      // On again: the same key lists the bucket again.
      await page.click(`${s3} button[aria-label="Turn on laptop backup"]`);
      await page.waitForSelector(`${s3} .notice:text-is("laptop backup is on again.")`);
      assert.equal(await page.$(`${s3} td.off`), null);
      listed = await aws();
      assert.ok(listed.ok, listed.out);

      // SFTP: a public key pasted in; sftp signs in with its private half at
      // the shown server, port and login.
      const sftp = panel("SFTP");
      const keyFile = join(home, "id_ed25519");
      await client("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f", keyFile]);
      // A line that is no key: the server's sentence, nothing stored.
      await page.fill(`${sftp} textarea[name="ssh_key"]`, "ssh-ed25519 not-a-key");
      await page.click(`${sftp} form button[type=submit]`);
      await page.waitForSelector(`${sftp} .banner`);
      assert.doesNotMatch((await page.textContent(`${sftp} .banner`)).trim(), /^[a-z_]+$/);
      assert.equal(sql(srv, "SELECT count(*) FROM ssh_public_keys"), "0");
      await page.fill(`${sftp} textarea[name="ssh_key"]`, readFileSync(`${keyFile}.pub`, "utf8"));
      await page.click(`${sftp} form button[type=submit]`);
      await page.waitForSelector(`${sftp} tbody td:text-is("laptop")`);
      const fingerprint = (await client("ssh-keygen", ["-lf", `${keyFile}.pub`])).out.split(" ")[1];
      assert.equal((await page.textContent(`${sftp} tbody td.mono`)).trim(), fingerprint);
      const [host, port, sftpLogin] = [await field(page, "sftp_host"), await field(page, "sftp_port"), await field(page, "sftp_login")];
      assert.deepEqual([host, port, sftpLogin], ["127.0.0.1", String(sftpPort), "admin"]);
      assert.equal(await field(page, "sftp_command"), `sftp -P ${sftpPort} admin@127.0.0.1`);
      const sftpRun = () =>
        client(
          "sftp",
          ["-P", port, "-i", keyFile, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", `UserKnownHostsFile=${join(home, "known_hosts")}`, "-b", "-", `${sftpLogin}@${host}`],
          { input: "ls local\n", env: { HOME: home } },
        );
      let got = await sftpRun();
      assert.ok(got.ok, got.out);
      assert.match(got.out, /hello\.txt/);

      // FTPS: the shown server, port and login with the password, over TLS.
      const ftps = panel("FTPS");
      const [fHost, fPort, fLogin] = [await field(page, "ftps_host"), await field(page, "ftps_port"), await field(page, "ftps_login")];
      assert.deepEqual([fHost, fPort, fLogin], ["127.0.0.1", String(ftpsPort), "admin"]);
      assert.match(await page.textContent(ftps), /self-signed/);
      assert.match(await page.textContent(ftps), new RegExp(`ports ${pasv} to ${pasv + 3}`));
      const lftp = await client("lftp", ["-u", `${fLogin},${srv.password}`, "-p", fPort, "-e", "set ftp:ssl-force true; set ssl:verify-certificate no; set net:max-retries 1; cls -1 local; bye", fHost], {
        env: { HOME: home },
      });
      assert.ok(lftp.ok, lftp.out);
      assert.match(lftp.out, /hello\.txt/);

      // NFS: an export of the storage, its path shown once with a mount
      // line; nfs-ls reads the folder at the line's server, port and path.
      const nfs = panel("NFS");
      await page.click(`${nfs} button[name=new_export]`);
      await page.fill('[role=dialog] input[name="label"]', "media box");
      await page.check('[role=dialog] input[name="read_only"]');
      await page.fill('[role=dialog] input[name="allow_cidrs"]', "127.0.0.0/8");
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(`${nfs} .once-password`);
      const exportPath = await page.inputValue(`${nfs} .once-password`);
      const mount = await field(page, "nfs_mount");
      const m = /^mount -t nfs -o vers=3,proto=tcp,port=(\d+),mountport=(\d+),mountproto=tcp,nolock ([^:]+):(\S+) \S+$/.exec(mount);
      assert.ok(m, mount);
      assert.deepEqual([m[1], m[2], m[3], m[4]], [String(nfsPort), String(nfsPort), "127.0.0.1", exportPath]);
      await page.waitForSelector(`${nfs} tbody td:text-is("media box")`);
      assert.equal(sql(srv, "SELECT label || '|' || storage_name || '|' || read_only || '|' || allow_cidrs FROM nfs_exports"), "media box|local|1|127.0.0.0/8");
      const nfsLs = await client("nfs-ls", [`nfs://${m[3]}${m[4]}?version=3&nfsport=${m[1]}&mountport=${m[2]}`]);
      assert.ok(nfsLs.ok, nfsLs.out);
      assert.match(nfsLs.out, /hello\.txt/);
      await page.screenshot({ path: join(ARTEFACTS, "account-access.png"), fullPage: true });
      // The export turned off: nfs-ls no longer reaches the folder.
      await page.click(`${nfs} button[aria-label="Turn off media box"]`);
      await page.waitForSelector(`${nfs} td.off`);
      const nfsOff = await client("nfs-ls", [`nfs://${m[3]}${m[4]}?version=3&nfsport=${m[1]}&mountport=${m[2]}`]);
      assert.ok(!nfsOff.ok || !/hello\.txt/.test(nfsOff.out), nfsOff.out);

      // The SSH key deleted after the question: sftp is refused.
      await page.click(`${sftp} button[aria-label="Delete laptop"]`);
      assert.equal((await page.textContent("[role=dialog] form p")).trim(), "Delete the SSH key “laptop”? It can no longer sign in.");
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(`${sftp} p.muted:text-is("You have no SSH keys.")`);
      assert.equal(sql(srv, "SELECT count(*) FROM ssh_public_keys"), "0");
      got = await sftpRun();
      assert.equal(got.ok, false, "a deleted key still signs in");

      // The only console error is the key the server refused above.
      assert.deepEqual(
        seen.console.map((l) => /status of (\d+).*?(\/api\/\S+)/.exec(l)?.slice(1).join(" ") ?? l),
        ["400 /api/auth/ssh-keys"],
      );
    });
  });

  test("doors that are off, and a server without its key, say so", (t) =>
    onFreshServer(t, { name: "browser_access_off", env: { TAVMO_DAV: "0" }, viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
      await intoAccount(page, srv);
      assert.equal(await page.$('input[name="dav_address"]'), null, "no address of a door that is off");
      for (const door of ["WebDAV", "SFTP", "FTPS", "NFS"]) {
        assert.equal((await page.textContent(`${panel(door)} .notice`)).trim(), `${door} is turned off on this server.`);
      }
      // S3 is on, but without the server's key no access key can be made.
      await page.click(`${panel("S3")} button[name=new_s3_key]`);
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector("[role=dialog] .error");
      assert.equal(
        (await page.textContent("[role=dialog] .error")).trim(),
        "This server has no encryption key set, so it cannot issue an access key. Ask an administrator to configure one.",
      );
      assert.equal(sql(srv, "SELECT count(*) FROM s3_access_keys"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "account-access-off.png"), fullPage: true });
      await page.keyboard.press("Escape");
      assert.equal(await page.$("[role=dialog]"), null);
      assert.deepEqual(
        seen.console.map((l) => /status of (\d+).*?(\/api\/\S+)/.exec(l)?.slice(1).join(" ") ?? l),
        ["503 /api/auth/s3-keys"],
      );
    }));

  test("in Turkish", async (t) => {
    const env = { TAVMO_SECRET_KEY: KEY, TAVMO_NFS: "1", TAVMO_NFS_ADDR: `127.0.0.1:${await freePort()}` };
    await onFreshServer(t, { name: "browser_access_tr", locale: "tr-TR", env }, async (page, srv) => {
      const admin = await fetch(`${srv.origin}/api/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: srv.email, password: srv.password }),
      }).then((r) => r.json());
      await fetch(`${srv.origin}/api/auth/profile`, {
        method: "PATCH",
        headers: { "Content-Type": "application/json", Cookie: `tavmo_session=${admin.token}` },
        body: JSON.stringify({ locale: "tr" }),
      });
      await page.goto(`${srv.origin}/drive/`);
      await page.waitForSelector('input[name="password"]');
      assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
      await page.waitForSelector("button.who");
      await page.goto(`${srv.origin}/admin/account`);
      await page.waitForSelector(".account-page .panel.access");
      assert.equal((await page.textContent(`${panel("SFTP")} .notice`)).trim(), "SFTP bu sunucuda kapalı.");
      await page.click(`${panel("NFS")} button[name=new_export]`);
      await page.click("[role=dialog] button[type=submit]");
      await page.waitForSelector(`${panel("NFS")} .once-password`);
      assert.equal((await page.textContent(`${panel("NFS")} .warning`)).trim(), "Yalnızca şimdi gösteriliyor. Kapatmadan önce kopyalayın.");
      await page.screenshot({ path: join(ARTEFACTS, "account-access-tr.png"), fullPage: true });
    });
  });
});

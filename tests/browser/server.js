// The real tavmo executable for a browser test: its own folder, data
// directory and loopback port, a local storage, stopped with its test.
import { spawn } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// dirs: folders the storage holds before the server starts; files: files
// it holds ({ "Photos/a.jpg": bytes }); port: the loopback port to listen
// on (one freePort gave, for settings that name the server's own address),
// else a free one; storageInData: the storage's folder is data/files, as
// scripts/run.sh makes it.
export async function startTavmo({ bin, dir, env = {}, dirs = [], files: seeded = {}, port: wanted = 0, storageInData = false }) {
  rmSync(dir, { recursive: true, force: true });
  const data = join(dir, "data");
  const files = storageInData ? join(data, "files") : join(dir, "files");
  mkdirSync(data, { recursive: true });
  mkdirSync(files, { recursive: true });
  for (const d of dirs) mkdirSync(join(files, d), { recursive: true });
  for (const [rel, bytes] of Object.entries(seeded)) {
    mkdirSync(dirname(join(files, rel)), { recursive: true });
    writeFileSync(join(files, rel), bytes);
  }
  const port = wanted || (await freePort());
  const log = join(dir, "stderr.log");
  const out = join(dir, "stdout.log");
  const origin = `http://127.0.0.1:${port}`;
  let proc = null;
  let exited = null;
  const launch = () => {
    proc = spawn(bin, ["serve"], {
      env: {
        HOME: dir,
        PATH: "/usr/bin:/bin",
        TAVMO_DATA_DIR: data,
        TAVMO_LISTEN: `127.0.0.1:${port}`,
        TAVMO_DEFAULT_STORAGE_DRIVER: "local",
        TAVMO_DEFAULT_STORAGE_NAME: "local",
        TAVMO_DEFAULT_STORAGE_PATH: files,
        // No virus scan unless a test names its scanner: the host's
        // clamscan has no signatures here.
        TAVMO_CLAMAV_BIN: "/nonexistent/clamscan",
        ...env,
      },
      stdio: ["ignore", openSync(out, "a"), openSync(log, "a")],
    });
    exited = new Promise((resolve) => proc.once("exit", resolve));
  };
  // Ends the process and keeps its folders.
  const halt = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill("SIGTERM");
      const late = setTimeout(() => proc.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(late);
    }
  };
  const stop = async () => {
    await halt();
    rmSync(dir, { recursive: true, force: true });
  };
  const ready = async () => {
    for (let i = 0; i < 400; i++) {
      if (proc.exitCode !== null) return false;
      try {
        if ((await fetch(`${origin}/healthz`)).ok) return true;
      } catch {
        // Not listening yet.
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  };
  // The same server again, on the same port and data, after halt().
  const restart = async () => {
    launch();
    if (!(await ready())) throw new Error(`tavmo did not start again:\n${readFileSync(log, "utf8")}`);
    return srv;
  };
  let srv = null;
  launch();
  if (await ready()) {
    const first = readFileSync(join(data, ".first-run.txt"), "utf8");
    srv = {
      origin,
      files,
      dir,
      port,
      email: /^Email:\s+(\S+)$/m.exec(first)[1],
      password: /^Password:\s+(\S+)$/m.exec(first)[1],
      log: () => readFileSync(log, "utf8"),
      // The start banners.
      banner: () => readFileSync(out, "utf8"),
      halt,
      restart,
      stop,
    };
    return srv;
  }
  const text = readFileSync(log, "utf8");
  await stop();
  throw new Error(`tavmo did not start:\n${text}`);
}

// The current code of a Base32 two-factor secret (RFC 6238: SHA-1, six
// digits, 30-second steps).
export function totp(secret, at = Date.now()) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of secret.replace(/=+$/, "").toUpperCase()) bits += alphabet.indexOf(ch).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30000)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const off = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, "0");
}

// The project's test app store (scripts/store-peer-private.sh) for a test
// file: started in a folder of its own before the file's tests and stopped
// after them. peer.skip holds the script's reason when it could not start;
// peer.control calls its control API.
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { TMP } from "./harness.js";

const SCRIPT = fileURLToPath(new URL("../../scripts/store-peer-private.sh", import.meta.url));

export function storePeer(name) {
  const dir = join(TMP, name);
  const peer = {
    skip: "",
    origin: "",
    dir,
    // The environment a server needs to reach the peer over HTTPS.
    env: (more = {}) => ({ TAVMO_PLUGIN_LOOPBACK_SOURCES: "1", SSL_CERT_FILE: join(dir, "bundle.pem"), ...more }),
    // One call of the peer's control API; its JSON answer.
    control(path, body) {
      const ca = readFileSync(join(dir, "ca.pem"));
      return new Promise((resolve, reject) => {
        const req = request(`${peer.origin}${path}`, { method: "POST", ca, headers: { "Content-Type": "application/json" } }, (res) => {
          let text = "";
          res.on("data", (c) => (text += c));
          res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
        });
        req.on("error", reject);
        req.end(JSON.stringify(body));
      });
    },
  };
  before(() => {
    rmSync(dir, { recursive: true, force: true });
    execFileSync("bash", [SCRIPT, "start", dir], { stdio: "inherit" });
    try {
      peer.skip = readFileSync(join(dir, "skip"), "utf8").trim();
    } catch {}
    if (!peer.skip) peer.origin = `https://127.0.0.1:${readFileSync(join(dir, "port"), "utf8").trim()}`;
  });
  after(() => {
    execFileSync("bash", [SCRIPT, "stop", dir], { stdio: "inherit" });
  });
  return peer;
}

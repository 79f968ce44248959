// The convert test guest (or another) as the app browser tests install it:
// built by the build (TAVMO_GUESTS_DIR) and installed with the app tool
// (TAVMO_APPTOOL) on the stopped server's data folder, under the manifest a
// test gives.
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const APPTOOL = process.env.TAVMO_APPTOOL;
const GUESTS = process.env.TAVMO_GUESTS_DIR;

// Why the tests of a guest cannot run here, or "" when they can.
export function convertMissing(guest = "convert") {
  if (!APPTOOL || !GUESTS || !existsSync(APPTOOL) || !existsSync(join(GUESTS, `${guest}.wasm`))) {
    return `the app tool and the ${guest} test guest are not built (TAVMO_APPTOOL, TAVMO_GUESTS_DIR)`;
  }
  return "";
}

// The app installed while the server is down, then the server again.
export async function installConvert(srv, manifest) {
  await installGuest(srv, manifest, "convert");
}

// Another test guest the same way, under its manifest; ui names its
// interface bundle (a zip), grants what it is granted when that is more
// than the manifest's permissions (the interface's own).
export async function installGuest(srv, manifest, guest, { ui = "", grants: granted = null } = {}) {
  await srv.halt();
  const file = join(srv.dir, `${guest}.json`);
  writeFileSync(file, JSON.stringify(manifest));
  const grants = (granted || manifest.permissions || []).flatMap((p) => ["--grant", p]);
  const bundle = ui ? ["--ui", ui] : [];
  try {
    execFileSync(APPTOOL, ["install", join(srv.dir, "data"), "--manifest", file, "--wasm", join(GUESTS, `${guest}.wasm`), ...bundle, ...grants], {
      env: { PATH: "/usr/bin:/bin", TAVMO_TEST_TMP: srv.dir },
      encoding: "utf8",
    });
  } catch (e) {
    // The tool says why it refused.
    throw new Error(`${e.message}\n${e.stdout ?? ""}${e.stderr ?? ""}`);
  }
  await srv.restart();
}

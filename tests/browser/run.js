// npm test [-- NAME...]: runs the browser tests named (NAME.test.js), or
// all of them, with the executables of ../../build unless TAVMO_BIN and
// TAVMO_E2E_VECTORS name others.
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const build = join(here, "../../build");
const names = process.argv.slice(2);
const files = names.length ? names.map((n) => join(here, `${n.replace(/\.test\.js$/, "")}.test.js`))
  : readdirSync(here).filter((f) => f.endsWith(".test.js")).map((f) => join(here, f));
const env = {
  TAVMO_BIN: join(build, "tavmo"),
  TAVMO_E2E_VECTORS: join(build, "tests/e2e_vectors"),
  TAVMO_APPTOOL: join(build, "tests/apptool"),
  TAVMO_GUESTS_DIR: join(build, "tests/guests"),
  TAVMO_TEST_TMP: join(build, "testtmp"),
  ...process.env,
};
const r = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit", env });
process.exit(r.status ?? 1);

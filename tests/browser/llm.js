// The project's test model provider (scripts/llm-peer-private.sh) for the
// browser tests.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { TMP } from "./harness.js";

const PEER = fileURLToPath(new URL("../../scripts/llm-peer-private.sh", import.meta.url));

// The provider in a folder of its own: { base, play, stop }, or { skip }
// when it cannot start. play(answers) gives it a new script.
export function modelProvider() {
  const dir = mkdtempSync(join(TMP, "browser-llm-"));
  execFileSync("bash", [PEER, "start", dir], { stdio: "ignore" });
  const stop = () => {
    execFileSync("bash", [PEER, "stop", dir], { stdio: "ignore" });
    rmSync(dir, { recursive: true, force: true });
  };
  if (existsSync(join(dir, "skip"))) {
    const skip = readFileSync(join(dir, "skip"), "utf8").trim();
    stop();
    return { skip };
  }
  let id = 0;
  return {
    base: `http://127.0.0.1:${readFileSync(join(dir, "port"), "utf8").trim()}`,
    play: (answers) => writeFileSync(join(dir, "script.json"), JSON.stringify({ id: ++id, answers })),
    stop,
  };
}

// The reference host of the WASI tests: Node.js's own preview 1 runs a
// command module with the given arguments, environment and preopened
// folders, its standard streams this process's own.
//
//   node --no-warnings run_wasi.mjs MODULE.wasm [--preopen GUEST=HOST]... [--env NAME=VALUE]... [--arg A]...
//
// Exits with the guest's exit status.
import { readFile } from 'node:fs/promises';
import { argv, exit } from 'node:process';
import { WASI } from 'node:wasi';

const [module, ...rest] = argv.slice(2);
const preopens = {};
const env = {};
const args = [];
for (let i = 0; i < rest.length; i += 2) {
  const [flag, value] = [rest[i], rest[i + 1]];
  if (value === undefined) throw new Error(`${flag} needs a value`);
  const eq = value.indexOf('=');
  if (flag === '--preopen') preopens[value.slice(0, eq)] = value.slice(eq + 1);
  else if (flag === '--env') env[value.slice(0, eq)] = value.slice(eq + 1);
  else if (flag === '--arg') args.push(value);
  else throw new Error(`unknown flag ${flag}`);
}
const wasi = new WASI({ version: 'preview1', args, env, preopens, returnOnExit: true });
const compiled = await WebAssembly.compile(await readFile(module));
const instance = await WebAssembly.instantiate(compiled, wasi.getImportObject());
exit(wasi.start(instance));

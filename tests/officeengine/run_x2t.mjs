// The reference host of the converter tests: Node.js's own preview 1 runs
// a converter stand-in over a job folder as the office engine does (the
// folder at /w, arguments "x2t /w/params.xml", TMPDIR=/w/tmp), with the
// host module "env" an Emscripten build's JavaScript gives it: trampolines
// through the function table (or, for a dyncall build, through its
// tv_dyncall_<sig> exports and tv_unwind), the long jump as a thrown
// value, and a throwing stub for every other import.
//
//   node --no-warnings run_x2t.mjs MODULE.wasm JOBDIR
//
// Prints one JSON line: {"exit":N}, {"missing":"name"}, {"trap":"text"}
// or {"compile":"text"}; the guest's own output goes to standard error.
import { readFile } from 'node:fs/promises';
import { argv } from 'node:process';
import { WASI } from 'node:wasi';

const [modulePath, jobDir] = argv.slice(2);
class LongJump {}
class Missing { constructor(name) { this.name = name; } }

const say = (o) => console.log(JSON.stringify(o));
const wasi = new WASI({
  version: 'preview1', args: ['x2t', '/w/params.xml'], env: { TMPDIR: '/w/tmp' },
  preopens: { '/w': jobDir }, returnOnExit: true, stdout: 2, stderr: 2,
});
const compiled = await WebAssembly.compile(await readFile(modulePath));
const exported = new Set(WebAssembly.Module.exports(compiled).map((e) => e.name));
const dyncall = [...exported].some((n) => n.startsWith('tv_dyncall_'));
let instance;
const ex = (name) => instance.exports[name];
const env = {};
for (const imp of WebAssembly.Module.imports(compiled)) {
  if (imp.module !== 'env') continue;
  const name = imp.name;
  if (name === '_emscripten_throw_longjmp') env[name] = () => { throw new LongJump(); };
  else if (name === 'emscripten_notify_memory_growth') env[name] = () => {};
  else if (name.startsWith('invoke_') && dyncall) {
    const target = 'tv_dyncall_' + name.slice('invoke_'.length);
    if (!exported.has(target)) { say({ compile: `imports ${name} and exports no ${target}` }); process.exit(0); }
    if (!exported.has('tv_unwind')) { say({ compile: 'no tv_unwind' }); process.exit(0); }
    env[name] = (...args) => {
      try { return ex(target)(...args); } catch (e) {
        if (!(e instanceof LongJump)) throw e;
        ex('tv_unwind')(0, 0);
        ex('setThrew')(1, 0);
        return 0;
      }
    };
  } else if (name.startsWith('invoke_')) {
    env[name] = (index, ...args) => {
      const sp = ex('stackSave')();
      try { return ex('__indirect_function_table').get(index)(...args); } catch (e) {
        ex('stackRestore')(sp);
        if (!(e instanceof LongJump)) throw e;
        ex('setThrew')(1, 0);
        return 0;
      }
    };
  } else env[name] = () => { throw new Missing(name); };
}
instance = await WebAssembly.instantiate(compiled, { ...wasi.getImportObject(), env });
try {
  say({ exit: wasi.start(instance) });
} catch (e) {
  if (e instanceof Missing) say({ missing: e.name });
  else if (e instanceof LongJump) say({ trap: 'longjmp' });
  else say({ trap: String(e && e.message) });
}

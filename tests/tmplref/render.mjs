// Renders cases with the reference renderer of the template dialect, for the
// engine's differential tests: reads [{src, data, html}] as JSON on stdin and
// writes [{out} or {error}] as JSON on stdout. With --bench N it renders the
// first case N times and prints the milliseconds taken instead.
//
// A case may also carry what a page of the server needs: "layout", a source
// rendered after src with the body's output as the trusted `content`;
// "safe", the dotted paths of data holding trusted mark-up (written as they
// are, never escaped); "sentences", the texts of the `t` and `t_html`
// filters by key ("{name}" filled from the filter's named arguments).
import { Liquid } from 'liquidjs';

class Trusted {
  constructor(s) { this.s = s; }
  toString() { return this.s; }
}

const escapeHTML = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&#34;').replace(/'/g, '&#39;');

function outputEscape(v) {
  if (v instanceof Trusted) return v.s;
  if (v === null || v === undefined) return '';
  return escapeHTML(Array.isArray(v) ? v.join('') : v);
}

// The data with the values at the safe paths wrapped as trusted mark-up.
function marked(data, safe) {
  const copy = structuredClone(data);
  for (const path of safe || []) {
    const keys = path.split('.');
    let at = copy;
    for (const k of keys.slice(0, -1)) at = at && at[k];
    const last = keys[keys.length - 1];
    if (at && typeof at[last] === 'string') at[last] = new Trusted(at[last]);
  }
  return copy;
}

function sentenceFilters(engine, sentences, html) {
  const look = (key) => {
    const k = String(key).trim().replace(/^server\./, '');
    if (!(k in sentences)) throw new Error(`there is no sentence named "${k}"`);
    return sentences[k];
  };
  const named = (args) => Object.fromEntries(args.filter(Array.isArray));
  engine.registerFilter('t', (key, ...args) => {
    const vars = named(args);
    return look(key).replace(/\{(\w+)\}/g, (m, n) => (n in vars ? String(vars[n]) : m));
  });
  engine.registerFilter('t_html', {
    raw: true,
    handler: (key, ...args) => {
      const vars = named(args);
      const fill = (n) => (vars[n] instanceof Trusted ? vars[n].s : html ? escapeHTML(vars[n]) : String(vars[n]));
      return look(key).split(/(\{\w+\})/).map((part) => {
        const m = /^\{(\w+)\}$/.exec(part);
        if (m && m[1] in vars) return fill(m[1]);
        return html ? escapeHTML(part) : part;
      }).join('');
    },
  });
}

// An engine for one case: a case with sentences or safe paths gets its own.
function engineFor(c) {
  if (!c.sentences && !c.safe && !c.layout) return c.html ? engines.html : engines.text;
  const e = new Liquid(c.html ? { outputEscape } : {});
  sentenceFilters(e, c.sentences || {}, c.html);
  return e;
}

// Parses and renders one case, its layout after its body.
function renderCase(engine, c, data) {
  const out = engine.renderSync(engine.parse(c.src), data);
  if (!c.layout) return out;
  return engine.renderSync(engine.parse(c.layout), { ...data, content: new Trusted(out) });
}

const input = JSON.parse(await new Promise((resolve) => {
  let s = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (d) => { s += d; });
  process.stdin.on('end', () => resolve(s));
}));

const engines = {
  html: new Liquid({ outputEscape: 'escape' }),
  text: new Liquid(),
};

const bench = process.argv.indexOf('--bench');
if (bench >= 0) {
  const n = Number(process.argv[bench + 1]);
  const c = input[0];
  const engine = engineFor(c);
  const data = marked(c.data, c.safe);
  let out = '';
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) out = renderCase(engine, c, data);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  // With --out FILE the last output is written there too, for a check of
  // what was rendered.
  const file = process.argv.indexOf('--out');
  if (file >= 0) (await import('node:fs')).writeFileSync(process.argv[file + 1], out);
  process.stdout.write(String(ms));
} else {
  const out = input.map((c) => {
    try {
      return { out: renderCase(engineFor(c), c, marked(c.data, c.safe)) };
    } catch (e) {
      return { error: String(e.message || e) };
    }
  });
  process.stdout.write(JSON.stringify(out));
}

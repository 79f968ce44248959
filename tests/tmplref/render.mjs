// Renders cases with the reference renderer of the template dialect, for the
// engine's differential tests: reads [{src, data, html}] as JSON on stdin and
// writes [{out} or {error}] as JSON on stdout. With --bench N it renders the
// first case N times and prints the milliseconds taken instead.
import { Liquid } from 'liquidjs';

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
  const engine = c.html ? engines.html : engines.text;
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const t = engine.parse(c.src);
    engine.renderSync(t, c.data);
  }
  process.stdout.write(String(Number(process.hrtime.bigint() - start) / 1e6));
} else {
  const out = input.map((c) => {
    try {
      return { out: (c.html ? engines.html : engines.text).parseAndRenderSync(c.src, c.data) };
    } catch (e) {
      return { error: String(e.message || e) };
    }
  });
  process.stdout.write(JSON.stringify(out));
}

// A text area hands back its words with every line break as "\n". What is
// saved keeps the file's own line endings: lines the person left alone
// end as they did, lines written anew end as most lines of the file do.

// The lines of text and the break after each ("" after the last).
function linesOf(text) {
  const parts = text.split(/(\r\n|\n)/);
  const lines = [];
  const breaks = [];
  for (let i = 0; i < parts.length; i += 2) {
    lines.push(parts[i]);
    breaks.push(i + 1 < parts.length ? parts[i + 1] : "");
  }
  return { lines, breaks };
}

// edited (breaks all "\n") with the breaks of original where its lines
// are unchanged at the start and the end.
export function keepLineEndings(original, edited) {
  if (!original.includes("\r\n")) return edited;
  const old = linesOf(original);
  const crlf = old.breaks.filter((b) => b === "\r\n").length;
  const lf = old.breaks.filter((b) => b === "\n").length;
  const usual = crlf >= lf ? "\r\n" : "\n";
  const lines = edited.split("\n");
  const n = lines.length;
  const m = old.lines.length;
  let head = 0;
  while (head < n && head < m && lines[head] === old.lines[head]) head++;
  let tail = 0;
  while (tail < n - head && tail < m - head && lines[n - 1 - tail] === old.lines[m - 1 - tail]) tail++;
  let out = "";
  for (let i = 0; i < n; i++) {
    out += lines[i];
    if (i === n - 1) break;
    if (i < head) out += old.breaks[i];
    else if (i >= n - tail) out += old.breaks[i - n + m];
    else out += usual;
  }
  return out;
}

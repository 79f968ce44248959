// The colours an accent yields on the pages: a darker shade for hover, a
// soft tint, and the text colour that reads on it (the server paints its
// pages with the same arithmetic).

function rgb(hex) {
  let h = String(hex || "").replace(/^#/, "");
  if (h.length === 3) h = h.split("").map((c) => c + c).join("");
  if (!/^[0-9a-fA-F]{6}$/.test(h)) return null;
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

export function validAccent(hex) {
  return /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(String(hex || "").trim());
}

function luminance(c) {
  const lin = (v) => {
    const x = v / 255;
    return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const hex2 = (v) => Math.max(0, Math.min(255, Math.trunc(v))).toString(16).padStart(2, "0");

// { hover, tint, text } of a valid accent, else null.
export function accentColours(hex) {
  const c = rgb(String(hex || "").trim());
  if (!c) return null;
  const hover = "#" + c.map((v) => hex2(v * 0.85)).join("");
  const tint = `rgba(${c[0]},${c[1]},${c[2]},0.14)`;
  const text = contrast(c, [255, 255, 255]) >= contrast(c, [0x15, 0x17, 0x1c]) ? "#ffffff" : "#15171c";
  return { hover, tint, text };
}

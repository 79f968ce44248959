// The page's texts in the language of the person: the account's language
// once signed in, else the browser's, among the languages the server's
// catalogue context names.

export function pickLanguage(wanted, offered, fallback = "en") {
  const have = offered.map((l) => l.toLowerCase());
  for (const w of wanted) {
    if (!w) continue;
    const tag = w.toLowerCase().replace("_", "-");
    if (have.includes(tag)) return tag;
    const primary = tag.split("-")[0];
    if (have.includes(primary)) return primary;
  }
  return have.includes(fallback) ? fallback : have[0] || "en";
}

// A text with a form for one ("key_one") is told in it when its count or
// n is 1; languages whose nouns do not change leave that form out.
export function translator(strings) {
  return (key, vars = {}) => {
    const one = Number(vars.count ?? vars.n) === 1 ? strings[`${key}_one`] : undefined;
    const text = one ?? strings[key] ?? key;
    return text.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
  };
}

export async function loadTexts(base, wanted) {
  const prefix = `${base}/admin/i18n/`;
  let offered = ["en"];
  let fallback = "en";
  try {
    const ctx = await (await fetch(prefix + "tavmo-catalogue-context.json")).json();
    if (Array.isArray(ctx.languages) && ctx.languages.length) offered = ctx.languages;
    if (typeof ctx.default === "string") fallback = ctx.default;
  } catch {
    // The built-in list stands.
  }
  const lang = pickLanguage(wanted, offered, fallback);
  let strings = {};
  try {
    strings = await (await fetch(`${prefix}${lang}.json`)).json();
  } catch {
    // Keys stand in for texts.
  }
  document.documentElement.lang = lang;
  return { lang, offered, t: translator(strings) };
}

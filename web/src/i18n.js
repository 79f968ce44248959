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

// The interface languages that running app plug-ins bring, by code:
// { plugin, rtl }. Filled by loadTexts from the public branding.
const packs = new Map();
export function packLanguage(code) {
  return packs.get(String(code || "").toLowerCase()) || null;
}

// A language the menu offers: its own name with its code for a language
// that a pack brings ("Deutsch (de)"), else its name in the page's
// language.
export function languageLabel(lang, code) {
  const own = packLanguage(code);
  let name = code;
  try {
    name = new Intl.DisplayNames([own ? code : lang], { type: "language" }).of(code) || code;
  } catch {
    name = code;
  }
  const first = name.charAt(0).toLocaleUpperCase(own ? code : lang) + name.slice(1);
  return own && first !== code ? `${first} (${code})` : first;
}

// Pack texts over the English ones: a key the pack lacks stays English.
// The texts are plain text; the page never reads them as markup.
export function mergePack(english, pack) {
  const out = { ...english };
  for (const [k, v] of Object.entries(pack || {})) {
    if (typeof v === "string" && v.trim() !== "") out[k] = v;
  }
  return out;
}

async function json(url) {
  const r = await fetch(url, { credentials: "same-origin" });
  if (!r.ok) throw new Error(`${url}: ${r.status}`);
  return r.json();
}

export async function loadTexts(base, wanted) {
  const prefix = `${base}/admin/i18n/`;
  let offered = ["en"];
  let fallback = "en";
  try {
    const ctx = await json(prefix + "tavmo-catalogue-context.json");
    if (Array.isArray(ctx.languages) && ctx.languages.length) offered = ctx.languages;
    if (typeof ctx.default === "string") fallback = ctx.default;
  } catch {
    // The built-in list stands.
  }
  const builtIn = new Set(offered.map((l) => l.toLowerCase()));
  packs.clear();
  try {
    const brand = await json(`${base}/api/public/branding`);
    for (const p of Array.isArray(brand.ui_locales) ? brand.ui_locales : []) {
      const code = String(p.code || "").toLowerCase();
      if (!code || builtIn.has(code)) continue;
      packs.set(code, { plugin: String(p.plugin || ""), rtl: p.rtl === true });
      offered = [...offered, code];
    }
  } catch {
    // Without the branding only the built-in languages are offered.
  }
  const lang = pickLanguage(wanted, offered, fallback);
  let strings = {};
  try {
    if (packs.has(lang)) {
      const [english, pack] = await Promise.all([
        json(`${prefix}en.json`),
        json(`${base}/api/public/ui-locales/${encodeURIComponent(lang)}`).catch(() => ({ strings: {} })),
      ]);
      strings = mergePack(english, pack.strings);
    } else {
      strings = await json(`${prefix}${lang}.json`);
    }
  } catch {
    // Keys stand in for texts.
  }
  document.documentElement.lang = lang;
  document.documentElement.dir = packLanguage(lang)?.rtl ? "rtl" : "ltr";
  return { lang, offered, t: translator(strings) };
}

// Themes: the built-in themes the application carries (the server lists
// only the custom ones), the style element that paints the page with a
// theme's tokens, and, at start, the installation's default theme and the
// operator's stylesheet.

const REQUIRED = [
  "--fe-bg", "--fe-bg-elev", "--fe-text", "--fe-text-muted", "--fe-border", "--fe-primary",
  "--fe-primary-hover", "--fe-primary-soft", "--fe-primary-ink", "--fe-danger", "--fe-warning", "--fe-ok",
];

function palette(values) {
  return Object.fromEntries(REQUIRED.map((k, i) => [k, values[i]]));
}

// id, light, dark. "default" is the look of style.css itself.
export const BUILTIN_THEMES = [
  {
    id: "default",
    light: palette(["#f3f4f6", "#ffffff", "#111827", "#6b7280", "#e5e7eb", "#2563eb", "#1d4ed8", "#eff6ff", "#1e3a8a", "#b91c1c", "#92400e", "#15803d"]),
    dark: palette(["#111827", "#1f2937", "#f9fafb", "#9ca3af", "#374151", "#60a5fa", "#3b82f6", "#1e3a8a", "#dbeafe", "#f87171", "#fbbf24", "#4ade80"]),
  },
  {
    id: "night",
    light: palette(["#1e2230", "#272c3d", "#e8eaf2", "#a0a6bd", "#3a4159", "#8ab4ff", "#6f9cf0", "#2a3558", "#dce6ff", "#ff8a8a", "#ffd27a", "#7fdc9f"]),
    dark: palette(["#12141c", "#1b1e2a", "#e8eaf2", "#9399b0", "#2c3246", "#8ab4ff", "#6f9cf0", "#232d4c", "#dce6ff", "#ff8a8a", "#ffd27a", "#7fdc9f"]),
  },
  {
    id: "forest",
    light: palette(["#f1f5f0", "#ffffff", "#14261a", "#5b6e60", "#d5e0d6", "#2f7d4a", "#25653b", "#e3f1e7", "#123d22", "#b3261e", "#8a5a00", "#2f7d4a"]),
    dark: palette(["#0f1a13", "#17261c", "#e4efe6", "#93a897", "#2a3d30", "#5fbf7f", "#4aa86a", "#1c3a26", "#d3f0dc", "#f28b82", "#f0c060", "#5fbf7f"]),
  },
  {
    id: "amber",
    light: palette(["#fbf6ec", "#ffffff", "#2a1f0b", "#77684c", "#eadcc0", "#b86e00", "#985b00", "#fdf0d9", "#4d2e00", "#b42318", "#b86e00", "#2e7d32"]),
    dark: palette(["#1a140a", "#251d10", "#f5ead6", "#b3a385", "#3d321f", "#f0a532", "#d98f1c", "#3d2c10", "#fde7c2", "#f97066", "#f0a532", "#6bc46f"]),
  },
  {
    id: "lilac",
    light: palette(["#f6f3fa", "#ffffff", "#231a33", "#6c6180", "#e2dbef", "#7c4dce", "#663bb3", "#efe8fa", "#3a1f6e", "#c0262d", "#8f5b00", "#2e7d4f"]),
    dark: palette(["#17121f", "#211a2c", "#eee8f7", "#a79bbb", "#372c48", "#b594f2", "#9d7be0", "#2f2247", "#e9ddff", "#f38b8f", "#f1c269", "#6fcf97"]),
  },
  {
    id: "contrast",
    light: palette(["#ffffff", "#ffffff", "#000000", "#2b2b2b", "#000000", "#0033cc", "#001f80", "#e0e8ff", "#001040", "#b00000", "#7a4a00", "#006400"]),
    dark: palette(["#000000", "#000000", "#ffffff", "#e0e0e0", "#ffffff", "#ffd400", "#ffea70", "#333300", "#ffffff", "#ff6b6b", "#ffd400", "#5cff5c"]),
  },
  {
    id: "gray",
    light: palette(["#f2f2f2", "#ffffff", "#1a1a1a", "#666666", "#dddddd", "#4a4a4a", "#333333", "#ebebeb", "#1a1a1a", "#b3261e", "#7a5c00", "#2e6b34"]),
    dark: palette(["#161616", "#222222", "#ededed", "#a0a0a0", "#3a3a3a", "#c8c8c8", "#e0e0e0", "#333333", "#ffffff", "#f28b82", "#e6c15c", "#7fc98a"]),
  },
  {
    id: "terminal",
    light: palette(["#0c0f0c", "#141a14", "#33ff66", "#22aa44", "#1f3322", "#33ff66", "#22cc55", "#123318", "#aaffbb", "#ff5555", "#ffcc33", "#33ff66"]),
    dark: palette(["#050705", "#0c110c", "#33ff66", "#22aa44", "#1a2b1c", "#33ff66", "#22cc55", "#0f2a14", "#aaffbb", "#ff5555", "#ffcc33", "#33ff66"]),
  },
];

export function builtinTheme(id) {
  return BUILTIN_THEMES.find((th) => th.id === id) || null;
}

const TOKEN = /^--fe-[a-z0-9-]+$/;
const VALUE = /^[A-Za-z0-9 ,._"'#-]{1,200}$/;

// The declarations of a token map, each name and value checked again so
// that nothing but a token can reach the style element.
export function declarations(tokens) {
  if (!tokens || typeof tokens !== "object") return "";
  return Object.entries(tokens)
    .filter(([k, v]) => TOKEN.test(k) && typeof v === "string" && VALUE.test(v.trim()))
    .map(([k, v]) => `${k}:${v.trim()};`)
    .join("");
}

// The style text of a theme: the light map on the page, the dark map for a
// dark colour scheme; scope is the selector it applies to.
export function themeCSS(light, dark, scope = ":root") {
  const l = declarations(light);
  const d = declarations(dark);
  let css = l ? `${scope}{${l}}` : "";
  if (d) css += `@media (prefers-color-scheme: dark){${scope}{${d}}}`;
  return css;
}

function styleElement(doc, id) {
  let el = doc.getElementById(id);
  if (!el) {
    el = doc.createElement("style");
    el.id = id;
    doc.head.appendChild(el);
  }
  return el;
}

// The maps of the default theme named by the appearance payload: a custom
// theme's from the payload, a built-in one's from the table; none for the
// built-in default, whose look is the stylesheet's own.
export function defaultMaps(payload) {
  const id = typeof payload?.default_theme_id === "string" ? payload.default_theme_id : "default";
  if (id === "default") return null;
  const custom = Array.isArray(payload?.themes) ? payload.themes.find((th) => th.id === id) : null;
  if (custom) return { light: custom.light, dark: custom.dark };
  const builtin = builtinTheme(id);
  return builtin ? { light: builtin.light, dark: builtin.dark } : null;
}

// Paints the page with the installation's default theme. A failed answer
// leaves the built-in look.
export async function applyDefaultTheme(api, doc = document) {
  const r = await api.get("/api/appearance");
  if (!r.ok) return;
  const maps = defaultMaps(r.data);
  if (maps) styleElement(doc, "fe-theme").textContent = themeCSS(maps.light, maps.dark);
}

// The operator's stylesheet (already sanitised by the server) for a page of
// someone signed in.
export async function applyOperatorCSS(api, doc = document) {
  const r = await api.get("/api/me/custom-css");
  if (!r.ok || typeof r.data.css !== "string" || !r.data.css) return;
  styleElement(doc, "fe-operator-css").textContent = r.data.css;
}

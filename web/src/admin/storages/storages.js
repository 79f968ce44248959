// What the storage pages share: texts of drivers, fields, modes and
// intervals, the advice in sentences, and the configuration a form sends.

// The page that sent the list here has this to say (a storage deleted).
export const flash = { text: "" };

export const MODES = ["poll", "fsnotify", "ondemand", "lazy"];

// The catalogue text of key, else fallback (the server's English text).
export function textOr(t, key, fallback) {
  if (!key) return fallback || "";
  const v = t(key);
  return v && v !== key ? v : fallback || "";
}

export function driverLabel(t, d) {
  if (!d) return "";
  // A plug-in's driver: its own message key, else the label it describes.
  if (d.driver.startsWith("plugin:")) return `${textOr(t, d.i18n_key, d.label || d.driver)} (${t("storages.plugin.tag")})`;
  return textOr(t, `storages.driver.${d.driver}`, d.label || d.driver);
}

// The failed checks of a plug-in's conformance report, each { name, text }
// in the page's language (the detail is the server's own sentence).
export function failedChecks(t, report) {
  const results = Array.isArray(report?.results) ? report.results : [];
  return results
    .filter((r) => r.status === "fail")
    .map((r) => ({ name: r.name, label: textOr(t, `storages.conformance.${r.name}`, r.name), detail: r.detail || "" }));
}

export function fieldLabel(t, f) {
  return textOr(t, f.i18n_key, f.label || f.key);
}

export function fieldHelp(t, f) {
  return textOr(t, f.help_i18n_key, f.help || "");
}

export function optionLabel(t, o) {
  return textOr(t, o.i18n_key, o.label || o.value);
}

export function modeText(t, mode) {
  return t(`storages.mode.${mode || "poll"}`);
}

// "15 min", "2 h", "45 s", in the page's language.
export function intervalText(t, seconds) {
  const s = Number(seconds) || 0;
  if (s >= 86400 && s % 3600 === 0) return t("storages.hours", { n: s / 3600 });
  if (s >= 3600 && s % 60 === 0) return s % 3600 === 0 ? t("storages.hours", { n: s / 3600 }) : t("storages.minutes", { n: s / 60 });
  if (s >= 60 && s % 60 === 0) return t("storages.minutes", { n: s / 60 });
  return t("storages.seconds", { n: s });
}

// A moment the server gave (ISO 8601) in the page's language; "" for none
// or one that does not read.
export function timeText(lang, iso) {
  if (!iso) return "";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString(lang);
}

export function sizeText(lang, bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(bytes) || 0;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return `${new Intl.NumberFormat(lang, { maximumFractionDigits: i ? 1 : 0 }).format(v)} ${units[i]}`;
}

// The advice as sentences: { text, warn } items.
export function adviceLines(t, a) {
  if (!a || !a.state) return [];
  const out = [];
  const every = intervalText(t, a.interval_s);
  const suggested = a.suggested_interval_s ? intervalText(t, a.suggested_interval_s) : "";
  switch (a.state) {
    case "lazy":
      out.push({ text: t("storages.advice.lazy") });
      break;
    case "unused":
      out.push({ text: t(a.mode === "ondemand" ? "storages.advice.ondemand" : "storages.advice.watched") });
      break;
    case "unmeasured":
      out.push({ text: t("storages.advice.unmeasured", { every }) });
      break;
    case "ok":
      out.push({ text: t("storages.advice.ok", { every, percent: a.busy_percent }) });
      break;
    case "busy":
      out.push({ text: t("storages.advice.busy", { every, percent: a.busy_percent, suggested }), warn: true });
      break;
    case "continuous":
      out.push({ text: t("storages.advice.continuous", { every, suggested }), warn: true });
      break;
  }
  if (a.default_interval && a.state !== "lazy" && a.state !== "unused") out.push({ text: t("storages.advice.default", { every }) });
  if (a.polls_instead) out.push({ text: t("storages.advice.polls_instead"), warn: true });
  if (a.memory) {
    out.push({
      text: t(a.memory.source === "container" ? "storages.advice.memory_container" : "storages.advice.memory", { percent: a.memory.percent }),
      warn: Boolean(a.memory.high),
    });
  }
  return out;
}

// The form's value of a field from a saved configuration (or its default).
export function initialValue(f, config) {
  const keys = [f.key, ...(f.aliases || [])];
  for (const k of keys) {
    if (config && config[k] !== undefined && config[k] !== null) {
      const v = config[k];
      if (f.type === "bool") return v === true || v === "true";
      if (f.type === "int") return v === "" ? "" : String(v);
      return Array.isArray(v) ? v.join("\n") : String(v);
    }
  }
  if (f.type === "bool") return f.default === true;
  if (f.default !== undefined && f.default !== null) return String(f.default);
  return "";
}

// The configuration to send: the saved one (as the server masked it) with
// the form's values over it; blank texts are left out, a saved secret left
// untouched goes back as "***".
export function configFrom(fields, values, saved) {
  const out = { ...(saved || {}) };
  for (const f of fields) {
    for (const a of f.aliases || []) delete out[a];
    const v = values[f.key];
    if (f.type === "bool") {
      out[f.key] = Boolean(v);
    } else if (f.type === "int") {
      const s = String(v ?? "").trim();
      if (s === "") delete out[f.key];
      else out[f.key] = /^-?\d+$/.test(s) ? Number(s) : s;
    } else {
      const s = String(v ?? "");
      if (s.trim() === "") delete out[f.key];
      else out[f.key] = s;
    }
  }
  return out;
}

// Whether the field's security-off warning applies to its value.
export function securityOff(f, value) {
  if (!f.security_off) return false;
  return f.security_off.when_off ? !value : Boolean(value);
}

// A failed connection test in a sentence: the usual answers of a backend
// (a refused password, a missing folder, nothing listening) in the page's
// language, anything else as the server worded it.
const PROBE_REASONS = [
  [/\bhttp 401\b|\b401\b.*unauthori[sz]ed|authentication failed|access denied for user|login incorrect|\b530\b/i, "storages.probe.reason.credentials"],
  [/\bhttp 403\b|forbidden|permission denied/i, "storages.probe.reason.forbidden"],
  [/could not resolve|no such host|name or service not known|unknown host/i, "storages.probe.reason.unknown_host"],
  [/\bhttp 404\b|no such (file|folder|bucket)|nosuchbucket|not found/i, "storages.probe.reason.missing"],
  [/connection refused|econnrefused/i, "storages.probe.reason.refused"],
  [/timed? ?out|deadline/i, "storages.probe.reason.timeout"],
  [/certificate|tls|ssl/i, "storages.probe.reason.tls"],
  [/\bhttp 5\d\d\b/i, "storages.probe.reason.server"],
];
export function probeText(t, error) {
  const raw = String(error || "").trim();
  if (!raw) return t("storages.probe.failed");
  for (const [re, key] of PROBE_REASONS) if (re.test(raw)) return t(key, { detail: raw });
  return t("storages.probe.failed_with", { error: raw });
}

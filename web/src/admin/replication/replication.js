// What the replication pages share: the modes, the plain-words reading of
// a report schedule, and times.

export const MODES = ["mirror", "append_only", "skip"];

const DESCRIPTORS = ["@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly"];

function two(n) {
  return String(n).padStart(2, "0");
}

function weekday(lang, d) {
  // 2023-01-01 was a Sunday.
  return new Intl.DateTimeFormat(lang, { weekday: "long", timeZone: "UTC" }).format(new Date(Date.UTC(2023, 0, 1 + d)));
}

// A sentence saying when a five-field schedule (or a descriptor) runs; a
// form it does not know is read as "a custom schedule".
export function cronText(t, lang, spec) {
  const s = String(spec || "").trim();
  if (s === "") return t("replication.cron.none");
  if (DESCRIPTORS.includes(s)) return t(`replication.cron.${s === "@annually" ? "yearly" : s === "@midnight" ? "daily" : s.slice(1)}`);
  const every = /^@every\s+(\d+)([mh])$/.exec(s);
  if (every) return t(every[2] === "h" ? "replication.cron.every_hours" : "replication.cron.every_minutes", { n: every[1] });
  const f = s.split(/\s+/);
  if (f.length !== 5) return t("replication.cron.unreadable");
  const [min, hour, dom, mon, dow] = f;
  const num = (x, max) => /^\d+$/.test(x) && Number(x) <= max;
  const step = /^\*\/(\d+)$/.exec(min);
  if (step && hour === "*" && dom === "*" && mon === "*" && dow === "*") return t("replication.cron.every_minutes", { n: step[1] });
  if (num(min, 59) && hour === "*" && dom === "*" && mon === "*" && dow === "*") return t("replication.cron.hourly_at", { minute: min });
  if (!num(min, 59) || !num(hour, 23) || mon !== "*") return t("replication.cron.custom", { spec: s });
  const time = `${two(hour)}:${two(min)}`;
  if (dom === "*" && dow === "*") return t("replication.cron.daily_at", { time });
  if (dom === "*" && num(dow, 7)) return t("replication.cron.weekly_at", { day: weekday(lang, Number(dow) % 7), time });
  if (num(dom, 31) && Number(dom) > 0 && dow === "*") return t("replication.cron.monthly_at", { day: dom, time });
  return t("replication.cron.custom", { spec: s });
}

export function whenText(lang, value) {
  if (!value) return "";
  const d = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  return Number.isNaN(d.getTime()) ? String(value) : d.toLocaleString(lang);
}

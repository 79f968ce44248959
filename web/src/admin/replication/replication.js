// What the replication pages share: the modes, the plain-words reading of
// a report schedule, times, and the saving and deleting of the rows of the
// rules and targets tabs.
import { problem } from "../problems.js";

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

// The writes of a tab that lists rows and edits one at a time in a form:
// the tab's refs (banner, status, busy, editing) and reactive errors, its
// load, the address of the list (where a new row is posted) and of one row
// (item(id), where a row is changed and deleted).
export function rowWrites({ api, t, banner, status, errors, busy, editing, load, list, item }) {
  // Posts a new row (id 0) or changes row id; a refusal that names a field
  // takes (all of them by default) shows under it, any other in the
  // banner; once stored, said(answer) is the status, the form closes and
  // the list is loaded again.
  async function store(id, body, said, takes = () => true) {
    busy.value = true;
    const r = id ? await api.patch(item(id), body) : await api.post(list, body);
    busy.value = false;
    if (!r.ok) {
      const p = problem(t, r);
      if (p.field && takes(p.field)) errors[p.field] = p.text;
      else banner.value = p.text;
      return;
    }
    status.value = said(r);
    editing.value = null;
    await load();
  }
  // Deletes row id once question is confirmed; said is the status then.
  async function remove(id, question, said) {
    if (!window.confirm(question)) return;
    const r = await api.del(item(id));
    if (!r.ok) {
      banner.value = problem(t, r).text;
      return;
    }
    status.value = said;
    await load();
  }
  return { store, remove };
}

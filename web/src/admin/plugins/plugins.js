// Words of the storage plug-ins page: a state, the capabilities, the update
// line and the report of a check, in the page's language; and the refusals
// of the plug-ins pages.
import { problem } from "../problems.js";

// A refusal: its sentence and, folded, the server's diagnostic.
export function refusalOf(t, r) {
  const text = problem(t, r).text;
  const detail = typeof r.data?.detail === "string" && r.data.detail !== text ? r.data.detail : "";
  return { text, detail };
}

const STATES = ["running", "starting", "disabled", "failed", "refused"];

export function stateText(t, p) {
  return STATES.includes(p.state) ? t(`plugins.state.${p.state}`) : p.state || "";
}

export function capsText(t, caps) {
  const on = Object.keys(caps || {}).filter((k) => caps[k]).sort();
  return on.length ? on.map((k) => t(`plugins.cap.${k}`)).join(", ") : t("plugins.cap.none");
}

// The server's sentence for a failed check or a newer version that needs
// another tavmo; an offer the page words itself.
export function updateText(t, p) {
  if (p.update_said) return p.update_said;
  if (p.update?.status === "available") return t("plugins.update_available", { version: p.update.version });
  return "";
}

export function reportText(t, rep) {
  if (!rep) return "";
  const parts = [t("plugins.report.checked", { count: rep.checked ?? 0 })];
  if (rep.available?.length) parts.push(t("plugins.report.available", { names: rep.available.join(", ") }));
  if (rep.failed?.length) parts.push(t("plugins.report.failed", { names: rep.failed.join(", ") }));
  return parts.join(" ");
}

// What this server offers, from its capabilities answer (GET
// /api/capabilities), read once when the administration or the file
// manager starts: they show only the buttons, editors and entries behind
// what the answer offers this person. Without an answer (the server could
// not be asked) nothing is hidden on its account but what needs a
// positive word (the assistant's button): the pages then meet the
// server's own refusals as they always do.
export async function readCapabilities(api) {
  const r = await api.get("/api/capabilities");
  const c = r.ok ? r.data : null;
  return c && typeof c === "object" && !Array.isArray(c) ? c : null;
}

// Each offer by name, judged on an answer ({} when there is none).
const OFFERS = {
  // Apps (app plug-ins) run here.
  apps: (c) => c.app_plugins?.enabled !== false,
  // The full-text index is on: searches look inside files too.
  search: (c) => c.search_enabled !== false,
  // The assistant's button is for this person (it is on and they may use it).
  assistant: (c) => c.assistant?.button === true,
  // This person may use the assistant, on or not: their own assistant
  // page (whose setting waits for the day it is on).
  assistant_page: (c) => c.assistant?.permitted !== false,
  // A document server opens office documents in the browser: not when the
  // answer lists it among the external services with no address to use.
  // Where the answer does not list it (the configuration alone names it:
  // without a secret key the catalogue keeps no row of it), the editor
  // asks the server when a document opens.
  office: (c) => c.onlyoffice_url !== "" || c.external?.onlyoffice === undefined,
  // The caller belongs to the platform's own tenant (its sections).
  platform: (c) => c.caller_platform !== false,
};

// Whether caps (readCapabilities' answer, null without one) offers what.
export function offers(caps, what) {
  const judge = OFFERS[what];
  if (!judge) throw new Error(`no offer named ${what}`);
  return judge(caps || {});
}

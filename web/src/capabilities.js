// What this server offers, from its capabilities answer (GET
// /api/capabilities), read once when the administration or the file
// manager starts: they show only the navigation entries, buttons and
// editors behind what the answer offers. Without an answer (the server
// could not be asked) nothing is hidden on its account but what needs a
// positive word (the assistant): the pages then meet the server's own
// refusals as they always do.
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
  // The assistant's button is for this person.
  assistant: (c) => c.assistant?.button === true,
  // A document server opens office documents in the browser.
  office: (c) => c.onlyoffice_url !== "",
  // The caller belongs to the platform's own tenant (its sections).
  platform: (c) => c.caller_platform !== false,
};

export const OFFER_NAMES = Object.keys(OFFERS);

// Whether caps (readCapabilities' answer, null without one) offers what.
export function offers(caps, what) {
  const judge = OFFERS[what];
  if (!judge) throw new Error(`no offer named ${what}`);
  return judge(caps || {});
}

// What the page of one's own tenant shares: the query that names the
// tenant (the platform operator's), the CNAME line a domain needs, the
// sentences of the refusals these endpoints answer with a bare code, and
// changes made one at a time.

// "?tenant=<id>" when the operator picked a tenant, else "".
export function tenantQuery(id, more = "") {
  const parts = [];
  if (id) parts.push(`tenant=${encodeURIComponent(id)}`);
  if (more) parts.push(more);
  return parts.length ? `?${parts.join("&")}` : "";
}

// The record a domain's owner creates at its DNS host.
export function cnameLine(domain) {
  return `${domain.domain}. CNAME ${domain.target}.`;
}

// Codes these endpoints answer without a sentence of the page's language.
const CODES = {
  domains_unavailable: "mytenant.error.domains_unavailable",
  domain_invalid: "mytenant.error.domain_invalid",
  domain_reserved: "mytenant.error.domain_reserved",
  domain_taken: "mytenant.error.domain_taken",
  no_tenant_domain: "mytenant.error.no_tenant_domain",
  certificate_invalid: "mytenant.error.certificate_invalid",
  certificate_key_mismatch: "mytenant.error.certificate_key_mismatch",
  certificate_wrong_name: "mytenant.error.certificate_wrong_name",
  certificate_expired: "mytenant.error.certificate_expired",
  certificate_needs_secret_key: "mytenant.error.certificate_needs_secret_key",
  "cert_pem and key_pem required": "mytenant.error.certificate_required",
  driver_invalid: "mytenant.error.driver_invalid",
  slug_invalid: "mytenant.error.slug_invalid",
  slug_taken: "mytenant.error.slug_taken",
  supertenant_only: "mytenant.error.operator_only",
  "no such provider": "error.not_found",
  "domain not found": "error.not_found",
  "tenant not found": "mytenant.error.tenant_not_found",
};

// The sentence of a refusal these endpoints give, or "" for the shared
// refusal style to word.
export function ownRefusal(t, answer) {
  const error = typeof answer?.data?.error === "string" ? answer.data.error : "";
  return CODES[error] ? t(CODES[error]) : "";
}

// Why the last check did not find the record, in the page's language.
export function checkError(t, d) {
  const code = d.last_error_code || "";
  if (!code) return "";
  const key = `mytenant.check.${code}`;
  const text = t(key, { ...(d.last_error_params || {}), domain: d.domain });
  return text === key ? d.last_error || "" : text;
}

// A runner of a part's changes, one at a time: while busy (a ref) is set
// a change is not started; else clear() runs, busy is held while call()'s
// answer is awaited, and the answer goes to done, or to fail when it is
// not ok.
export function oneAtATime(busy, clear) {
  return async (call, done, fail) => {
    if (busy.value) return;
    clear();
    busy.value = true;
    try {
      const r = await call();
      if (!r.ok) return fail(r);
      return await done(r);
    } finally {
      busy.value = false;
    }
  };
}

// Where a payer left for card checkout from: the tenant (the operator's
// pick, "" for one's own), the plan it was on and the plan paid for, kept
// in the session for the page they come back to; {} when none is kept.
const CHECKOUT_KEY = "tavmo.billing";
export function rememberCheckout(record) {
  try {
    sessionStorage.setItem(CHECKOUT_KEY, JSON.stringify(record));
  } catch {
    // Without storage the operator picks the tenant again.
  }
}
export function leftForCheckout(forget = false) {
  try {
    const v = JSON.parse(sessionStorage.getItem(CHECKOUT_KEY) || "{}");
    if (forget) sessionStorage.removeItem(CHECKOUT_KEY);
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}

// What the webhook pages share: the outcome of a test in words, a flash
// the form leaves for the list, and a language's name.
import { languages } from "../users/accounts.js";

export const webhookFlash = { text: "" };

// "Delivered, answer 200" or "Not delivered: <the failure>".
export function resultText(t, result) {
  if (!result) return "";
  if (result.status === "sent") {
    return result.http_status ? t("webhooks.delivered_status", { status: result.http_status }) : t("webhooks.delivered");
  }
  return t("webhooks.not_delivered", { error: result.error || t("webhooks.no_reason") });
}

export function languageName(t, lang, offered, code) {
  if (!code) return t("webhooks.lang_instance");
  return languages(lang, offered, code).find((l) => l.code === code)?.name || code;
}

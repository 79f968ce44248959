// The bot check of the sign-in form: the provider's widget when the
// operator chose one, or the server's own proof-of-work challenge while the
// provider cannot be reached.
import { sha256Hex } from "./sha256.js";

export const PROVIDERS = ["turnstile", "recaptcha"];

// Whether the public settings guard a form with the provider's widget.
export function guards(cfg, form) {
  return Boolean(cfg && PROVIDERS.includes(cfg.provider) && Array.isArray(cfg.forms) && cfg.forms.includes(form));
}

// The answer to a local challenge: the number whose SHA-256 after the salt
// is the published hash, sent back with the challenge as Base64 JSON. The
// search runs in slices so that the page stays responsive.
export function solveChallenge(ch, slice = 5000) {
  return new Promise((resolve, reject) => {
    if (!ch || ch.algorithm !== "SHA-256") return reject(new Error("unknown challenge"));
    const max = Number(ch.maxnumber) || 0;
    const hash = String(ch.hash).toLowerCase();
    let n = 0;
    const step = () => {
      for (const end = Math.min(max, n + slice); n <= end; n++) {
        if (sha256Hex(ch.salt + n) !== hash) continue;
        const json = JSON.stringify({ algorithm: ch.algorithm, salt: ch.salt, hash: ch.hash, signature: ch.signature, number: n });
        return resolve(btoa(json));
      }
      if (n > max) return reject(new Error("challenge has no answer"));
      setTimeout(step, 0);
    };
    step();
  });
}

const loaded = new Map();

function loadScript(src) {
  if (!loaded.has(src)) {
    loaded.set(
      src,
      new Promise((resolve, reject) => {
        const s = document.createElement("script");
        s.src = src;
        s.async = true;
        const late = setTimeout(() => reject(new Error("the bot check could not be loaded")), 10000);
        s.onload = () => {
          clearTimeout(late);
          resolve();
        };
        s.onerror = () => {
          clearTimeout(late);
          reject(new Error("the bot check could not be loaded"));
        };
        document.head.appendChild(s);
      }).catch((e) => {
        loaded.delete(src);
        throw e;
      }),
    );
  }
  return loaded.get(src);
}

// Draws the provider's widget into el; onToken receives each new answer
// ("" when it expires).
export async function mountWidget(cfg, el, onToken) {
  const src = cfg.script + (cfg.script.includes("?") ? "&" : "?") + "render=explicit";
  await loadScript(src);
  if (cfg.provider === "turnstile") {
    const id = window.turnstile.render(el, {
      sitekey: cfg.site_key,
      callback: onToken,
      "expired-callback": () => onToken(""),
    });
    return { reset: () => window.turnstile.reset(id) };
  }
  await new Promise((resolve) => window.grecaptcha.ready(resolve));
  const id = window.grecaptcha.render(el, {
    sitekey: cfg.site_key,
    callback: onToken,
    "expired-callback": () => onToken(""),
  });
  return { reset: () => window.grecaptcha.reset(id) };
}

import { pageLanguage } from "../api.js";

// Requests with upload progress and cancelling, for the upload queue:
// { status, ok, data }, status 0 when the server cannot be reached and -1
// when the request was cancelled.
export function xhrSend(method, url, { body = null, headers = {}, onProgress, signal } = {}) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open(method, url);
    x.withCredentials = true;
    x.setRequestHeader("Accept", "application/json");
    if (pageLanguage()) x.setRequestHeader("Accept-Language", pageLanguage());
    for (const [k, v] of Object.entries(headers)) x.setRequestHeader(k, v);
    if (onProgress) x.upload.onprogress = (e) => onProgress(e.loaded);
    x.onload = () => {
      let data = {};
      try {
        data = JSON.parse(x.responseText || "{}") ?? {};
      } catch {
        data = {};
      }
      resolve({ status: x.status, ok: x.status >= 200 && x.status < 300, data });
    };
    x.onerror = () => resolve({ status: 0, ok: false, data: {} });
    x.ontimeout = x.onerror;
    x.onabort = () => resolve({ status: -1, ok: false, data: {} });
    if (signal) {
      if (signal.aborted) return resolve({ status: -1, ok: false, data: {} });
      signal.addEventListener("abort", () => x.abort(), { once: true });
    }
    x.send(body);
  });
}

// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"a792fde2b09e"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-sYPDTV6Y.js",revision:null},{url:"assets/DropPage-fCCpv0Ul.js",revision:null},{url:"assets/FilesPage-D03CFWCz.js",revision:null},{url:"assets/LoginPage-hjVvkFds.js",revision:null},{url:"assets/Notice-B-GvHDlA.js",revision:null},{url:"assets/SharePage-CzuQc6C-.js",revision:null},{url:"assets/StoragesSection-DDlm_H_d.js",revision:null},{url:"assets/TypeIcon-DtFZIlj_.js",revision:null},{url:"assets/UsersSection-De6mQk8M.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CR1xHsVv.css",revision:null},{url:"assets/index-Cfq1mjhI.js",revision:null},{url:"assets/linkapi-CIrYGFHz.js",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null},{url:"assets/transport-CGu3GZEe.js",revision:null}];
const CACHE = "tavmo-shell-" + PRECACHE.map((e) => e.revision || "").join("");

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(PRECACHE.map((e) => e.url))));
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
  );
});

self.addEventListener("fetch", (event) => {
  if (event.request.mode !== "navigate") return;
  event.respondWith(fetch(event.request).catch(() => caches.match("index.html")));
});

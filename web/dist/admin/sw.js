// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"c7c36adf1dd4"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/LoginPage-B8hivtkQ.js",revision:null},{url:"assets/Notice-C346NGuj.js",revision:null},{url:"assets/finder-BKJLHLYz.css",revision:null},{url:"assets/finder-BYsxBdCR.js",revision:null},{url:"assets/index-Ce1fGouV.css",revision:null},{url:"assets/index-QJNaYqmj.js",revision:null}];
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

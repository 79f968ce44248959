// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"e13a0890da18"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-oULe9Mwd.js",revision:null},{url:"assets/DropPage-Bqi162J9.js",revision:null},{url:"assets/FilesPage-dwPCiwk0.js",revision:null},{url:"assets/LoginPage-mUaiZQB7.js",revision:null},{url:"assets/Notice-LsZGOocN.js",revision:null},{url:"assets/SharePage-DRbY4Er6.js",revision:null},{url:"assets/StoragesSection-Dl7PGaOI.js",revision:null},{url:"assets/TypeIcon-DwpL9RLl.js",revision:null},{url:"assets/UsersSection-ClE8qvHC.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DkForPF3.js",revision:null},{url:"assets/index-DnSWPOtI.css",revision:null},{url:"assets/linkapi-BStJyFeX.js",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null},{url:"assets/transport-CuldLtHD.js",revision:null}];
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

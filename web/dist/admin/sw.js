// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"d3d0cd48a89a"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-aHNqRueG.js",revision:null},{url:"assets/DropPage-DtTujyL9.js",revision:null},{url:"assets/FilesPage-am9nulI8.js",revision:null},{url:"assets/GroupsSection-B0GrqpQT.js",revision:null},{url:"assets/LoginPage-FvCPnqHG.js",revision:null},{url:"assets/Notice-FnrnvTrz.js",revision:null},{url:"assets/RolesSection-kUuFFo9L.js",revision:null},{url:"assets/SharePage-D8T1lkgY.js",revision:null},{url:"assets/StoragesSection-B2LPbi_7.js",revision:null},{url:"assets/TypeIcon-XcTzWuEq.js",revision:null},{url:"assets/UsersSection-DvQp2k3z.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DKp9Wsmz.js",revision:null},{url:"assets/index-DRmDca9V.css",revision:null},{url:"assets/linkapi-7wwyaEC6.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-C64YiJFP.js",revision:null}];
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

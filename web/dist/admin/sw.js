// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"bedf281255bd"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CWEChVAH.js",revision:null},{url:"assets/AdminPage-QXE6ztjg.js",revision:null},{url:"assets/Dialog-CRWuPPxc.js",revision:null},{url:"assets/DropPage-DZp-75S8.js",revision:null},{url:"assets/FilesPage-HapSw4zS.js",revision:null},{url:"assets/GroupsSection-YFJtPAVb.js",revision:null},{url:"assets/LinksSection-qz6pDZDF.js",revision:null},{url:"assets/LoginPage-CB7QIOWd.js",revision:null},{url:"assets/Notice-BzXn9uCi.js",revision:null},{url:"assets/OncePassword-dmhgaIOF.js",revision:null},{url:"assets/RolesSection-DUP1Ruvo.js",revision:null},{url:"assets/SharePage-CiBhWPKa.js",revision:null},{url:"assets/StoragesSection-D3S1bAi2.js",revision:null},{url:"assets/TrashSection-CtcLS5VS.js",revision:null},{url:"assets/TypeIcon-BmvecHbu.js",revision:null},{url:"assets/UserMenu-C0ptVC4a.js",revision:null},{url:"assets/UsersSection-Bu-gLy0E.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Bq6RHGzQ.css",revision:null},{url:"assets/index-CJ4tHeEA.js",revision:null},{url:"assets/linkapi-CJpSoXq6.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-BxwoEgcr.js",revision:null}];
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

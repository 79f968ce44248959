// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"002737efd79f"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-3vI1xOWb.js",revision:null},{url:"assets/AdminPage-Di4eRfkG.js",revision:null},{url:"assets/Dialog-CV9dAh2E.js",revision:null},{url:"assets/DropPage-CmkYzbgD.js",revision:null},{url:"assets/FilesPage-CRcx8KrV.js",revision:null},{url:"assets/GroupsSection-BXWN5lIn.js",revision:null},{url:"assets/LinksSection-U6mLnSoT.js",revision:null},{url:"assets/LoginPage-WAHy6L7q.js",revision:null},{url:"assets/Notice-ChQgJGxD.js",revision:null},{url:"assets/OncePassword-AxmWJM9s.js",revision:null},{url:"assets/RolesSection-B1I8dOSk.js",revision:null},{url:"assets/SharePage-CrrX466e.js",revision:null},{url:"assets/StoragesSection-CRQSIzWO.js",revision:null},{url:"assets/TrashSection-BHhG-Ac1.js",revision:null},{url:"assets/TypeIcon-DFaATlHd.js",revision:null},{url:"assets/UserMenu-DaRaqB-M.js",revision:null},{url:"assets/UsersSection-DUVq734F.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BHgpMtNk.css",revision:null},{url:"assets/index-DKvCPTGx.js",revision:null},{url:"assets/linkapi-DskhOUPA.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-ArBhoErE.js",revision:null}];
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

// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"fa1f9b646665"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DmsQUgyR.js",revision:null},{url:"assets/AdminPage--okap1e4.js",revision:null},{url:"assets/Dialog-C7DIsLxg.js",revision:null},{url:"assets/DropPage-WRGSf9Bx.js",revision:null},{url:"assets/FilesPage-CsnSO1oG.js",revision:null},{url:"assets/GroupsSection-4ncO2nF_.js",revision:null},{url:"assets/LinksSection-ZiCNL8qe.js",revision:null},{url:"assets/LoginPage-ENAjFhtl.js",revision:null},{url:"assets/Notice-D86Pp8bE.js",revision:null},{url:"assets/OncePassword-D9GQ4Ekm.js",revision:null},{url:"assets/RolesSection-wbT-ciYe.js",revision:null},{url:"assets/SharePage-D4oztVt4.js",revision:null},{url:"assets/StoragesSection-DDlyoXYi.js",revision:null},{url:"assets/TrashSection-D6nickny.js",revision:null},{url:"assets/TypeIcon-BTm2gmqg.js",revision:null},{url:"assets/UserMenu-DwTJ05fa.js",revision:null},{url:"assets/UsersSection-AsOHpe8Q.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CrV2CHr2.css",revision:null},{url:"assets/index-DdNwPzqV.js",revision:null},{url:"assets/linkapi-DTmHcYWS.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-ByFT8foJ.js",revision:null}];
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

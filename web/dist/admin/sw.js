// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"f7ba021545f8"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-C7_bwnv5.js",revision:null},{url:"assets/AdminPage-CvNYq-XJ.js",revision:null},{url:"assets/Dialog-BLcnLQ5o.js",revision:null},{url:"assets/DropPage-CSKatgv3.js",revision:null},{url:"assets/FilesPage-Mo0XmCTa.js",revision:null},{url:"assets/GroupsSection-Dos1XJYa.js",revision:null},{url:"assets/LinksSection-ByNugPZ2.js",revision:null},{url:"assets/LoginPage-C96HKOse.js",revision:null},{url:"assets/Notice-H2MQYu_h.js",revision:null},{url:"assets/OncePassword-DqLUmx_x.js",revision:null},{url:"assets/RolesSection-CHn1PNxo.js",revision:null},{url:"assets/SharePage-DlFs_dht.js",revision:null},{url:"assets/StoragesSection-CDMQOZzY.js",revision:null},{url:"assets/TrashSection-DWj-hKj4.js",revision:null},{url:"assets/TypeIcon-bIJ0kag8.js",revision:null},{url:"assets/UserMenu-CIGSea8K.js",revision:null},{url:"assets/UsersSection-IdDuvMzn.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CQnwKIAd.css",revision:null},{url:"assets/index-QPSbkUdi.js",revision:null},{url:"assets/linkapi-CyuwUDcT.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-B0VqWsaL.js",revision:null}];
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

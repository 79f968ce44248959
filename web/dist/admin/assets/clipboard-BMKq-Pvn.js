async function o(a,c){var t;try{await navigator.clipboard.writeText(a)}catch{c==null||c.select(),(t=document.execCommand)==null||t.call(document,"copy")}}export{o as c};

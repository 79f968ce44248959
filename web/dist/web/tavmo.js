// The embeddable file-manager component:
//   <tavmo-files src="https://files.example/admin/"></tavmo-files>
// shows the server's file manager in a frame. src names the file manager
// (…/admin/ or …/drive/) or the server itself, whose file manager is at
// /admin/.
import { frameStyle } from "./frame-2b7d9e4f.js";

function frameAddress(src) {
  const trimmed = src.replace(/\/+$/, "");
  return /\/(admin|drive)$/.test(trimmed) ? trimmed + "/" : trimmed + "/admin/";
}

class TavmoFiles extends HTMLElement {
  connectedCallback() {
    const frame = document.createElement("iframe");
    frame.src = frameAddress(this.getAttribute("src") || "");
    frame.title = "Tavmo";
    Object.assign(frame.style, frameStyle);
    this.replaceChildren(frame);
  }
}

if (!customElements.get("tavmo-files")) customElements.define("tavmo-files", TavmoFiles);

// Puts a text on the clipboard; without clipboard access the field that
// shows it is selected and copied the old way, so the keyboard can finish.
export async function copyText(text, field) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    field?.select();
    document.execCommand?.("copy");
  }
}

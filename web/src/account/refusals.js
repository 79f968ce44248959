// What the account pages share in their dialogs: a call made from an open
// dialog (a ref holding { busy, error, errors, … }), whose refusal shows
// under the field it names or in the dialog, and which closes the dialog
// once it went through.
import { problem } from "../admin/problems.js";

export async function inDialog(t, dialog, call, success) {
  const d = dialog.value;
  if (!d || d.busy) return;
  d.busy = true;
  d.error = "";
  d.errors = {};
  try {
    const r = await call(d);
    if (!r.ok) {
      const why = problem(t, r);
      if (why.field) d.errors = { [why.field]: why.text };
      else d.error = why.text;
      return;
    }
    await success(r, d);
    dialog.value = null;
  } finally {
    d.busy = false;
  }
}

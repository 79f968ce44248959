// The office kinds the document server edits (the server publishes the
// same list): they open in its editor unless the person chose otherwise; a
// .csv file does when the person chose the document server for it.
export const OFFICE_KINDS = new Set([
  "doc", "docm", "docx", "dot", "dotm", "dotx", "dps", "dpt", "et", "ett", "fodp", "fods", "fodt", "mht", "mhtml",
  "odp", "ods", "odt", "otp", "ots", "ott", "pot", "potm", "potx", "pps", "ppsm", "ppsx", "ppt", "pptm", "pptx",
  "rtf", "stw", "sxc", "sxi", "sxw", "wps", "wpt", "xls", "xlsb", "xlsm", "xlsx", "xlt", "xltm", "xltx",
]);

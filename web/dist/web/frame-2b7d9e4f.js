export const frameStyle = { border: "0", width: "100%", height: "100%" };

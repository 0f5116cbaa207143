// Every bound of the end-to-end waits is multiplied by RADEVODAD_E2E_PATIENCE (default 4).
// A wait ends as soon as its state holds, so a larger bound costs time only when a test
// fails; a machine with every core busy needs several times the time of a quiet one.
const factor = Number(process.env.RADEVODAD_E2E_PATIENCE);
export const PATIENCE = Number.isFinite(factor) && factor > 0 ? factor : 4;

export const patient = (ms) => Math.round(ms * PATIENCE);

// Writes the golden table of HTTP date texts that ex_funcs_time_test checks against:
//   node tools/gen_http_dates.js > tests/foundation/data/http_dates.txt
// Each line: year month day hour minute second, a tab, then Date.prototype.toUTCString().
'use strict';

const fixed = [
  [1994, 11, 6, 8, 49, 37], [2005, 1, 2, 3, 4, 5], [1970, 1, 1, 0, 0, 0],
  [1899, 12, 30, 0, 0, 0], [2000, 2, 29, 23, 59, 59], [2024, 5, 6, 7, 8, 9],
  [1600, 3, 1, 12, 0, 0], [9999, 12, 31, 23, 59, 59], [1000, 1, 1, 0, 0, 1],
  [2038, 1, 19, 3, 14, 8], [2100, 3, 1, 0, 0, 0],
];

// A fixed linear congruential sequence, so the table is the same on every run.
let seed = 20241106;
function next(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
}
const days = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
const rows = fixed.slice();
for (let i = 0; i < 200; i++) {
  const y = 1601 + next(8398);
  const m = 1 + next(12);
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const dim = days[m - 1] + (m === 2 && leap ? 1 : 0);
  rows.push([y, m, 1 + next(dim), next(24), next(60), next(60)]);
}

for (const [y, m, d, h, n, s] of rows) {
  const date = new Date(0);
  date.setUTCFullYear(y, m - 1, d);
  date.setUTCHours(h, n, s, 0);
  process.stdout.write(`${y} ${m} ${d} ${h} ${n} ${s}\t${date.toUTCString()}\n`);
}

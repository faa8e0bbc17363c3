// The reference side of bench_patsieve: runs each pattern over the text with
// node's RegExp (all matches, as the C++ side does) and prints one line per
// pattern: "<name> <seconds per pass> <matches>", then "compile <seconds per
// compilation of all patterns>". Run with --regexp-interpret-all for V8's
// interpreter.
//   node [--regexp-interpret-all] bench_patsieve.mjs <text file> <patterns file>
import { readFileSync } from 'node:fs';

const text = readFileSync(process.argv[2], 'utf8');
const cases = readFileSync(process.argv[3], 'utf8').trim().split('\n').map((l) => {
  const [name, flags, pattern] = l.split('\t');
  return { name, flags, pattern: pattern.replace(/\\x\{/g, '\\u{') };
});

function allMatches(re) {
  re.lastIndex = 0;
  let n = 0;
  for (;;) {
    const m = re.exec(text);
    if (!m) break;
    n++;
    if (m[0].length === 0) re.lastIndex++;
  }
  return n;
}

for (const c of cases) {
  const re = new RegExp(c.pattern, c.flags + 'g');
  let n = allMatches(re);
  let best = Infinity;
  for (let k = 0; k < 5; k++) {
    const t0 = process.hrtime.bigint();
    n = allMatches(re);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log(`${c.name} ${best} ${n}`);
}
// Compilation: a fresh RegExp object of each pattern, run once on a short
// string so that V8 really compiles it.
const reps = 2000;
const t0 = process.hrtime.bigint();
for (let k = 0; k < reps; k++)
  for (const c of cases) new RegExp(c.pattern + '|x{' + (k % 50) + '}', c.flags).exec('ab');
console.log(`compile ${Number(process.hrtime.bigint() - t0) / 1e9 / reps}`);

// Prints reference sets from the npm package @unicode/unicode-14.0.0 for
// test_glyphtab: "version <v>", then "set <kind> <name> <bounds...>" for every
// general category, script, script extension and the binary properties, and
// "scf <cp> <folded>" for the simple case folding (statuses C and S).
//   node ucd_reference_npm.mjs <path of node_modules/@unicode/unicode-14.0.0> <props> [<tables>]
import { readdirSync, readFileSync } from 'node:fs';

const base = process.argv[2];
const pkg = JSON.parse(readFileSync(`${base}/package.json`, 'utf8'));
const m = /^@unicode\/unicode-(\d+\.\d+\.\d+)$/.exec(pkg.name);
console.log(`version ${m ? m[1] : pkg.name}`);

async function points(path) {
  return (await import(`${base}/${path}/code-points.mjs`)).default;
}

function bounds(cps) {
  const b = [];
  for (const c of [...cps].sort((x, y) => x - y)) {
    if (b.length && b[b.length - 1] === c) b[b.length - 1] = c + 1;
    else b.push(c, c + 1);
  }
  return b;
}

const categories = {
  Cn: 'Unassigned', Lu: 'Uppercase_Letter', Ll: 'Lowercase_Letter', Lt: 'Titlecase_Letter',
  Lm: 'Modifier_Letter', Lo: 'Other_Letter', Mn: 'Nonspacing_Mark', Mc: 'Spacing_Mark',
  Me: 'Enclosing_Mark', Nd: 'Decimal_Number', Nl: 'Letter_Number', No: 'Other_Number',
  Sm: 'Math_Symbol', Sc: 'Currency_Symbol', Sk: 'Modifier_Symbol', So: 'Other_Symbol',
  Pc: 'Connector_Punctuation', Pd: 'Dash_Punctuation', Ps: 'Open_Punctuation',
  Pe: 'Close_Punctuation', Pi: 'Initial_Punctuation', Pf: 'Final_Punctuation',
  Po: 'Other_Punctuation', Zs: 'Space_Separator', Zl: 'Line_Separator',
  Zp: 'Paragraph_Separator', Cc: 'Control', Cf: 'Format', Cs: 'Surrogate', Co: 'Private_Use',
  LC: 'Cased_Letter', L: 'Letter', M: 'Mark', N: 'Number', S: 'Symbol', P: 'Punctuation',
  Z: 'Separator', C: 'Other',
};
for (const [short, long] of Object.entries(categories))
  console.log(`set gc ${short} ${bounds(await points(`General_Category/${long}`)).join(' ')}`);

for (const name of readdirSync(`${base}/Script`).sort()) {
  if (name === 'Unknown') continue;
  console.log(`set sc ${name} ${bounds(await points(`Script/${name}`)).join(' ')}`);
  console.log(`set scx ${name} ${bounds(await points(`Script_Extensions/${name}`)).join(' ')}`);
}

for (const name of process.argv[3].split(','))
  console.log(`set prop ${name} ${bounds(await points(`Binary_Property/${name}`)).join(' ')}`);

for (const name of (process.argv[4] || '').split(',').filter((x) => x))
  console.log(`set table ${name} ${bounds(await points(`Binary_Property/${name}`)).join(' ')}`);

for (const status of ['C', 'S']) {
  const map = (await import(`${base}/Case_Folding/${status}/code-points.mjs`)).default;
  for (const [cp, to] of map) console.log(`scf ${cp} ${to}`);
}

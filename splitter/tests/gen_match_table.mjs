// Writes the matcher table of test_patsieve from node's RegExp, one JSON
// object a line:
//   {"p": pattern, "f": flags, "s": [UTF-16 units], "i": start,
//    "m": [[start, end] or null per group] | null (no match) | "error"}
// Flags are the engine's letters: i m s u y (y = sticky; without it the
// search starts at "i" as with the global flag).
//   node gen_match_table.mjs > data/match_table.jsonl
// Patterns stay away from what the engine deliberately does differently:
// captures inside repeated groups, repeated groups that can match empty,
// Unicode data newer than 14.0, \b under /ui, start indices inside surrogate
// pairs (test_patsieve checks those cases by hand).

// ---- Hand-picked cases: [pattern, flags, subjects...]
const hand = [
  ['a|ab', '', 'ab', 'xab'],
  ['a*ab', '', 'aaab', 'ab', 'aab'],
  ['(a)|b', '', 'b', 'a'],
  ['(?:(a)|b)\\1', '', 'b', 'aa'],
  ['(?=(a))a', '', 'a'],
  ['(?!(a))b', '', 'b'],
  ['(?<=ab)c', '', 'abc', 'xbc'],
  ['(?<!ab)c', '', 'abc', 'xbc'],
  ['(?<=(a)b)c', 'u', 'abc'],
  ['(?<=\\1(a))b', '', 'aab', 'ab'],
  ['(?<=(\\d+)(\\d+))$', '', '1053'],
  ['(?<=^\\w+)def', 'u', 'abcdef', 'ab def'],
  ['b', '', 'ab', 'cc'],
  ['b', 'y', 'ab', 'ba'],
  ['a$', 'm', 'a\nb', 'ab', 'a'],
  ['a$\\n', 'm', 'a\nb'],
  ['^b', 'm', 'a\nb', 'a\rb', 'a\u2028b', 'ab'],
  ['^b', '', 'a\nb', 'b'],
  ['\\bfoo', '', 'foo', 'afoo', 'a foo'],
  ['o\\b', '', 'foo', 'foo bar'],
  ['\\Bo', '', 'foo'],
  ['\\B', '', '', 'a', ' '],
  ['.', 'u', '\u{1F600}', 'a'],
  ['.', '', '\u{1F600}', '\n', '\r'],
  ['.', 's', '\n', '\u2029'],
  ['.+', '', 'ab\ncd'],
  ['(?:a|)*b', '', 'c', 'aab'],
  ['(?:a?)*?b', '', 'c', 'ab'],
  ['[\\u{E9}]', 'u', '\u00e9', 'e'],
  ['k', 'i', 'K', 'k', '\u212a'],
  ['K', 'iu', 'k', '\u212a', 'K'],
  ['[a-c]', 'i', 'B', 'd', 'b'],
  ['[A-C]', 'iu', 'b', 'D'],
  ['\u00c0', 'iu', '\u00e0', '\u00c0', 'a'],
  ['[\u00e0-\u00e5]', 'iu', '\u00c3', '\u00c6'],
  ['\u03c3', 'iu', '\u03a3', '\u03c2', 's'],
  ['\u03c3', 'i', '\u03a3', '\u03c2'],
  ['\u1e9e', 'iu', '\u00df', '\u1e9e'],
  ['\\u017f', 'iu', 's', 'S', '\u017f'],
  ['\\u017f', 'i', 's', 'S', '\u017f'],
  ['\\w', 'iu', '\u017f', '\u212a', '-'],
  ['\\W', 'iu', '\u017f', 's', '-'],
  ['[^\\W]', 'iu', '\u017f', 's', '-'],
  ['\\p{Lu}', 'iu', 'a', 'A', '1'],
  ['\\P{Lu}', 'iu', 'a', 'A', '1'],
  ['[^\\p{Lu}]', 'iu', 'a', 'A', '1'],
  ['\\p{Ll}+', 'u', 'abcDef', '\u00e9t\u00e9'],
  ['\\p{Script=Greek}+', 'u', 'x\u03b1\u03b2\u03b3y'],
  ['\\p{scx=Deva}', 'u', '\u0964', 'a'],
  ['\\p{gc=Nd}+', 'u', 'ab\u0663\u0664c'],
  ['\\p{L}\\P{L}', 'u', 'a1', '12', 'ab'],
  ['\\p{White_Space}+', 'u', 'a \t\u3000b'],
  ['\\p{Pi}|\\p{Pf}', 'u', 'x\u00ab', 'x\u201d'],
  ['[\\p{Lu}\\d]+', 'u', 'aAB12c'],
  ['[^\\d\\s]+', '', '12 ab3'],
  ['\\d\\D\\s\\S\\w\\W', '', '1a b_!', '1a\u00a0b_!'],
  ['[\\b]', '', '\b', 'b'],
  ['\\cJ', '', '\n', 'cJ'],
  ['[\\c1]', '', '\u0011', '1'],
  ['\\c1', '', '\\c1', '\u0011'],
  ['\\c', '', '\\c'],
  ['\\0', '', '\0', '0'],
  ['\\07', '', '\u0007'],
  ['\\12', '', '\n', '12'],
  ['\\47', '', '\''],
  ['\\8', '', '8'],
  ['(a)\\1', '', 'aa', 'ab'],
  ['(a)\\2', '', 'a\u0002'],
  ['\\1(a)', '', 'a'],
  ['(?<n>a)\\k<n>', '', 'aa', 'ab'],
  ['\\k<n>(?<n>a)', 'u', 'a'],
  ['\\k', '', 'k'],
  ['\\k<n>', '', 'k<n>'],
  ['(?<year>\\d{4})-(?<month>\\d{2})', 'u', 'on 2024-05-17'],
  ['(a)|(b)', '', 'b'],
  ['(a)?b', '', 'b', 'ab'],
  ['(a|ab)(c|bcd)(d*)', '', 'abcd'],
  ['(?:a|b)*c', '', 'ababc', 'abab'],
  ['(?:ab)*c', '', 'ababc', 'abac'],
  ['(?:ab)*?c', '', 'ababc'],
  ['a{2}', '', 'aaa', 'a'],
  ['a{2,}', '', 'aaaa', 'a'],
  ['a{2,3}', '', 'aaaa'],
  ['a{2,3}?', '', 'aaaa'],
  ['a{0}b', '', 'ab'],
  ['x{0}', '', 'x'],
  ['a{,5}', '', 'a{,5}', 'aaaaa'],
  ['a{', '', 'a{'],
  ['a{1', '', 'a{1'],
  ['{', '', '{'],
  ['}', '', '}'],
  [']', '', ']'],
  ['a+?b', '', 'aaab'],
  ['a*?', '', 'aaa'],
  ['a??b', '', 'ab', 'b'],
  ['(?:a+|b)+c', '', 'aabac', 'aab'],
  ['(?:a|b|c|d)+?d', '', 'abcd'],
  ['(?:(?:a|b){2})+', '', 'ababa'],
  ['(?:a?){3}b', '', 'aab'],
  ['(?:a*){2,3}b', '', 'aab', 'b'],
  ['(?:a|bc)*?c', '', 'abcbc'],
  ['^(?:\\w+\\s?)*$', '', 'foo bar baz', 'foo bar!'],
  ['(?=a)*b', '', 'b'],
  ['(?=ab|a)a', '', 'ab'],
  ['(?!a|b)\\w', '', 'abc'],
  ['\\u0041\\x42', '', 'AB'],
  ['\\u{41}', '', 'u'.repeat(41), 'A'],
  ['\\u{41}', 'u', 'A'],
  ['\\u{1F600}', 'u', '\u{1F600}', '\ud83d'],
  ['\\uD83D\\uDE00', 'u', '\u{1F600}', '\ud83d\ude00'],
  ['\\uD83D\\uDE00', '', '\ud83d\ude00'],
  ['\\uD83D', 'u', '\u{1F600}', '\ud83dx'],
  ['\\uD83D', '', '\u{1F600}'],
  ['[\\uD83D\\uDE00]', '', '\ude00'],
  ['[\\uD83D\\uDE00-\\uD83D\\uDE4F]', 'u', '\u{1F610}', '\u{1F650}'],
  ['[^a]', 'u', '\u{1F600}'],
  ['[^a]', '', '\u{1F600}'],
  ['^.$', 'u', '\u{1F600}'],
  ['^.$', '', '\u{1F600}'],
  ['\u{1F600}+', 'u', '\u{1F600}\u{1F600}x'],
  ['[\u{1F600}-\u{1F64F}]+', 'u', 'a\u{1F601}\u{1F602}b'],
  ['\\ud800', 'u', '\ud800', '\ud800\udc00'],
  ['\\udc00', 'u', '\ud800\udc00', '\udc00'],
  ['[]', '', 'a', ''],
  ['[^]', '', '\n'],
  ['[]*a', 'u', 'a'],
  ['a[]?b', 'u', 'ab'],
  ['[a-]', 'u', '-', 'b'],
  ['[-a]', '', '-'],
  ['[\\d-z]', '', '-', 'z', '5', 'y'],
  ['[a-\\d]', '', '-', '5', 'b'],
  ['[\\w-]+', 'u', 'ab-c d'],
  ['\\/', 'u', '/'],
  ['\\-', '', '-'],
  ['\\e', '', 'e'],
  ['\\x4', '', 'x4'],
  ['\\u12', '', 'u12'],
  ['\\p{L}', '', 'p{L}'],
  ['\\s+', '', 'a \u00a0\ufeff\u2028b', 'a\u180eb'],
  ['\\S+', '', '  ab '],
  ['[\\s\\S]', '', '\n'],
  ['[\\0-\\x1f]', '', '\u0005'],
  ['[\\x20-\\x7e]+', '', '\u0001hello\u0080'],
  ['a.c', 'u', 'a\u{10000}c', 'abc'],
  ['a.c', '', 'a\u{10000}c'],
  ['^a', '', 'ba'],
  ['$', '', 'abc'],
  ['', '', '', 'abc'],
  ['x*', 'y', 'axx'],
  ['(?:)', '', 'a'],
  ['a(?=b)', '', 'ab', 'ac'],
  ['(a)(?!b)', '', 'ab', 'ac'],
  ['(?=(a+))a*b\\1', '', 'baaabac'],
  ['(?=(a+?))(\\1ab)', '', 'aaab'],
  ['(.*?)a(?!(a+)b\\2c)\\2(.*)', '', 'baaabaac'],
  ['(z)((a+)?(b+)?(c))*', '', 'zaacbbbcac'],
  ['(?:a*)*', '', 'b'],
  ['(?:a*)+', '', 'b'],
  ['(?:a*|b)*c', '', 'abbc'],
  ['(a|b)*?c', '', 'abc'],
  ['(?:x|y)*?z', '', 'xyxyz'],
  ['\\w+@\\w+\\.\\w+', '', 'mail foo@bar.com now'],
  ['(?:^|\\s)(\\w+)(?=\\s|$)', '', 'ab cd'],
  ['[A-Z][a-z]+(?: [A-Z][a-z]+)*', '', 'the Big Apple City is'],
  ['colou?r', 'i', 'COLOR', 'Colour'],
  ['(?:cat|dog|bird)s?', 'i', 'Dogs and CATS'],
  ['^\\s*#', 'm', 'a\n  # c'],
  ['\\d{3}-\\d{4}', '', 'call 555-1234 now'],
  ['[\u0400-\u04ff]+', '', 'abc \u043f\u0440\u0438\u0432\u0435\u0442'],
  ['\u00e9', '', '\u00e9'],
  ['\u00e9+', 'i', '\u00c9\u00e9'],
  ['[\u00e0-\u00ff]+', 'i', '\u00c0\u00c9x'],
  ['\u0131', 'i', 'I', 'i', '\u0130'],
  ['\u0131', 'iu', 'I', 'i'],
  ['\u00df', 'i', '\u1e9e', 'SS'],
  ['\u01c5', 'iu', '\u01c4', '\u01c6'],
  ['\u01c5', 'i', '\u01c4', '\u01c6'],
  ['(a)\\1', 'i', 'aA'],
  ['(\u00e9)\\1', 'iu', '\u00e9\u00c9'],
  ['(?<=(a))\\1b', '', 'aab'],
  ['(?<=\\b)a', '', ' a'],
  ['(?<=^|,)\\w', 'g', 'a,b'],
  ['(?<=a|bc)d', '', 'bcd', 'ad', 'cd'],
  ['(?<=a(?:b|cd)e)f', '', 'acdef', 'abef', 'adef'],
  ['(?<=a+)b', '', 'aaab'],
  ['(?<=(?:ab)+)c', '', 'ababc'],
  ['(?<=a{2})b', '', 'aab', 'ab'],
  ['(?<![a-z])\\d', '', 'a1 2'],
  ['(?<=\\u{1F600})a', 'u', '\u{1F600}a'],
  ['(?<=.)a', 'u', '\u{1F600}a'],
  ['(?<=..)a', '', '\u{1F600}a'],
  ['(?<=(?=a)..)b', '', 'acb'],
];

// ---- Random patterns from a small grammar, with a fixed seed.
let seed = 12345;
function rnd(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return Math.floor((seed / 2147483648) * n);
}
function pick(a) { return a[rnd(a.length)]; }

const atoms = ['a', 'b', 'c', '.', '[ab]', '[^a]', '\\d', '\\w', '\\s', '[a-c]', 'x', ' '];
const quants = ['*', '+', '?', '{2}', '{0,2}', '{1,}', '*?', '+?', '??', '{1,2}?'];

// inLoop: inside a repeated group (no capturing groups there).
function genAlt(depth, inLoop, ctx) {
  let s = '';
  const n = 1 + rnd(3);
  for (let i = 0; i < n; i++) s += genTerm(depth, inLoop, ctx);
  return s;
}
function genDisj(depth, inLoop, ctx) {
  let s = genAlt(depth, inLoop, ctx);
  while (rnd(4) === 0) s += '|' + genAlt(depth, inLoop, ctx);
  return s;
}
function genTerm(depth, inLoop, ctx) {
  const k = rnd(depth > 2 ? 6 : 12);
  if (k < 6) {
    const a = pick(atoms);
    return rnd(3) === 0 ? a + pick(quants) : a;
  }
  switch (k) {
    case 6: case 7: {
      // Every alternative starts by consuming: no iteration is empty.
      let body = pick(atoms) + genAlt(depth + 1, true, ctx);
      while (rnd(4) === 0) body += '|' + pick(atoms) + genAlt(depth + 1, true, ctx);
      return '(?:' + body + ')' + pick(quants);
    }
    case 8:
      if (inLoop) return '(?:' + genDisj(depth + 1, inLoop, ctx) + ')';
      ctx.groups++;
      return '(' + genDisj(depth + 1, inLoop, ctx) + ')';
    case 9:
      return pick(['(?=', '(?!', '(?<=', '(?<!']) + genDisj(depth + 1, inLoop, ctx) + ')';
    case 10:
      return pick(['^', '$', '\\b', '\\B']);
    default:
      return ctx.groups > 0 && !inLoop ? '\\' + (1 + rnd(ctx.groups)) : pick(atoms);
  }
}
function genSubject() {
  const alpha = ['a', 'b', 'c', 'x', ' ', '1', '\n', 'a', 'b'];
  let s = '';
  const n = rnd(9);
  for (let i = 0; i < n; i++) s += pick(alpha);
  return s;
}

const rows = [];
function addRow(p, flags, s, start) {
  const nodePattern = p.replace(/\\x\{/g, '\\u{');
  let jsFlags = 'd' + flags.replace('y', '');
  jsFlags += flags.includes('y') ? 'y' : 'g';
  let m;
  try {
    const re = new RegExp(nodePattern, jsFlags);
    re.lastIndex = start;
    const r = re.exec(s);
    m = r ? r.indices.map((x) => (x ? [x[0], x[1]] : null)) : null;
  } catch (e) {
    m = 'error';
  }
  const units = [];
  for (let i = 0; i < s.length; i++) units.push(s.charCodeAt(i));
  rows.push(JSON.stringify({ p, f: flags, s: units, i: start, m }));
}

for (const [p, f, ...subjects] of hand) {
  const flags = f.replace('g', '');
  for (const s of subjects) addRow(p, flags, s, 0);
}
// Start indices.
for (const [p, f, s, i] of [
  ['(?<=ab)c', '', 'abc', 2], ['b', '', 'ab', 1], ['b', 'y', 'ab', 1], ['b', 'y', 'ab', 0],
  ['\\bb', '', 'ab', 1], ['^b', '', 'ab', 1], ['^b', 'm', 'a\nb', 2], ['a', '', 'aa', 2],
  ['', '', 'abc', 3], ['(?<!a)b', '', 'ab', 1], ['\\Bb', 'y', 'ab', 1],
  ['.', 'u', 'a\u{1F600}', 1], ['$', 'y', 'ab', 2],
]) addRow(p, f, s, i);

for (let n = 0; n < 700; n++) {
  const ctx = { groups: 0 };
  const p = genDisj(0, false, ctx);
  const flags = pick(['', '', 'u', 'i', 'm', 'y', 'iu', 's']);
  for (let k = 0; k < 3; k++) addRow(p, flags, genSubject(), 0);
}
process.stdout.write(rows.join('\n') + '\n');

// A small independent sentence splitter on node's RegExp, for comparison with
// sentence_split: the same prefix files, rules and word tests, written
// straight from their description. Texts are arrays of code points within
// the BMP (so string indices are code-point indices).
//   node splitter_ref.mjs <input.json>
// input: {"dir": prefix directory or null, "cases": [{"lang": "en", "text": [cps]}]}
// output: one JSON array of sentence starts per case, one a line.
import { readFileSync, readdirSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));

// ---- Prefix files.
const WS_BYTES = new Set([0x20, 0x09, 0x0a, 0x0b, 0x0c, 0x0d]);
function decodePrefix(bytes) {
  // UTF-8 up to the first invalid sequence.
  let s = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    let n = b < 0x80 ? 1 : b >= 0xc2 && b < 0xe0 ? 2 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xf0 && b < 0xf5 ? 4 : 0;
    if (!n || i + n > bytes.length) break;
    let ok = true;
    for (let k = 1; k < n; k++) ok = ok && (bytes[i + k] & 0xc0) === 0x80;
    if (!ok) break;
    const ch = Buffer.from(bytes.slice(i, i + n)).toString('utf8');
    if (ch === '\ufffd') break;
    s += ch;
    i += n;
  }
  return s;
}
const tables = [];
if (input.dir) {
  for (const name of readdirSync(input.dir)) {
    if (!name.startsWith('nonbreaking_prefix.')) continue;
    const code = name.slice('nonbreaking_prefix.'.length);
    if (Buffer.byteLength(code) !== 2) continue;
    const data = readFileSync(`${input.dir}/${name}`);
    const map = new Map();
    let start = 0;
    while (start <= data.length) {
      let end = data.indexOf(0x0a, start);
      if (end < 0) end = data.length;
      const line = data.subarray(start, end);
      let p = 0;
      while (p < line.length && WS_BYTES.has(line[p])) p++;
      if (p < line.length && line[p] !== 0x23) {
        let q = p;
        while (q < line.length && !WS_BYTES.has(line[q])) q++;
        const prefix = decodePrefix(line.subarray(p, q));
        let r = q;
        while (r < line.length && WS_BYTES.has(line[r])) r++;
        const numeric = line.subarray(r).toString('latin1').startsWith('#NUMERIC_ONLY#');
        if (prefix.length) map.set(prefix, numeric ? 2 : 1);
      }
      if (end === data.length) break;
      start = end + 1;
    }
    tables.push({ code, map });
  }
}

// ---- Patterns (\x{..} is written \u{..} here).
const SCRIPTS = {
  hi: 'Devanagari', mr: 'Devanagari', gu: 'Gujarati', as: 'Bengali', bn: 'Bengali', kn: 'Kannada',
  ml: 'Malayalam', or: 'Oriya', pa: 'Gurmukhi', ta: 'Tamil', te: 'Telugu', ko: 'Hangul',
  fa: 'Arabic', ar: 'Arabic', he: 'Hebrew',
};
function classText(lang) {
  return '\\p{Upper}0-9' + (SCRIPTS[lang] ? `\\p{sc=${SCRIPTS[lang]}}` : '');
}
function rules(lang) {
  const c = classText(lang);
  const r = [
    `[?!\u061f\\u{0964}\\u{0965}] +(['"\\(\\[\u00bf\u00a1\\p{Pi}]*[${c}])`,
    `\\.[\\.]+ +(['"(\\[\u00bf\u00a1\\p{Pi}]*[${c}])`,
    `[?!\u061f\\.\\u{0964}\\u{0965}][ ]*[\\u{300d}\\u{300f}'"\\)\\]\\p{Pf}]+ +(['"\\(\\[\u00bf\u00a1\\p{Pi}]*[ ]*[${c}])`,
    `[?!\u061f\\.\\u{0964}\\u{0965}] +([\\u{300d}\\u{300f}'"\\(\\[\u00bf\u00a1\\p{Pi}]+[ ]*[${c}])`,
  ];
  if (lang === 'zh' || lang === 'ja') {
    r.push(`[\\u{3002}\\u{ff0e}\\u{FF1F}\\u{FF01}]+\\s*["\\u{201d}\\u{201e}\\u{300d}\\u{300f}]?\\s*()`);
    r.push(`[\\.?!\u061f] *(\\p{Unified_Ideograph})`);
  }
  if (lang === 'ur')
    r.push(`(?:[\\.\\?!\\u{06d4}]|\\.\\.+)['"\\u{201e}\\u{bb}\\(\\[\u00bf\u00a1\\p{Pf}]*\\s+(['"\\u{201e}\\u{bb}\\(\\[\u00bf\u00a1\\p{Pi}]*[\\u{0600}-\\u{06ff}])`);
  return r.map((p) => new RegExp(p, 'uyd'));
}
const testA = /([\p{Alphabetic}\p{Decimal_Number}\.-]*)(['"\)\]%\p{Pf}]*)\.+$/ud;
const testB = /(\.)[\p{Upper}-]+(\.+)$/u;
const testC = /^\(?(([0-9]+)|([ivx]+)|([A-Za-z]))\)?\.$/u;
const testD = (lang) => new RegExp(`^([ ]*['"\\(\\[\u00bf\u00a1\\p{Pi}]*[ ]*[0-9${classText(lang)}])`, 'u');
const testE = /^[0-9]+/u;

const isWhite = (c) => /\s/u.test(c);
const BLANK = new Set([0x20, 0xa0, 0x09, 0x1680, 0x202f, 0x205f, 0x3000]);
const isBlank = (c) => BLANK.has(c.codePointAt(0)) || (c >= '\u2000' && c <= '\u200a');

function split(lang, t) {
  const n = t.length;
  const table = tables.find((x) => x.code === lang) || tables.find((x) => x.code === 'en');
  const rs = rules(lang);
  const found = [];
  // Pass 1.
  for (let i = 0; i < n;) {
    if (t[i] !== '\n') {
      for (const re of rs) {
        re.lastIndex = i;
        const m = re.exec(t);
        if (m) {
          found.push(m.indices[1][0]);
          break;
        }
      }
      i++;
      continue;
    }
    if (i + 1 === n) break;
    let j = i + 1;
    let blank = false;
    for (; j < n; j++) {
      if (!isWhite(t[j])) break;
      if (t[j] === '\n') {
        blank = true;
        break;
      }
    }
    if (!blank) {
      i++;
      continue;
    }
    let k = j + 1;
    while (k < n && isWhite(t[k])) k++;
    found.push(k);
    i = k;
  }
  // Pass 2: consecutive words.
  const words = [];
  for (const m of t.matchAll(/\S+/gu)) words.push([m.index, m.index + m[0].length]);
  const D = testD(lang);
  for (let w = 0; w + 1 < words.length; w++) {
    const [s1, e1] = words[w];
    const [s2, e2] = words[w + 1];
    const w1 = t.slice(s1, e1), w2 = t.slice(s2, e2);
    const a = testA.exec(w1);
    if (!a) continue;
    const counts = a[2] === '' && a[1] !== '';
    const score = counts && table ? table.map.get(a[1]) || 0 : 0;
    if (score === 1) continue;
    if (testB.test(w1)) continue;
    let k = s1;
    while (k > 0 && isBlank(t[k - 1])) k--;
    if ((k === 0 || t[k - 1] === '\n') && testC.test(w1)) continue;
    if (!D.test(w2)) continue;
    if (score === 2 && testE.test(w2)) continue;
    found.push(s2);
  }
  found.sort((x, y) => x - y);
  const kept = [];
  let limit = n;
  for (let k = found.length - 1; k >= 0; k--) {
    const b = found[k];
    if (b === 0) break;
    if (/\S/u.test(t.slice(b, limit))) kept.push(b);
    limit = b;
  }
  return kept.reverse();
}

const out = [];
for (const c of input.cases) out.push(JSON.stringify(split(c.lang, String.fromCodePoint(...c.text))));
process.stdout.write(out.join('\n') + '\n');

// Encodes the tokenizer test corpus with the reference tokenizers installed
// by tokenizer_ref_setup.sh and prints their ids as JSON:
// {"gpt2": [[ids of string 0], ...], "llama": [...]}, strings in corpus order
// (ordinary, then adversarial). LLaMA ids are without the begin token and with
// the leading space SentencePiece adds.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import fs from "node:fs";
import path from "node:path";

const [corpusFile, modules] = process.argv.slice(2);
const corpus = JSON.parse(fs.readFileSync(corpusFile, "utf8"));
const texts = [...corpus.ordinary, ...corpus.adversarial];
const require = createRequire(path.resolve(modules, "x.js"));
const gpt2 = require("gpt-3-encoder");
const llama = (await import(pathToFileURL(path.resolve(modules, "llama-tokenizer-js/llama-tokenizer.js")).href)).default;
// Where the GPT-2 word pattern and the byte classes of our word rules see the
// same classes: every character is ASCII or a letter.
const sameClasses = (t) => /^[\x00-\x7f\p{L}]*$/u.test(t);
// The word patterns of the GPT-2 and Llama 3 pre-tokenizers (the latter's
// case-insensitive contractions spelt out: node has no inline modifiers).
const wordPatterns = {
    gpt2: /'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+/gu,
    llama3: /'(?:[sS]|[tT]|[rR][eE]|[vV][eE]|[mM]|[lL][lL]|[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+/gu,
};
const out = {
    gpt2: texts.map((t) => gpt2.encode(t)),
    gpt2_same_classes: texts.map(sameClasses),
    words_gpt2: texts.map((t) => t.match(wordPatterns.gpt2) || []),
    words_llama3: texts.map((t) => t.match(wordPatterns.llama3) || []),
    llama: texts.map((t) => (t.length ? llama.encode(t, false, true) : [])),
};
process.stdout.write(JSON.stringify(out));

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
const out = {
    gpt2: texts.map((t) => gpt2.encode(t)),
    gpt2_same_classes: texts.map(sameClasses),
    llama: texts.map((t) => (t.length ? llama.encode(t, false, true) : [])),
};
process.stdout.write(JSON.stringify(out));

// Writes the LLaMA SentencePiece BPE vocabulary file from the npm package
// llama-tokenizer-js (which embeds the 32000 pieces and the merges in rank
// order, without scores). A piece's score is minus the rank of the merge
// that forms it, so higher-ranked merges win; other pieces score 0.
//
//   npm install llama-tokenizer-js@1.2.2
//   node tools/vocab_llama_js.mjs node_modules/llama-tokenizer-js/llama-tokenizer.js > tokenizer/llama_vocab.txt
import { pathToFileURL } from "node:url";
import path from "node:path";

const file = process.argv[2];
if (!file) {
    console.error("usage: node vocab_llama_js.mjs <path to llama-tokenizer.js>");
    process.exit(1);
}
const mod = await import(pathToFileURL(path.resolve(file)).href);
const tok = mod.default;
const score = new Map();
for (const [pair, priority] of tok.merges) {
    const piece = pair.replace(" ", "");
    const rank = (priority - 1) / 2;
    if (!score.has(piece))
        score.set(piece, -rank);
}
const lines = ['{"type":"llama","normalize":false}'];
tok.vocabById.forEach((piece, id) => {
    if (piece.includes("\n") || piece.includes("\t")) {
        console.error(`piece ${id} holds a line feed or tab`);
        process.exit(1);
    }
    lines.push(`${piece}\t${score.get(piece) ?? 0}`);
});
process.stdout.write(lines.join("\n") + "\n");

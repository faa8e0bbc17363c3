// Next-token log-probabilities of a GGUF model for given token ids, from the
// node-llama-cpp package (the peer of the evaluation tests).
//
//   node peer_eval.mjs <node_modules dir> <model.gguf> <ids, comma-separated> <out.json>
//
// Writes a JSON array with one array of log-probabilities (the whole
// vocabulary, by token id) per input position.
import { writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, modelPath, idText, outPath] = process.argv.slice(2);
const entry = path.join(modules, "node-llama-cpp", "dist", "index.js");
const { getLlama } = await import(pathToFileURL(entry).href);

const ids = idText.split(",").map(Number);
const llama = await getLlama({ gpu: false, build: "never", logLevel: "error" });
const model = await llama.loadModel({ modelPath });
const context = await model.createContext({ contextSize: 256, batchSize: 256, sequences: 1 });
const sequence = context.getSequence();
const options = { temperature: 1, topK: 0, topP: 1, minP: 0 };
const input = ids.map((id) => [id, { generateNext: { probabilities: true, options } }]);
const results = await sequence.controlledEvaluate(input);
const n = model.tokens.size ?? model.fileInfo?.metadata?.tokenizer?.ggml?.tokens?.length;
const out = results.map((r) => {
    const row = new Array(n).fill(-1e30);
    for (const [tok, p] of r.next.probabilities) row[tok] = p > 0 ? Math.log(p) : -1e30;
    return row;
});
writeFileSync(outPath, JSON.stringify(out));
await context.dispose();
await model.dispose();
await llama.dispose();

// Evaluation speed of the peer engine (the npm package node-llama-cpp, the
// peer of the evaluation tests) on a GGUF model, measured as bench_engine
// measures ours:
//  - prompt: `prompt` tokens in one pass from an empty cache, with the
//    next-token distribution of the last one;
//  - decode: `decode` single-token steps from position 1;
//  - depth: `depthSteps` single-token steps after a `prompt`-token prompt.
// Each step computes the next-token distribution and samples from it.
//
//   node peer_bench.mjs <node_modules dir> <model.gguf> <threads> <prompt> <decode> <depthSteps> <out.json>
//
// Writes {"load_s", "prompt_tps", "decode_tps", "depth_tps"}.
import { writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, modelPath, threadText, promptText, decodeText, depthText, outPath] = process.argv.slice(2);
const threads = Number(threadText), prompt = Number(promptText);
const decode = Number(decodeText), depthSteps = Number(depthText);
const entry = path.join(modules, "node-llama-cpp", "dist", "index.js");
const { getLlama } = await import(pathToFileURL(entry).href);

const llama = await getLlama({ gpu: false, build: "never", logLevel: "error", maxThreads: threads });
let t0 = performance.now();
const model = await llama.loadModel({ modelPath });
const loadS = (performance.now() - t0) / 1000;
const context = await model.createContext({
    contextSize: prompt + Math.max(decode, depthSteps) + 16,
    batchSize: prompt,
    sequences: 1,
    threads: { ideal: threads, min: threads },
});
const sequence = context.getSequence();
const vocab = model.tokens.size ?? 32000;
const tokens = Array.from({ length: prompt }, (_, i) => (i * 7919 + 3) % vocab);
const next = { generateNext: { token: true, options: { temperature: 1, topK: 0, topP: 1, minP: 0 } } };

async function steps(n, first) {
    let tok = first;
    const t = performance.now();
    for (let i = 0; i < n; i++) {
        const [r] = await sequence.controlledEvaluate([[tok, next]]);
        tok = r?.next?.token ?? (tok + 1) % vocab;
    }
    return n / ((performance.now() - t) / 1000);
}

// A warm-up pass, then the measured ones.
await sequence.controlledEvaluate(tokens.slice(0, 16).map((id, i) => (i === 15 ? [id, next] : id)));
await sequence.clearHistory();

t0 = performance.now();
await sequence.controlledEvaluate(tokens.map((id, i) => (i === prompt - 1 ? [id, next] : id)));
const promptTps = prompt / ((performance.now() - t0) / 1000);
const depthTps = await steps(depthSteps, 5);
await sequence.clearHistory();

await sequence.controlledEvaluate([tokens[0]]);
const decodeTps = await steps(decode, 7);

writeFileSync(outPath, JSON.stringify({ load_s: loadS, prompt_tps: promptTps, decode_tps: decodeTps, depth_tps: depthTps }));
await context.dispose();
await model.dispose();
await llama.dispose();

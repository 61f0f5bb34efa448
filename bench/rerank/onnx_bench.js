#!/usr/bin/env node
// The benchmarks' ONNX Runtime peer: runs an exported network on one set of inputs.
//
//   node onnx_bench.js <install dir> <model.onnx> <ids.npy> <types.npy> <mask.npy> <threads> <repeats>
//     the reranker's cross-encoder; prints {"ms": best of repeats after a warm-up, "scores": [...]}
//   node onnx_bench.js <install dir> <model.onnx> <threads> <repeats> <input name>=<file.npy>...
//     any network; prints {"ms": ..., "outputs": {name: [sum, sum of squares, max |x|]}}
//   install dir: where install-onnxruntime.sh put node_modules
'use strict';

const fs = require('fs');
const path = require('path');

const NPY_TYPES = { '<i4': ['int32', Int32Array], '<f4': ['float32', Float32Array] };

// Version 1 .npy files of C-ordered int32 or float32, as the benchmark writes them.
function readNpy(ort, file) {
    const buf = fs.readFileSync(file);
    if (buf.toString('latin1', 1, 6) !== 'NUMPY' || buf[6] !== 1) {
        throw new Error(`${file}: not a version 1 .npy file`);
    }
    const start = 10 + buf.readUInt16LE(8);
    const header = buf.toString('latin1', 10, start);
    const descr = /'descr':\s*'([^']+)'/.exec(header)[1];
    if (!NPY_TYPES[descr] || /'fortran_order':\s*True/.test(header)) {
        throw new Error(`${file}: unsupported layout ${header}`);
    }
    const shape = /'shape':\s*\(([^)]*)\)/.exec(header)[1].split(',').filter((s) => s.trim()).map(Number);
    const [type, TypedArray] = NPY_TYPES[descr];
    // A copy: the file's buffer need not be aligned for the typed array.
    const data = new TypedArray(buf.buffer.slice(buf.byteOffset + start, buf.byteOffset + buf.length));
    return new ort.Tensor(type, data, shape);
}

// Sum, sum of squares and largest magnitude: enough to tell engines apart without the values.
function summary(tensor) {
    let sum = 0, squares = 0, largest = 0;
    for (const x of tensor.data) {
        sum += x;
        squares += x * x;
        largest = Math.max(largest, Math.abs(x));
    }
    return [sum, squares, largest];
}

async function main() {
    const args = process.argv.slice(2);
    const named = args.length >= 5 && args.slice(4).every((a) => a.includes('='));
    if (!named && args.length < 7) {
        throw new Error('usage: onnx_bench.js <install dir> <model.onnx> <ids> <types> <mask> <threads> <repeats>\n' +
                        '       onnx_bench.js <install dir> <model.onnx> <threads> <repeats> <name>=<file.npy>...');
    }
    const [installDir, modelPath] = args;
    const [threads, repeats] = named ? args.slice(2, 4) : args.slice(5, 7);
    const ort = require(path.join(installDir, 'node_modules', 'onnxruntime-node'));
    const session = await ort.InferenceSession.create(modelPath, {
        executionProviders: ['cpu'],
        intraOpNumThreads: Number(threads),
        interOpNumThreads: 1,
        executionMode: 'sequential',
        graphOptimizationLevel: 'all',
    });
    const feeds = {};
    if (named) {
        for (const a of args.slice(4)) {
            const at = a.indexOf('=');
            feeds[a.slice(0, at)] = readNpy(ort, a.slice(at + 1));
        }
    } else {
        feeds.input_ids = readNpy(ort, args[2]);
        feeds.token_type_ids = readNpy(ort, args[3]);
        feeds.attention_mask = readNpy(ort, args[4]);
    }
    const first = await session.run(feeds);
    let best = Infinity;
    for (let i = 0; i < Number(repeats); i++) {
        const t0 = process.hrtime.bigint();
        await session.run(feeds);
        best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
    }
    if (named) {
        const outputs = {};
        for (const name of session.outputNames) {
            outputs[name] = summary(first[name]);
        }
        process.stdout.write(JSON.stringify({ ms: best, outputs }));
    } else {
        process.stdout.write(JSON.stringify({ ms: best, scores: Array.from(first.scores.data) }));
    }
}

main().catch((e) => {
    process.stderr.write(`onnx_bench.js: ${e.stack || e}\n`);
    process.exit(1);
});

#!/usr/bin/env node
// The reranker benchmark's ONNX Runtime peer: runs the exported cross-encoder on one batch.
//
//   node onnx_bench.js <install dir> <model.onnx> <ids.npy> <types.npy> <mask.npy> <threads> <repeats>
//     install dir: where install-onnxruntime.sh put node_modules
//     prints {"ms": best of repeats after a warm-up, "scores": [...]} as JSON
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

async function main() {
    const [installDir, modelPath, ids, types, mask, threads, repeats] = process.argv.slice(2);
    if (!repeats) {
        throw new Error('usage: onnx_bench.js <install dir> <model.onnx> <ids> <types> <mask> <threads> <repeats>');
    }
    const ort = require(path.join(installDir, 'node_modules', 'onnxruntime-node'));
    const session = await ort.InferenceSession.create(modelPath, {
        executionProviders: ['cpu'],
        intraOpNumThreads: Number(threads),
        interOpNumThreads: 1,
        executionMode: 'sequential',
        graphOptimizationLevel: 'all',
    });
    const feeds = {
        input_ids: readNpy(ort, ids),
        token_type_ids: readNpy(ort, types),
        attention_mask: readNpy(ort, mask),
    };
    const scores = Array.from((await session.run(feeds)).scores.data);
    let best = Infinity;
    for (let i = 0; i < Number(repeats); i++) {
        const t0 = process.hrtime.bigint();
        await session.run(feeds);
        best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
    }
    process.stdout.write(JSON.stringify({ ms: best, scores }));
}

main().catch((e) => {
    process.stderr.write(`onnx_bench.js: ${e.stack || e}\n`);
    process.exit(1);
});

#!/usr/bin/env node
// The benchmarks' ONNX Runtime peer: runs an exported model on one batch of inputs.
//
//   node onnx-bench.js <install dir> <model.onnx> <threads> <repeats> NAME=FILE.npy... [--out NAME=FILE.npy]...
//     install dir: where install-onnxruntime.sh put node_modules
//     NAME=FILE.npy: an input of the model, read from a .npy file
//     --out NAME=FILE.npy: writes that output to a .npy file instead of printing it
//     --summary: prints each output as [sum, sum of squares, max |x|] instead of its values
//     prints {"ms": best of repeats after a warm-up, "outputs": {NAME: [...]}} as JSON
'use strict';

const fs = require('fs');
const path = require('path');

const NPY_TYPES = { '<i4': ['int32', Int32Array], '<f4': ['float32', Float32Array] };

// Version 1 .npy files of C-ordered int32 or float32, as the benchmarks write them.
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

function writeNpy(file, tensor) {
    if (tensor.type !== 'float32') {
        throw new Error(`${file}: only float32 outputs can be written`);
    }
    let header = `{'descr': '<f4', 'fortran_order': False, 'shape': (${tensor.dims.join(', ')}${
        tensor.dims.length === 1 ? ',' : ''}), }`;
    header += ' '.repeat(63 - ((10 + header.length) % 64)) + '\n';
    const head = Buffer.alloc(10);
    head.write('\x93NUMPY', 0, 'latin1');
    head[6] = 1;
    head[7] = 0;
    head.writeUInt16LE(header.length, 8);
    const data = Buffer.from(tensor.data.buffer, tensor.data.byteOffset, tensor.data.byteLength);
    fs.writeFileSync(file, Buffer.concat([head, Buffer.from(header, 'latin1'), data]));
}

function pairs(args) {
    return args.map((a) => {
        const eq = a.indexOf('=');
        if (eq <= 0) throw new Error(`expected NAME=FILE, got ${a}`);
        return [a.slice(0, eq), a.slice(eq + 1)];
    });
}

async function main() {
    const [installDir, modelPath, threads, repeats, ...rest] = process.argv.slice(2);
    if (!repeats || rest.length === 0) {
        throw new Error('usage: onnx-bench.js <install dir> <model.onnx> <threads> <repeats> NAME=FILE.npy... ' +
                        '[--out NAME=FILE.npy]... [--summary]');
    }
    const inputs = [], outputs = [];
    let summary = false;
    for (let i = 0; i < rest.length; i++) {
        if (rest[i] === '--summary') {
            summary = true;
        } else if (rest[i] === '--out') {
            outputs.push(rest[++i]);
        } else {
            inputs.push(rest[i]);
        }
    }
    const ort = require(path.join(installDir, 'node_modules', 'onnxruntime-node'));
    const session = await ort.InferenceSession.create(modelPath, {
        executionProviders: ['cpu'],
        intraOpNumThreads: Number(threads),
        interOpNumThreads: 1,
        executionMode: 'sequential',
        graphOptimizationLevel: 'all',
    });
    const feeds = {};
    for (const [name, file] of pairs(inputs)) feeds[name] = readNpy(ort, file);
    const result = await session.run(feeds);
    const toFile = new Map(pairs(outputs));
    const printed = {};
    for (const name of Object.keys(result)) {
        if (toFile.has(name)) {
            writeNpy(toFile.get(name), result[name]);
        } else if (summary) {
            let sum = 0, squares = 0, largest = 0;
            for (const x of result[name].data) {
                sum += x;
                squares += x * x;
                largest = Math.max(largest, Math.abs(x));
            }
            printed[name] = [sum, squares, largest];
        } else {
            printed[name] = Array.from(result[name].data);
        }
    }
    let best = Infinity;
    for (let i = 0; i < Number(repeats); i++) {
        const t0 = process.hrtime.bigint();
        await session.run(feeds);
        best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
    }
    process.stdout.write(JSON.stringify({ ms: best, outputs: printed }));
}

main().catch((e) => {
    process.stderr.write(`onnx-bench.js: ${e.stack || e}\n`);
    process.exit(1);
});

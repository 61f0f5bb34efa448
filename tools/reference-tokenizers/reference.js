#!/usr/bin/env node
// Runs the reference tokenizer for the conformance test and the benchmark.
//
//   node reference.js run   <install dir> <tokenizer.json> <request.json>
//     request: {"encode": [texts], "decode": [[ids]], "id_to_token": [ids],
//               "token_to_id": [strings]}
//     prints:  {"vocab_size": n, "encode": [[ids]], "decode_encoded": [text],
//               "decode": [text], "id_to_token": [token|null], "token_to_id": [id|null]}
//   node reference.js bench <install dir> <tokenizer.json> <chunks.json> <seconds>
//     chunks:  [texts], encoded one after another on one thread, in passes, for at
//              least the given time
//     prints:  {"load_ms": t, "bytes": n, "seconds": s, "mb_per_s": r}
'use strict';

const fs = require('fs');
const path = require('path');

function loadReference(installDir) {
    return require(path.join(installDir, 'node_modules', 'tokenizers'));
}

const noSpecial = { addSpecialTokens: false };

async function run(tokenizer, request) {
    const out = { vocab_size: tokenizer.getVocabSize(true), encode: [], decode_encoded: [], decode: [],
                  id_to_token: [], token_to_id: [] };
    for (const text of request.encode || []) {
        const ids = (await tokenizer.encode(text, null, noSpecial)).getIds();
        out.encode.push(ids);
        out.decode_encoded.push(await tokenizer.decode(ids, false));
    }
    for (const ids of request.decode || []) {
        out.decode.push(await tokenizer.decode(ids, false));
    }
    for (const id of request.id_to_token || []) {
        out.id_to_token.push(tokenizer.idToToken(id));
    }
    for (const token of request.token_to_id || []) {
        out.token_to_id.push(tokenizer.tokenToId(token));
    }
    return out;
}

async function bench(tokenizer, chunksPath, seconds) {
    const chunks = JSON.parse(fs.readFileSync(chunksPath, 'utf8'));
    const bytesPerPass = chunks.reduce((n, c) => n + Buffer.byteLength(c, 'utf8'), 0);
    for (const c of chunks.slice(0, 8)) {
        await tokenizer.encode(c, null, noSpecial);
    }
    let bytes = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    do {
        for (const c of chunks) {
            await tokenizer.encode(c, null, noSpecial);
        }
        bytes += bytesPerPass;
        elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    } while (elapsed < seconds);
    return { bytes, seconds: elapsed, mb_per_s: bytes / elapsed / 1e6 };
}

async function main() {
    const [mode, installDir, tokenizerPath, input, seconds] = process.argv.slice(2);
    if (!mode || !installDir || !tokenizerPath || !input) {
        throw new Error('usage: reference.js run|bench <install dir> <tokenizer.json> <request|corpus> [seconds]');
    }
    const { Tokenizer } = loadReference(installDir);
    const t0 = process.hrtime.bigint();
    const tokenizer = Tokenizer.fromFile(tokenizerPath);
    const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
    let result;
    if (mode === 'run') {
        result = await run(tokenizer, JSON.parse(fs.readFileSync(input, 'utf8')));
    } else if (mode === 'bench') {
        result = { load_ms: loadMs, ...(await bench(tokenizer, input, Number(seconds || 3))) };
    } else {
        throw new Error(`unknown mode ${mode}`);
    }
    process.stdout.write(JSON.stringify(result));
}

main().catch((e) => {
    process.stderr.write(`reference.js: ${e.stack || e}\n`);
    process.exit(1);
});

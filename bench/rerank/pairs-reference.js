#!/usr/bin/env node
// The reference tokenizer on the reranker benchmark's pairs, as encode prepares them: the
// query with each document, special tokens added, truncated longest-first (no padding).
// The binding's batch call takes single texts only, so pairs go one call after another.
//
//   node pairs-reference.js <install dir> <tokenizer.json> <pairs.json> <max length> <seconds>
//     install dir: the folder tools/reference-tokenizers/install.sh prints
//     pairs.json:  {"query": text, "documents": [texts]}
//     prints {"ids": [[ids of the first pass]], "pairs_per_s": r, "mb_per_s": r}
// Run it with TOKENIZERS_PARALLELISM=false: one thread, as encode.
'use strict';

const fs = require('fs');
const path = require('path');

async function main() {
    const [installDir, tokenizerPath, pairsPath, maxLength, seconds] = process.argv.slice(2);
    if (!seconds) {
        throw new Error('usage: pairs-reference.js <install dir> <tokenizer.json> <pairs.json> <max length> <seconds>');
    }
    const { Tokenizer } = require(path.join(installDir, 'node_modules', 'tokenizers'));
    const tokenizer = Tokenizer.fromFile(tokenizerPath);
    tokenizer.setTruncation(Number(maxLength));
    const { query, documents } = JSON.parse(fs.readFileSync(pairsPath, 'utf8'));
    const bytesPerPass = documents.reduce((n, d) => n + Buffer.byteLength(query) + Buffer.byteLength(d), 0);
    const encode = async () => {
        const out = [];
        for (const d of documents) {
            out.push(await tokenizer.encode(query, d, { addSpecialTokens: true }));
        }
        return out;
    };
    const ids = (await encode()).map((e) => e.getIds());
    let passes = 0;
    let elapsed = 0;
    const start = process.hrtime.bigint();
    do {
        await encode();
        passes++;
        elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    } while (elapsed < Number(seconds));
    process.stdout.write(JSON.stringify({
        ids,
        pairs_per_s: (passes * documents.length) / elapsed,
        mb_per_s: (passes * bytesPerPass) / elapsed / 1e6,
    }));
}

main().catch((e) => {
    process.stderr.write(`pairs-reference.js: ${e.stack || e}\n`);
    process.exit(1);
});

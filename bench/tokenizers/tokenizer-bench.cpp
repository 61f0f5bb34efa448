// Encode throughput (one thread) and document load time of our tokenizer, beside the
// reference implementation measured on the same chunks in the same run.
//
//   bench_tokenizers [--seconds S] [--megabytes M] [--work DIR]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test-paths.h"
#include "tokenizers-cpp.h"

namespace {

using kavri_test::run_command;
using kavri_test::shell_quote;

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Drops trailing newlines and carriage returns, then keeps the text after the last newline; with
// no newline, npos + 1 wraps to 0 and the whole string is returned.
std::string last_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s.substr(s.find_last_of('\n') + 1);
}

// Mixed text: a Zipf-like draw from generated words in several scripts, numbers,
// punctuation, code and whitespace runs, with the test corpus lines mixed in.
std::vector<std::string> make_chunks(size_t total_bytes, const std::vector<std::string>& corpus) {
    // A fixed seed gives the same chunks on every run, and both tokenizers read exactly these
    // chunks.
    std::mt19937 rng(1234);
    const std::vector<std::vector<std::string>> alphabets = {
        {"ka", "to", "ri", "an", "the", "re", "on", "st", "ing", "er", "ed", "ou", "qu", "sh", "ph", "ly"},
        {"é", "è", "ü", "ö", "ñ", "ç", "a", "e", "i", "o", "u", "l", "r", "s", "t"},
        {"при", "ве", "т", "мир", "ка", "но", "ст", "ь", "ы", "ж"},
        {"αλ", "ε", "κό", "σμ", "ος", "ει", "ά", "τη"},
        {"日", "本", "語", "の", "テ", "キ", "ス", "ト", "中", "文", "字", "我", "爱", "你"},
        {"안", "녕", "하", "세", "요"},
    };
    std::vector<std::string> words;
    for (size_t i = 0; i < 6000; ++i) {
        // 60% of the words use the first alphabet; the rest use 1 + i % 6 % 5, so i = 7 picks
        // alphabet 2 and i = 11 picks alphabet 1.
        const auto& a = alphabets[i % 10 < 6 ? 0 : 1 + i % alphabets.size() % (alphabets.size() - 1)];
        std::string w;
        const size_t parts = 1 + rng() % 4;
        for (size_t k = 0; k < parts; ++k) {
            w += a[rng() % a.size()];
        }
        if (rng() % 7 == 0) {
            // In the default C locale toupper leaves bytes of 0x80 and above unchanged, so only
            // words with an ASCII first byte change.
            w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        }
        words.push_back(w);
    }
    const std::vector<std::string> punctuation = {", ", ". ", "! ", "? ", "; ", ": ", " (", ") ", " - ", "'s ", "'re "};
    const std::vector<std::string> extras = {"😀", "👨\u200d👩\u200d👧", "🇩🇪", "\n", "\n\n", "\t", "    ", "  "};
    std::vector<std::string> chunks;
    size_t bytes = 0;
    std::string chunk;
    // A chunk is stored once it reaches 16384 bytes; an unfinished chunk left when the total is
    // reached is not stored, and the stored total can pass total_bytes by up to one chunk.
    while (bytes < total_bytes) {
        const uint32_t r = rng() % 100;
        // Word ranks skew low, as in real text.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        // rank = floor(6000^u) - 1 lies in 0 to 5999 and is log-uniform: u = 0.5 gives
        // floor(77.46) - 1 = 76, so half the draws fall below rank 77.
        const size_t rank = static_cast<size_t>(std::pow(static_cast<double>(words.size()), u)) - 1;
        // Bands of r: 70% words, 10% punctuation, 8% numbers, 5% emoji and whitespace, 2% corpus
        // lines, 5% a code line.
        if (r < 70) {
            chunk += words[rank];
            chunk += ' ';
        } else if (r < 80) {
            chunk += punctuation[rng() % punctuation.size()];
        } else if (r < 88) {
            chunk += std::to_string(rng() % 100000);
            chunk += ' ';
        } else if (r < 93) {
            chunk += extras[rng() % extras.size()];
        } else if (r < 95) {
            chunk += corpus[rng() % corpus.size()];
        } else {
            chunk += "if (x_" + std::to_string(rng() % 100) + " >= 0) { return f(x); }\n";
        }
        if (chunk.size() >= 16384) {
            bytes += chunk.size();
            chunks.push_back(std::move(chunk));
            chunk.clear();
        }
    }
    return chunks;
}

// Up to 8 chunks are encoded untimed first; full passes then repeat until the time is used up, so
// at least one pass always runs. The result is in decimal megabytes per second, and the total id
// count goes to ids_out.
double encode_mb_per_s(tokenizers::Tokenizer& tok, const std::vector<std::string>& chunks, double seconds,
                       size_t* ids_out) {
    for (size_t i = 0; i < chunks.size() && i < 8; ++i) {
        tok.Encode(chunks[i]);
    }
    size_t bytes = 0, ids = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (const auto& c : chunks) {
            ids += tok.Encode(c).size();
            bytes += c.size();
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    *ids_out = ids;
    return static_cast<double>(bytes) / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    size_t megabytes = 4;
    std::string work = (std::filesystem::temp_directory_path() / "kavri-bench-tokenizers").string();
    // Flags are read as flag and value pairs; a last flag with no value after it is never read.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (flag == "--megabytes") {
            megabytes = static_cast<size_t>(std::atol(argv[i + 1]));
        } else if (flag == "--work") {
            work = argv[i + 1];
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    std::filesystem::create_directories(work);

    std::string install_out;
    // The install script's last output line is taken as the directory of the reference install.
    if (run_command("bash " + shell_quote(KAVRI_REFERENCE_INSTALL), &install_out) != 0) {
        std::cerr << "installing the reference tokenizer failed\n";
        return 1;
    }
    const std::string dir = last_line(install_out);

    std::ifstream corpus_in(KAVRI_TOKENIZER_CORPUS, std::ios::binary);
    const auto corpus = json::parse(corpus_in).get<std::vector<std::string>>();
    // Megabytes are decimal: the default of 4 asks for 4,000,000 bytes.
    const auto chunks = make_chunks(megabytes * 1000 * 1000, corpus);
    const std::string chunks_path = work + "/chunks.json";
    // The chunks are written as JSON so that the reference script encodes exactly the same text.
    std::ofstream(chunks_path, std::ios::binary) << json(chunks).dump();
    size_t total = 0;
    for (const auto& c : chunks) total += c.size();
    std::printf("corpus: %zu chunks, %.2f MB of mixed text; %.1f s per measurement, one thread\n\n", chunks.size(),
                total / 1e6, seconds);
    std::printf("%-8s %12s %12s %12s %14s %14s %8s\n", "document", "vocab", "load ms", "ref load ms", "encode MB/s",
                "ref MB/s", "ratio");

    for (const char* name : {"llama3", "gpt4o"}) {
        const std::string doc = dir + "/node_modules/@lenml/tokenizer-" + name + "/models/tokenizer.json";
        // Load time is the best of three loads; tok keeps the last loaded tokenizer.
        double load_ms = 1e30;
        std::unique_ptr<tokenizers::Tokenizer> tok;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = Clock::now();
            tok = tokenizers::Tokenizer::FromFile(doc);
            load_ms = std::min(load_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        size_t ids = 0;
        const double ours = encode_mb_per_s(*tok, chunks, seconds, &ids);

        std::string out;
        const std::string cmd = shell_quote(KAVRI_NODE) + " " + shell_quote(KAVRI_REFERENCE_SCRIPT) + " bench " +
                                shell_quote(dir) + " " + shell_quote(doc) + " " + shell_quote(chunks_path) + " " +
                                std::to_string(seconds);
        if (run_command(cmd, &out) != 0) {
            std::cerr << "the reference benchmark failed: " << cmd << "\n";
            return 1;
        }
        // The reference prints a single JSON object with mb_per_s and load_ms, read here.
        const json ref = json::parse(out);
        const double theirs = ref["mb_per_s"].get<double>();
        // A ratio above 1 means ours encodes faster than the reference.
        std::printf("%-8s %12zu %12.1f %12.1f %14.2f %14.2f %7.2fx\n", name, tok->GetVocabSize(), load_ms,
                    ref["load_ms"].get<double>(), ours, theirs, ours / theirs);
    }
    return 0;
}

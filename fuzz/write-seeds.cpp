// Writes what the fuzz targets start from, from the project's fixture generators:
//   OUT/models/           the models the targets load besides their input
//   OUT/seeds/TARGET/     a starting corpus per target
//   OUT/regressions/TARGET/  found inputs too big to keep in the tree, each with the
//                         .expect text its replay must print
// The vision-language, OCR and reranker models come from kavri-tiny-models, run first.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "decoder-fixture.h"
#include "fuzz-support.h"
#include "json-grammar.h"
#include "rerank-fixture.h"
#include "tiny-tokenizer.h"
#include "velkan.h"
#include "vision-fixture.h"

namespace fs = std::filesystem;

namespace {

// Creates missing folders first; the flush check turns a failed open or write into an exception,
// so main stops with an error instead of leaving a seed absent.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Overwrites any existing copy so the tool can be rerun into the same OUT; a missing source, such
// as a model kavri-tiny-models did not write, throws.
void copy_into(const fs::path& file, const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(file, dir / file.filename(), fs::copy_options::overwrite_existing);
}

// Gives width * height * 3 deterministic RGB bytes: byte i is (i * 7) ^ (i / 3) kept to 8 bits, so
// i = 4 gives 28 ^ 1 = 29.
std::vector<uint8_t> ramp(int width, int height) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<uint8_t>((i * 7) ^ (i / 3));
    }
    return px;
}

void put16le(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}

// Writes the low 16 bits, then the high 16, each low byte first: 0x11223344 becomes 44 33 22 11.
void put32le(std::string& s, uint32_t v) {
    put16le(s, v & 0xffff);
    put16le(s, v >> 16);
}

void put32be(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

// One strip of uncompressed RGB after a little-endian directory that holds the orientation tag.
std::string tiff_seed(int w, int h, const std::vector<uint8_t>& px, int orientation) {
    // After the 8-byte header, the directory at 8 holds a 2-byte count, 10 entries of 12 bytes and
    // a 4-byte next offset, so the three sample sizes sit at 8 + 2 + 120 + 4 = 134 and the pixels
    // at 134 + 6 = 140. Each entry is {tag, type, count, value}, and the three-value entry points
    // at bits_at because its shorts do not fit in four bytes.
    const uint32_t entries = 10, bits_at = 8 + 2 + entries * 12 + 4, data_at = bits_at + 6;
    const uint32_t e[entries][4] = {{256, 4, 1, uint32_t(w)},      {257, 4, 1, uint32_t(h)},   {258, 3, 3, bits_at},
                                    {259, 3, 1, 1},                {262, 3, 1, 2},             {273, 4, 1, data_at},
                                    {274, 3, 1, uint32_t(orientation)}, {277, 3, 1, 3},        {278, 4, 1, uint32_t(h)},
                                    {279, 4, 1, uint32_t(w * h * 3)}};
    std::string t("II*\0", 4);
    put32le(t, 8);
    put16le(t, entries);
    for (const auto& x : e) {
        put16le(t, x[0]);
        put16le(t, x[1]);
        put32le(t, x[2]);
        put32le(t, x[3]);  // a one-SHORT value sits in the low half, little-endian
    }
    put32le(t, 0);
    for (int k = 0; k < 3; k++) put16le(t, 8);
    // px must hold at least w * h * 3 bytes; exactly that many are appended, starting at data_at.
    return t + std::string(px.begin(), px.begin() + w * h * 3);
}

// An APP1 EXIF segment with the orientation tag, right after a JPEG's start marker.
std::string with_orientation(const std::string& jpeg, int orientation) {
    // This is a big-endian TIFF with one directory of one entry: tag 0x0112, type 3, count 1, the
    // orientation in the first two bytes of the value field, then a zero next offset, 26 bytes in
    // all.
    const char tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                         0, static_cast<char>(orientation), 0, 0, 0, 0, 0, 0};
    std::string segment = "\xff\xe1";
    segment += '\0';
    // The length counts its own 2 bytes, the 6-byte Exif header and the 26 TIFF bytes, which gives
    // 34, so its high byte stays zero.
    segment += static_cast<char>(2 + 6 + sizeof(tiff));
    segment += std::string("Exif\0\0", 6) + std::string(tiff, sizeof(tiff));
    // The segment goes after the 2-byte start marker; an empty jpeg makes substr(2) throw
    // std::out_of_range.
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// The formats the reader takes besides stb's writers' own, built by hand: the portable maps,
// Sun raster, TIFF, and EXIF orientation in a JPEG.
void write_format_seeds(const fs::path& dir, const std::vector<uint8_t>& px) {
    // The 8 x 6 seeds use the first 144 bytes of px, so px must hold at least that many; the 40 x
    // 24 ramp has 2880.
    const int w = 8, h = 6;
    const std::string rgb(px.begin(), px.begin() + w * h * 3);
    write_text(dir / "small.pam", "P7\nWIDTH 8\nHEIGHT 6\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + rgb);
    // In packed bits, 8 pixels a row fit in one byte, so 6 rows need 6 bytes.
    write_text(dir / "small.pbm", "P4\n8 6\n" + rgb.substr(0, 6));
    write_text(dir / "text.pbm", "P1\n# bits\n8 6\n" + std::string(48, '1'));
    write_text(dir / "text.ppm", "P3\n2 1\n255\n1 2 3 250 251 252\n");
    std::string wide("P5\n8 6\n65535\n");
    // A maxval of 65535 makes each sample two bytes, so one 8 x 6 plane needs 96 bytes.
    write_text(dir / "wide.pgm", wide + rgb.substr(0, 96));
    // The negative scale marks the samples as little-endian; each float is appended in the host's
    // byte order.
    std::string floats("PF\n8 6\n-1.000000\n");
    for (int i = 0; i < w * h * 3; i++) {
        const float v = px[i];
        floats.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    write_text(dir / "small.pfm", floats);
    std::string sun;
    // The header is eight big-endian words: the magic, width, height, depth 24, the data length
    // 144, then 1, 0 and 0; the 144 RGB bytes follow.
    for (uint32_t v : {0x59a66a95u, uint32_t(w), uint32_t(h), 24u, uint32_t(w * h * 3), 1u, 0u, 0u}) put32be(sun, v);
    write_text(dir / "small.ras", sun + rgb);
    write_text(dir / "turned.tiff", tiff_seed(w, h, px, 6));
    // Data the reader walks run by run before stb decodes it: HDR rows of one run per channel,
    // PSD planes of one run per row, and a GIF of one frame.
    std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 6 +X 8\n";
    // Each row opens with 2, 2 and the width 00 08. For each channel, a count byte of 128 + 8 =
    // 136 repeats its value 8 times, and the exponent channel is 128.
    for (int y = 0; y < h; y++) {
        hdr += std::string("\x02\x02\x00\x08", 4);
        for (int c = 0; c < 4; c++) hdr += {static_cast<char>(128 + w), static_cast<char>(c == 3 ? 128 : px[y * 3 + c])};
    }
    write_text(dir / "runs.hdr", hdr);
    const char psd_header[] = "8BPS\0\1\0\0\0\0\0\0\0\3\0\0\0\6\0\0\0\x08\0\x08\0\3\0\0\0\0\0\0\0\0\0\0\0\0\0\1";
    // sizeof - 1 drops the literal's terminating zero but keeps its embedded zeros.
    std::string psd(psd_header, sizeof psd_header - 1);
    // First comes a 2-byte length of 2 for each of the 3 * 6 = 18 rows. Each row is then the byte
    // 257 - 8 = 249, which read signed is -7 and repeats the next byte 1 + 7 = 8 times.
    for (int row = 0; row < 3 * h; row++) psd += std::string("\0\2", 2);
    for (int row = 0; row < 3 * h; row++) psd += {static_cast<char>(257 - w), static_cast<char>(px[row])};
    write_text(dir / "runs.psd", psd);
    const char gif[] = "GIF89a\1\0\1\0\x80\0\0\0\0\0\xFF\xFF\xFF\x21\xF9\x04\1\0\0\0\0\x2C\0\0\0\0\1\0\1\0\0\2\2\x44\1\0\x3B";
    write_text(dir / "small.gif", std::string(gif, sizeof gif - 1));
    std::ifstream in(dir / "ramp.jpg", std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_text(dir / "turned.jpg", with_orientation(jpeg, 8));
}

// Called once for each image target, so each run overwrites the same small.ppm in models. The &&
// chain stops at the first stb writer that returns 0.
void write_images(const fs::path& models, const fs::path& dir) {
    fs::create_directories(dir);
    const int w = 40, h = 24;
    const std::vector<uint8_t> px = ramp(w, h);
    const std::string base = (dir / "ramp").string();
    bool ok = stbi_write_png((base + ".png").c_str(), w, h, 3, px.data(), w * 3) != 0;
    ok = ok && stbi_write_bmp((base + ".bmp").c_str(), w, h, 3, px.data()) != 0;
    ok = ok && stbi_write_tga((base + ".tga").c_str(), w, h, 3, px.data()) != 0;
    ok = ok && stbi_write_jpg((base + ".jpg").c_str(), w, h, 3, px.data(), 80) != 0;
    if (!ok) {
        throw std::runtime_error("cannot write the image seeds in " + dir.string());
    }
    // This takes only the first 144 bytes of the 40-wide ramp, so it is not the image's top-left 8
    // x 6 corner.
    std::string ppm = "P6\n8 6\n255\n";
    ppm.append(reinterpret_cast<const char*>(px.data()), 8 * 6 * 3);
    write_text(dir / "small.ppm", ppm);
    write_text(models / "small.ppm", ppm);
    write_format_seeds(dir, px);
    copy_into(models / "picture.png", dir);
    // Images built by the target itself: a few sizes and shapes in each format and content.
    const struct {
        uint32_t width, height;
        uint8_t format, content;
    } sized[] = {{64, 32, 0, 2}, {32, 64, 1, 0}, {7, 900, 2, 1}, {900, 7, 3, 2}, {1, 1, 0, 0}};
    for (const auto& s : sized) {
        std::string input = kavri_fuzz::kImageSizeTag;
        // Writes width - 1 and height - 1, four bytes each, most significant byte first: a width
        // of 64 becomes 00 00 00 3F.
        for (uint32_t v : {s.width - 1, s.height - 1}) {
            for (int shift = 24; shift >= 0; shift -= 8) input += static_cast<char>((v >> shift) & 0xff);
        }
        input += static_cast<char>(s.format);
        input += static_cast<char>(s.content);
        write_text(dir / ("sized-" + std::to_string(s.width) + "x" + std::to_string(s.height)), input);
    }
}

// Two levels of every Sequence kind around the tiny byte-level document's parts.
std::string sequenced_tokenizer(const std::string& tiny) {
    // Inserts normalizer, decoder and post_processor keys just before the first "pre_tokenizer":
    // key, so they join the same object; the normalizer's inner Sequence is empty. With no such
    // key, the text comes back unchanged.
    std::string doc = tiny;
    const std::string pre = "\"pre_tokenizer\":";
    const size_t at = doc.find(pre);
    if (at == std::string::npos) {
        return doc;
    }
    doc.insert(at, "\"normalizer\":{\"type\":\"Sequence\",\"normalizers\":[{\"type\":\"NFC\"},"
                   "{\"type\":\"Sequence\",\"normalizers\":[]}]},"
                   "\"decoder\":{\"type\":\"Sequence\",\"decoders\":[{\"type\":\"ByteLevel\"}]},"
                   "\"post_processor\":{\"type\":\"Sequence\",\"processors\":[{\"type\":\"ByteLevel\"}]},");
    return doc;
}

void write_tokenizer_seeds(const fs::path& dir) {
    const std::string tiny = kavri_testing::make_tiny_tokenizer_json(300, {{"<|im_end|>", 297}, {"<|endoftext|>", 299}});
    write_text(dir / "tiny.json", tiny);
    write_text(dir / "wordpiece.json", kavri_fixture::make_rerank_tokenizer_json());
    const std::string sequenced = sequenced_tokenizer(tiny);
    // An unchanged document means no pre_tokenizer key was found, and then no sequenced seed is
    // written.
    if (sequenced != tiny) {
        write_text(dir / "sequenced.json", sequenced);
    }
}

void write_grammar_seeds(const fs::path& dir) {
    // Besides the JSON grammar, these cover character classes with ranges, negation, escapes and a
    // comment, bounded repetition, and recursion through a group.
    write_text(dir / "json.gbnf", kavri::kJsonGrammar);
    write_text(dir / "classes.gbnf", "root ::= [a-cx-z0-9_]+ tail?\ntail ::= [^a-c\\n]* \"\\x41\\u00e9\" # end\n");
    write_text(dir / "repeat.gbnf", "root ::= (item \",\"){1,3} item{0,2}\nitem ::= \"yes\" | \"no\" | [0-9]+\n");
    write_text(dir / "nested.gbnf", "root ::= \"(\" (root | \"x\")* \")\"\n");
}

// A deep Sequence of one component kind, as the fuzzer found them: the nesting overflowed
// the stack before it was limited.
std::string nested(const std::string& key, const std::string& list, const std::string& leaf, int depth) {
    // With depth 2 and key decoder the result is
    // {"decoder":{"type":"Sequence","decoders":[{"type":"Sequence","decoders":[LEAF]}]},"model":{...}},
    // with the minimal BPE model after the nested part.
    std::string text = "{\"" + key + "\":";
    for (int i = 0; i < depth; ++i) {
        text += "{\"type\":\"Sequence\",\"" + list + "\":[";
    }
    text += leaf;
    for (int i = 0; i < depth; ++i) {
        text += "]}";
    }
    return text + ",\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0},\"merges\":[]}}";
}

void write_generated_regressions(const fs::path& dir) {
    struct Deep {
        const char* key;
        const char* list;
        const char* leaf;
    };
    for (const Deep& d : {Deep{"normalizer", "normalizers", "{\"type\":\"NFC\"}"},
                          Deep{"pre_tokenizer", "pretokenizers", "{\"type\":\"BertPreTokenizer\"}"},
                          Deep{"decoder", "decoders", "{\"type\":\"ByteLevel\"}"},
                          Deep{"post_processor", "processors", "{\"type\":\"ByteLevel\"}"}}) {
        const fs::path file = dir / "tokenizer" / (std::string("deep-") + d.key + ".json");
        // Each file gets 50000 levels and a sibling ending in .expect that names the 32-level
        // limit; replay-main skips that sibling as an input.
        write_text(file, nested(d.key, d.list, d.leaf, 50000));
        write_text(file.string() + ".expect",
                   std::string(d.key) + " Sequence nests deeper than 32 levels\n");
    }
}

// Grammars that overflowed the stack: groups nested 100,000 deep, and a chain of 100,000
// rules (replayed on a small stack, as a host's worker thread may have).
void write_grammar_regressions(const fs::path& dir) {
    const int depth = 100000;
    const fs::path nested_groups = dir / "nested-groups.gbnf";
    // "root ::= " takes 9 columns, so the first '(' is at column 10 and the 257th, one past the
    // limit of 256, is at column 266, the column the expect line names.
    write_text(nested_groups, "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')') + "\n");
    write_text(nested_groups.string() + ".expect", "invalid grammar: line 1, column 266: groups nested deeper than 256\n");
    // The chain is root ::= r0, then r0 to r99999 each naming the next, then r100000 ending in
    // "a": 100002 rules in one chain.
    std::string chain = "root ::= r0\n";
    for (int i = 0; i < depth; ++i) {
        chain += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
    }
    chain += "r" + std::to_string(depth) + " ::= \"a\"\n";
    write_text(dir / "rule-chain.gbnf", chain);
}

void write_model_seeds(const fs::path& models, const fs::path& seeds) {
    // decoder.gguf is written into models and then copied as a seed; the ocr and rerank models are
    // only copied, so kavri-tiny-models must already have written them.
    kavri_fixture::write_decoder_fixture((models / "decoder.gguf").string(), {}, {}, false);
    kavri_testing::write_tiny_tokenizer((models / "decoder-tokenizer.json").string(), 300,
                                        {{"<|im_end|>", 297}, {"<|endoftext|>", 299}});
    copy_into(models / "decoder.gguf", seeds / "gguf-decoder");
    kavri_fixture::VisionFixtureConfig vision;
    vision.depth = 2;
    vision.deepstack_visual_indexes = {1};
    fs::create_directories(seeds / "gguf-vision");
    kavri_fixture::write_vision_fixture((seeds / "gguf-vision" / "vision.gguf").string(), vision, {}, false);
    copy_into(models / "ocr-det.gguf", seeds / "gguf-ocr-det");
    copy_into(models / "ocr-rec.gguf", seeds / "gguf-ocr-rec");
    copy_into(models / "rerank.gguf", seeds / "gguf-rerank");
    kavri_fixture::RerankFixtureConfig rerank;
    rerank.num_layers = 1;
    kavri_fixture::write_rerank_fixture((seeds / "gguf-rerank" / "random.gguf").string(), rerank, {}, false);
}

void write_prefix_seeds(const fs::path& models, const fs::path& dir) {
    // Needs decoder.gguf and decoder-tokenizer.json from write_model_seeds, so main calls it after
    // that function; the backends are loaded before the pipeline is created.
    kavri_fuzz::load_backends();
    fs::create_directories(dir);
    std::unique_ptr<velkan::Pipeline> p(velkan::create_pipeline(
        (models / "decoder.gguf").string(), (models / "decoder-tokenizer.json").string(), "", 64, 0));
    p->run(std::string("a short prompt"), 2);
    // One run fills the cache, then a file is saved for each n of 1, 8 and 64, named prefix-N.npy.
    for (int n : {1, 8, 64}) {
        p->save_kv_cache((dir / ("prefix-" + std::to_string(n) + ".npy")).string(), n);
    }
}

// Record inputs are read byte by byte; seeded noise starts every operation.
void write_record_seeds(const fs::path& dir) {
    fs::create_directories(dir);
    // The fixed seed makes the files the same on every run. Lengths run from 64 to 64 + 32 * 9 =
    // 352 bytes, and each byte keeps gen()'s low 8 bits.
    std::mt19937 gen(5);
    for (int i = 0; i < 10; ++i) {
        std::string bytes(64 + 32 * i, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(gen());
        }
        // i % 5 gives 0 to 4, each twice over the ten files.
        bytes[0] = static_cast<char>(i % 5);  // each operation first
        write_text(dir / ("noise-" + std::to_string(i)), bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz-write-seeds OUT (after kavri-tiny-models OUT/models)\n";
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path models = out / "models";
    const fs::path seeds = out / "seeds";
    // The order matters because write_prefix_seeds reads what write_model_seeds wrote; any
    // exception stops the run with 1 and prints its text.
    try {
        write_images(models, seeds / "image-mm");
        write_images(models, seeds / "image-ocr");
        write_tokenizer_seeds(seeds / "tokenizer");
        write_grammar_seeds(seeds / "grammar");
        write_model_seeds(models, seeds);
        write_prefix_seeds(models, seeds / "kv-prefix");
        write_record_seeds(seeds / "plugin-records");
        write_generated_regressions(out / "regressions");
        write_grammar_regressions(out / "regressions" / "grammar");
    } catch (const std::exception& e) {
        std::cerr << "fuzz-write-seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

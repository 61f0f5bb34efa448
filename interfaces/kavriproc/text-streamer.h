// Incremental detokenization: turns token ids, a few at a time, into text that is
// safe to show (whole UTF-8 characters only).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tokenizers-cpp.h"

#define KAVRIPROC_API __attribute__((visibility("default")))

class KAVRIPROC_API BaseStreamer {
   public:
    virtual ~BaseStreamer() {}
    virtual void put(const std::vector<int>& ids) = 0;
    virtual void end() = 0;
};

// The tokenizer is borrowed and must outlive the streamer.
//
// skip_prompt: the first put(ids) after construction or end() holds the prompt;
//              its text is kept as context but not written to the stream.
// flush:       the stream is flushed after every write, so a console shows each
//              piece as it arrives.
class KAVRIPROC_API TextStreamer : public BaseStreamer {
   public:
    TextStreamer(std::ostream* out, tokenizers::Tokenizer* tokenizer, bool skip_prompt, bool flush)
        : out_(out), tokenizer_(tokenizer), skip_prompt_(skip_prompt), flush_(flush) {}
    ~TextStreamer() override {}

    // Appends ids and writes the text that became final to the stream.
    void put(const std::vector<int>& ids) override;
    // Writes what is still held back and starts a new stream.
    void end() override;

    // Appends ids and returns the text that became final; with write, it also goes
    // to the stream.
    std::string put(const std::vector<int>& ids, bool write);
    // Returns what is still held back and starts a new stream; with write, it also
    // goes to the stream.
    std::string end(bool write);

   private:
    void write_text(const std::string& text);

    std::ostream* out_;
    tokenizers::Tokenizer* tokenizer_;
    bool skip_prompt_;
    bool flush_;
    // The decode window: a few tokens of already returned context plus those whose
    // text is not final yet.
    std::vector<int> token_cache_;
    // Bytes of the window's text already returned.
    size_t print_len_ = 0;
};

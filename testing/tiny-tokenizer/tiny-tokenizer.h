// Small byte-level BPE tokenizer documents for fixtures: the 256 byte tokens,
// merges learnt from a built-in sample text, and added special tokens at ids the
// caller chooses.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kavri_testing {

// The document's vocabulary has exactly vocab_size ids (0 .. vocab_size - 1). Each
// special token sits at its given id, both in the model vocabulary and among the
// added tokens (special, not normalized). The byte tokens take the first free ids,
// merges the following ones; ids left over when the sample text has no more pairs
// to merge hold unreachable filler tokens. Throws std::invalid_argument when the
// ids collide, fall outside the vocabulary, or leave no room for the byte tokens.
std::string make_tiny_tokenizer_json(int32_t vocab_size, const std::map<std::string, int32_t>& special_tokens);

// The same document written to a file; throws std::runtime_error when it cannot.
void write_tiny_tokenizer(const std::string& path, int32_t vocab_size,
                          const std::map<std::string, int32_t>& special_tokens);

}  // namespace kavri_testing

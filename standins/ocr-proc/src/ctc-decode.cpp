// The character dictionary and greedy CTC decoding.
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ocr-proc-internal.h"

namespace pellan_ocr_proc {

// The blank is class 0, so dictionary line k (counting from 0) becomes class k + 1. Empty lines
// are kept as labels so class numbers stay in step with line numbers. A trailing carriage return
// is dropped, so CRLF files give the same labels.
bool read_character_dict(const std::string& path, bool use_space_char, std::vector<std::string>& labels,
                         std::string& error) {
    std::error_code ec;
    // The error_code overload reports through ec instead of throwing, so an unreachable path
    // simply fails this check.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "cannot read character dictionary " + path + ": not a readable file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read character dictionary " + path;
        return false;
    }
    labels.assign(1, std::string());  // class 0: the blank
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        labels.push_back(line);
    }
    // This tests bad() rather than fail(), because getline sets failbit at a normal end of file.
    if (in.bad()) {
        error = "cannot read character dictionary " + path;
        return false;
    }
    // A single entry means only the blank was added and no line was read.
    if (labels.size() == 1) {
        error = "character dictionary " + path + " is empty";
        return false;
    }
    if (use_space_char) {
        labels.emplace_back(" ");
    }
    return true;
}

std::vector<DecodedLine> ctc_greedy_decode(const xt::xarray<float>& probabilities,
                                           const std::vector<std::string>& labels) {
    const auto& s = probabilities.shape();
    size_t lines = 0, steps = 0, classes = 0;
    if (probabilities.dimension() == 4 && s[0] == 1) {
        lines = s[1], steps = s[2], classes = s[3];
    } else if (probabilities.dimension() == 3) {
        lines = s[0], steps = s[1], classes = s[2];
    } else {
        throw std::invalid_argument("recognizer output must be {1, N, T, C} or {N, T, C}");
    }
    std::vector<DecodedLine> out(lines);
    const float* p = probabilities.data();
    for (size_t n = 0; n < lines; n++) {
        size_t previous = 0;
        bool first = true;
        double sum = 0.0;
        size_t kept = 0;
        for (size_t t = 0; t < steps; t++) {
            const float* row = p + (n * steps + t) * classes;
            size_t best = 0;
            // The argmax keeps the first class on ties, because only a strictly greater value
            // replaces it.
            for (size_t c = 1; c < classes; c++) {
                if (row[c] > row[best]) {
                    best = c;
                }
            }
            // The previous class includes blanks, so a blank between equal characters lets both
            // through: a, blank, a gives "aa", while a, a gives "a".
            const bool repeat = !first && best == previous;
            previous = best;
            first = false;
            // A class with no label is skipped but still counts as the previous class for the
            // repeat test.
            if (classes == 0 || best == 0 || repeat || best >= labels.size()) {
                continue;
            }
            out[n].text += labels[best];
            sum += row[best];
            kept++;
        }
        // The score is the mean probability of the kept characters: 0.9 and 0.7 give 0.8. A line
        // with no characters scores 0.
        out[n].score = kept ? static_cast<float>(sum / kept) : 0.0f;
    }
    return out;
}

}  // namespace pellan_ocr_proc

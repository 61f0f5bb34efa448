// The normal build's stand-in for libFuzzer's driver: feeds files, and every file of a
// folder, to the target's entry point. With --expect FILE, every line of FILE must appear
// in what the inputs wrote on stdout and stderr (the clear error a found input now gives).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz-support.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; an empty file gives an empty vector, which is still passed to
// the target.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard output and error go to a file while this lives.
class Capture {
   public:
    // Both the C stdio and iostream buffers are flushed before the swap, so text written earlier
    // does not land in the file. Mode "w" truncates the file, so each input's log starts empty.
    // The FILE can be closed after dup2 because descriptors 1 and 2 keep the file open.
    explicit Capture(const std::string& path) {
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            throw std::runtime_error("cannot write " + path);
        }
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
        std::fclose(f);
    }
    // Flushing again before restoring puts everything the target buffered into the file rather
    // than onto the terminal.
    ~Capture() {
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
    }

   private:
    int saved_out_;
    int saved_err_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string expect;
    std::vector<fs::path> inputs;
    // Arguments are read in order, and the last --expect given applies to every input, wherever it
    // appears.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--expect" && i + 1 < argc) {
            expect = argv[++i];
        } else if (fs::is_directory(arg)) {
            std::vector<fs::path> files;
            // Files ending in .expect that sit beside the inputs are left out, and sorting by path
            // gives a folder the same replay order on every run.
            for (const auto& entry : fs::directory_iterator(arg)) {
                if (entry.is_regular_file() && entry.path().extension() != ".expect") {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(arg)) {
            inputs.emplace_back(arg);
        } else {
            std::cerr << "usage: " << argv[0] << " [--expect FILE] INPUT|FOLDER...\n(no file " << arg << ")\n";
            return 2;
        }
    }
    const std::string log = kavri_fuzz::scratch_dir() + "/replay-output.txt";
    for (const auto& path : inputs) {
        const std::vector<uint8_t> bytes = read_bytes(path);
        if (expect.empty()) {
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            continue;
        }
        {
            Capture capture(log);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        std::ifstream got_in(log);
        const std::string got((std::istreambuf_iterator<char>(got_in)), std::istreambuf_iterator<char>());
        std::ifstream want_in(expect);
        if (!want_in) {
            std::cerr << "cannot read " << expect << "\n";
            return 2;
        }
        // Each non-empty line of the expect file is searched for anywhere in this input's whole
        // output, so order and adjacency do not matter. The first missing line stops the run with
        // 1.
        for (std::string line; std::getline(want_in, line);) {
            if (!line.empty() && got.find(line) == std::string::npos) {
                std::cerr << path.string() << ": the output lacks \"" << line << "\"; it was:\n" << got;
                return 1;
            }
        }
    }
    std::cout << inputs.size() << " input(s) replayed\n";
    return 0;
}

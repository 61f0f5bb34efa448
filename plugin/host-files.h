// Files named by the host's records. Each is opened without blocking and must be a regular
// file before anything reads it: a FIFO stalls an open or a read for good, and a device
// such as /dev/zero never ends. Files that are read whole also have a size limit, far
// above any real one, so that a huge file is refused instead of exhausting memory.
#pragma once

#include <cstdint>
#include <string>

namespace kavri {

constexpr uint64_t kNoSizeLimit = 0;
constexpr uint64_t kImageSizeLimit = uint64_t(1) << 30;          // 1 GiB
constexpr uint64_t kTokenizerSizeLimit = uint64_t(256) << 20;    // 256 MiB
constexpr uint64_t kGrammarSizeLimit = uint64_t(16) << 20;       // 16 MiB

struct HostFileProblem {
    std::string text;      // empty when the file may be read
    bool missing = false;  // nothing of that name (or a path through a non-folder)

    explicit operator bool() const { return !text.empty(); }
};

// What stops `path` from being read as a regular file of at most `limit` bytes (no limit
// when 0): the open's error, "not a regular file", or the size over the limit. Nothing
// is read.
HostFileProblem host_file_problem(const std::string& path, uint64_t limit);

// The same checks, then the whole content into `text` (left as it was on a problem).
HostFileProblem read_host_file(const std::string& path, uint64_t limit, std::string& text);

// Logs "Cannot read {what} {path}: {problem}" at error level and returns the status:
// ML_ERROR_FILE_NOT_FOUND for a missing file, ML_ERROR_INVALID_INPUT for the rest.
int32_t refuse_host_file(const std::string& path, const char* what, const HostFileProblem& problem);

// The check at the plug-in's boundary: 0 when `path` may be read, else refuse_host_file.
int32_t check_host_file(const std::string& path, const char* what, uint64_t limit);

}  // namespace kavri

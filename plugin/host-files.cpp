#include "host-files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavri-plugin.h"
#include "plugin-log.h"
#include "unique-fd.h"

namespace kavri {

namespace {

std::string size_text(uint64_t bytes) {
    if (bytes % (uint64_t(1) << 30) == 0 && bytes > 0) {
        return std::to_string(bytes >> 30) + " GiB";
    }
    if (bytes % (uint64_t(1) << 20) == 0 && bytes > 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string over_limit(uint64_t size, uint64_t limit) {
    return std::to_string(size) + " bytes, over the limit of " + size_text(limit);
}

// Opens without blocking (a FIFO without a writer would otherwise wait) and checks the kind
// and size of what was opened, not of what the name pointed to a moment before.
HostFileProblem open_checked(const std::string& path, uint64_t limit, int& fd, uint64_t& size) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        return {std::strerror(error), error == ENOENT || error == ENOTDIR};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return {std::strerror(errno)};
    }
    if (!S_ISREG(st.st_mode)) {
        return {"not a regular file"};
    }
    size = static_cast<uint64_t>(st.st_size);
    if (limit != kNoSizeLimit && size > limit) {
        return {over_limit(size, limit)};
    }
    return {};
}

}  // namespace

HostFileProblem host_file_problem(const std::string& path, uint64_t limit) {
    int fd = -1;
    uint64_t size = 0;
    HostFileProblem problem = open_checked(path, limit, fd, size);
    const UniqueFd owner(fd);
    return problem;
}

HostFileProblem read_host_file(const std::string& path, uint64_t limit, std::string& text) {
    int fd = -1;
    uint64_t size = 0;
    HostFileProblem problem = open_checked(path, limit, fd, size);
    const UniqueFd owner(fd);
    if (problem) {
        return problem;
    }
    // The file may grow while it is read: the limit holds for what is read, not for the
    // size seen at the open.
    std::string content;
    content.reserve(static_cast<size_t>(size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {std::strerror(errno)};
        }
        if (n == 0) {
            break;
        }
        content.append(chunk, static_cast<size_t>(n));
        if (limit != kNoSizeLimit && content.size() > limit) {
            return {over_limit(content.size(), limit)};
        }
    }
    text = std::move(content);
    return {};
}

int32_t refuse_host_file(const std::string& path, const char* what, const HostFileProblem& problem) {
    log_formatted(ML_LOG_LEVEL_ERROR, "Cannot read {} {}: {}", what, path, problem.text);
    return problem.missing ? ML_ERROR_FILE_NOT_FOUND : ML_ERROR_INVALID_INPUT;
}

int32_t check_host_file(const std::string& path, const char* what, uint64_t limit) {
    const HostFileProblem problem = host_file_problem(path, limit);
    return problem ? refuse_host_file(path, what, problem) : ML_SUCCESS;
}

}  // namespace kavri

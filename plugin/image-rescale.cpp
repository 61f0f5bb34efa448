// Image rescaling through the outside ffprobe and ffmpeg programs. Each runs from an argument
// vector with posix_spawnp (never a shell), and each input path goes in behind "file:" so that
// no path can be read as an option or as another ffmpeg protocol.
#include "image-rescale.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image-reader.h"
#include "plugin-log.h"
#include "unique-fd.h"

extern char** environ;

namespace kavri {

namespace {

constexpr int kCreateTries = 100;

// ffmpeg decodes in a process of its own, so the host never holds the whole picture: the
// reader's checks run here with the largest sides ffmpeg took before they ran, not with the
// pixel cap of the decoders that run in the host.
constexpr int kMaxScaledSide = 16384;

kavri_image::ImageLimits scaling_limits() {
    kavri_image::ImageLimits limits;
    limits.max_side = kMaxScaledSide;
    limits.max_pixels = uint64_t{kMaxScaledSide} * kMaxScaledSide;
    return limits;
}

// ffmpeg's filters that turn a stored picture as the EXIF orientation says; ffmpeg's own
// turning (JPEG only) is switched off so that every format is turned as the reader turns it.
const char* orientation_filter(int orientation) {
    static const char* const filters[] = {"",
                                          "",
                                          "hflip",
                                          "hflip,vflip",
                                          "vflip",
                                          "transpose=cclock_flip",
                                          "transpose=clock",
                                          "transpose=clock_flip",
                                          "transpose=cclock"};
    return orientation >= 1 && orientation <= 8 ? filters[orientation] : "";
}

// One 24-bit draw from the process-wide generator, made on first use and serialised.
uint32_t draw_name_number() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    static std::mt19937 generator{std::random_device{}()};
    static std::uniform_int_distribution<uint32_t> distribution(0, 0xFFFFFF);
    return distribution(generator);
}

void remove_quietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::string join_arguments(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) {
            text += ' ';
        }
        text += arg;
    }
    return text;
}

// Runs args[0], found on PATH, with args as its argument vector: standard input from
// /dev/null and, when stdout_fd >= 0, standard output into stdout_fd. Returns the exit status,
// or -1 when the program could not be started, could not be waited for, or died by a signal.
int run_program(const std::vector<std::string>& args, int stdout_fd) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && stdout_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    }
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string make_temp_path(const std::string& prefix, const std::string& suffix) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%06x", static_cast<unsigned>(draw_name_number()));
    return (std::filesystem::temp_directory_path() / (prefix + digits + suffix)).string();
}

std::string create_temp_file(const std::string& prefix, const std::string& suffix, int* fd) {
    std::string folder;
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        const std::string path = make_temp_path(prefix, suffix);
        folder = std::filesystem::path(path).parent_path().string();
        const int opened = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (opened >= 0) {
            if (fd != nullptr) {
                *fd = opened;
            } else {
                ::close(opened);
            }
            return path;
        }
        const int error = errno;
        if (error != EEXIST && error != EINTR) {
            throw std::runtime_error("Failed to create a temporary file in " + folder + ": " +
                                     std::strerror(error));
        }
    }
    throw std::runtime_error("Failed to create a temporary file in " + folder + ": every one of " +
                             std::to_string(kCreateTries) + " names drawn was taken");
}

ImageSize probe_image_size(const std::string& image_path) {
    int fd = -1;
    const std::string dims_path = create_temp_file("image-dims-", ".txt", &fd);

    int status = -1;
    {
        UniqueFd closer(fd);
        try {
            status =
                run_program({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=s=x:p=0", "file:" + image_path},
                            fd);
        } catch (...) {
            remove_quietly(dims_path);
            throw;
        }
    }
    if (status != 0) {
        remove_quietly(dims_path);
        throw std::runtime_error("ffprobe failed to get image dimensions");
    }

    std::string line;
    {
        std::ifstream in(dims_path);
        if (!in.is_open()) {
            remove_quietly(dims_path);
            throw std::runtime_error("Failed to read image dimensions file");
        }
        std::getline(in, line);
    }
    remove_quietly(dims_path);

    const std::string::size_type x = line.find('x');
    if (x == std::string::npos) {
        throw std::runtime_error("Failed to parse image dimensions: " + line);
    }
    ImageSize size;
    size.width = std::stoi(line.substr(0, x));
    size.height = std::stoi(line.substr(x + 1));
    return size;
}

std::string resize_image(const std::string& image_path, int32_t max_length) {
    // Made here, empty and 0600, so that nobody can race the name; ffmpeg -y overwrites it.
    const std::string out = create_temp_file("velkan-resized-", ".jpg", nullptr);
    try {
        ImageSize size = probe_image_size(image_path);
        // ffmpeg would decode a decompression bomb whole and a cut file in part: the image goes
        // through the pre-processing's own checks first, which read only its header and structure.
        const kavri_image::ImageInfo info = kavri_image::inspect_image(image_path, scaling_limits());
        if (info.orientation >= 5) {
            std::swap(size.width, size.height);  // ffprobe gives the stored sides
        }
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error",
                                         "-y", "-noautorotate", "-i", "file:" + image_path};
        std::string filters = orientation_filter(info.orientation);
        if (max_length < size.width) {
            // Only for the log; widened so that the product cannot overflow (the quotient is
            // below height, as max_length < width), and no division by a zero width.
            int32_t new_height = 0;
            if (size.width > 0) {
                new_height = static_cast<int32_t>(int64_t{max_length} * size.height / size.width);
            }
            log_formatted(ML_LOG_LEVEL_INFO, "Resizing image from {}x{} to {}x{} (max_length: {})",
                          size.width, size.height, max_length, new_height, max_length);
            filters += std::string(filters.empty() ? "" : ",") + "scale=" + std::to_string(max_length) + ":-1";
        } else {
            log_formatted(ML_LOG_LEVEL_INFO, "Image width {} <= max_length {}, no resize needed",
                          size.width, max_length);
        }
        if (!filters.empty()) {
            args.push_back("-vf");
            args.push_back(filters);
        }
        args.push_back(out);

        if (run_program(args, -1) != 0) {
            throw std::runtime_error("ffmpeg velkan resize failed, command: " +
                                     join_arguments(args));
        }
    } catch (...) {
        remove_quietly(out);
        throw;
    }
    return out;
}

}  // namespace kavri

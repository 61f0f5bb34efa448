// Image rescaling through the outside ffmpeg program (and ffprobe for probing). Each runs from
// an argument vector with posix_spawnp (never a shell). ffprobe's input path goes in behind
// "file:" so that no path can be read as an option or as another protocol; ffmpeg gets no path
// at all: the decoded pixels come on its standard input and the copy goes out on its standard
// output, into a file that has lost its name before ffmpeg starts.
#include "image-rescale.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
#include <sys/socket.h>
#include <sys/stat.h>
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

// The picture is decoded here, by the pre-processing's own reader, and ffmpeg only scales and
// encodes the pixels it is handed, so both paths show the same picture. Sides up to 16384 (a
// JPEG is decoded at a reduced scale when it is to be shrunk anyway); no pixel cap of its own.
constexpr int kMaxScaledSide = 16384;

kavri_image::ImageLimits scaling_limits() {
    kavri_image::ImageLimits limits;
    limits.max_side = kMaxScaledSide;
    limits.max_pixels = uint64_t{kMaxScaledSide} * kMaxScaledSide;
    return limits;
}

std::string size_text(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The copy's size: ffmpeg's scale=max_length:-1 rounds the height to the nearest row.
kavri_image::ImageSize copy_size(const kavri_image::ImageSize& shown, int32_t max_length) {
    if (shown.width <= max_length) {
        return shown;
    }
    const int64_t height = (int64_t{shown.height} * max_length + shown.width / 2) / shown.width;
    return {max_length, static_cast<int>(height)};
}

// The pre-processing reads the copy with its default pixel cap; a copy it would refuse is
// refused here, under the host's file name rather than the copy's.
void check_copy_size(const std::string& path, const kavri_image::ImageSize& shown, int32_t max_length) {
    const kavri_image::ImageSize copy = copy_size(shown, max_length);
    const uint64_t cap = kavri_image::ImageLimits{}.max_pixels;
    if (uint64_t(copy.width) * uint64_t(copy.height) > cap) {
        throw std::runtime_error("Image " + path + " is " + size_text(shown.width, shown.height) +
                                 "; its copy at max_length " + std::to_string(max_length) + " would be " +
                                 size_text(copy.width, copy.height) + ", more than " + std::to_string(cap) +
                                 " pixels");
    }
}

// ffmpeg takes a picture only while 8 (width + 128) (height + 128) stays below 2^31 - 1 (its
// image size check): square up to 16255 a side, 16128 high at 16384 wide.
void check_ffmpeg_takes(const std::string& path, const kavri_image::ImageSize& picture) {
    if (8 * (int64_t{picture.width} + 128) * (int64_t{picture.height} + 128) >= INT32_MAX) {
        throw std::runtime_error("Image " + path + " is " + size_text(picture.width, picture.height) +
                                 ", larger than ffmpeg can scale");
    }
}

// The pre-processing refuses pictures flatter than this (and one with a side of no pixels):
// the picture and its copy are checked here, so that a copy ffmpeg squashes into another shape
// is never answered.
constexpr int64_t kMaxAspectRatio = 200;

bool shape_taken(const kavri_image::ImageSize& picture) {
    const int64_t longer = std::max(picture.width, picture.height), shorter = std::min(picture.width, picture.height);
    return shorter >= 1 && longer <= kMaxAspectRatio * shorter;
}

void check_preprocessing_takes(const std::string& path, const kavri_image::ImageSize& shown, int32_t max_length) {
    const std::string refused = ", an aspect ratio above " + std::to_string(kMaxAspectRatio) +
                                " that the pre-processing refuses";
    if (!shape_taken(shown)) {
        throw std::runtime_error("Image " + path + " is " + size_text(shown.width, shown.height) + refused);
    }
    const kavri_image::ImageSize copy = copy_size(shown, max_length);
    if (!shape_taken(copy)) {
        throw std::runtime_error("Image " + path + " is " + size_text(shown.width, shown.height) +
                                 "; its copy at max_length " + std::to_string(max_length) + " would be " +
                                 size_text(copy.width, copy.height) + refused);
    }
}

void log_scaling(const kavri_image::ImageSize& shown, int32_t max_length) {
    if (max_length < shown.width) {
        // Only for the log; widened so that the product cannot overflow.
        const int64_t new_height = int64_t{max_length} * shown.height / shown.width;
        log_formatted(ML_LOG_LEVEL_INFO, "Resizing image from {}x{} to {}x{} (max_length: {})", shown.width,
                      shown.height, max_length, new_height, max_length);
    } else {
        log_formatted(ML_LOG_LEVEL_INFO, "Image width {} <= max_length {}, no resize needed", shown.width,
                      max_length);
    }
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

// Starts args[0], found on PATH, with args as its argument vector: standard input from
// stdin_fd (from /dev/null when it is -1) and, when stdout_fd >= 0, standard output into
// stdout_fd. Returns the child's id, or -1 when it could not be started.
pid_t start_program(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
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
    int rc = stdin_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO)
                           : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && stdout_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    }
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status of a started child, or -1 when it could not be waited for or died by a signal.
int wait_program(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with standard input from /dev/null; see start_program and wait_program.
int run_program(const std::vector<std::string>& args, int stdout_fd) {
    const pid_t pid = start_program(args, -1, stdout_fd);
    return pid < 0 ? -1 : wait_program(pid);
}

// Every byte into a socket; false when the reader went away or another error stopped it.
// MSG_NOSIGNAL: a reader that dies early gives EPIPE here, never SIGPIPE in the host.
bool send_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// Runs a program with `input` on its standard input, through a socket pair (whose ends no
// other child inherits), and its standard output into stdout_fd. The whole input is written
// before the wait, and the program's output goes into a file, so neither side waits for the
// other. Returns the exit status, or -1 when the program could not be started, did not take the
// whole input, or died by a signal.
int run_program_fed(const std::vector<std::string>& args, const std::vector<uint8_t>& input, int stdout_fd) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    pid_t pid = -1;
    {
        UniqueFd theirs(ends[1]);
        pid = start_program(args, theirs.get(), stdout_fd);
    }
    bool sent = false;
    {
        UniqueFd ours(ends[0]);
        sent = pid >= 0 && send_all(ours.get(), input.data(), input.size());
    }  // closed before the wait: the end of input
    if (pid < 0) {
        return -1;
    }
    const int status = wait_program(pid);
    return sent ? status : -1;
}

// ffmpeg encodes the decoded picture as a JPEG into the copy, scaled to width max_length when wider.
void write_copy(const std::string& path, const kavri_image::Rgb8Image& picture, int32_t max_length,
                const RescaledCopy& copy) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", "rgb24",
                                     "-video_size", size_text(picture.size.width, picture.size.height),
                                     "-i", "pipe:0"};
    if (max_length < picture.size.width) {
        args.push_back("-vf");
        args.push_back("scale=" + std::to_string(max_length) + ":-1");
    }
    args.insert(args.end(), {"-frames:v", "1", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
    if (run_program_fed(args, picture.pixels, copy.fd()) != 0) {
        throw std::runtime_error("ffmpeg velkan resize failed for image " + path + ", command: " +
                                 join_arguments(args));
    }
    struct stat written {};
    if (::fstat(copy.fd(), &written) != 0 || written.st_size == 0) {
        throw std::runtime_error("ffmpeg velkan resize wrote nothing for image " + path);
    }
}

// The copy's file: made under a drawn name (0600, exclusively), whose name goes at once.
RescaledCopy nameless_copy() {
    int fd = -1;
    const std::string name = create_temp_file("velkan-resized-", ".jpg", &fd);
    UniqueFd owned(fd);
    if (::unlink(name.c_str()) != 0) {
        const int error = errno;
        remove_quietly(name);
        throw std::runtime_error("Failed to unlink the temporary file " + name + ": " + std::strerror(error));
    }
    return RescaledCopy(std::move(owned));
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

RescaledCopy::RescaledCopy(UniqueFd fd) : fd_(std::move(fd)), path_("/proc/self/fd/" + std::to_string(fd_.get())) {}

RescaledCopy resize_image(const std::string& image_path, int32_t max_length) {
    // The file is read once and checked before any decoding: a file refused, or a copy the
    // pre-processing would refuse, costs no decoding and starts no ffmpeg.
    const kavri_image::CheckedImage file = kavri_image::check_image(image_path, scaling_limits());
    const kavri_image::ImageInfo& info = file.info();
    check_copy_size(image_path, info.size, max_length);
    check_preprocessing_takes(image_path, info.size, max_length);
    if (info.format != "JPEG") {
        check_ffmpeg_takes(image_path, info.size);  // decoded whole; a JPEG may come reduced
    }
    log_scaling(info.size, max_length);
    const kavri_image::Rgb8Image picture = kavri_image::read_image(file, max_length);
    check_ffmpeg_takes(image_path, picture.size);  // a JPEG at the size it was decoded at
    RescaledCopy copy = nameless_copy();
    write_copy(image_path, picture, max_length, copy);
    return copy;
}

}  // namespace kavri

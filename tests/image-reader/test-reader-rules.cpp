// The image reader's rules at their edges: a file of exactly the size cap, orientation values
// outside 1-8, BigTIFF, an EXIF chunk after a PNG's image data, restart markers inside JPEG
// data, and data a little too small for its declared size under the sequential JPEG and
// PackBits bounds; and a reader killed while it reads a float file.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>

#include "image-files.h"
#include "image-reader.h"
#include "reader-checks.h"
#include "test-paths.h"

namespace {

using image_files::Picture;
using namespace reader_checks;

// ---- size cap -----------------------------------------------------------------------------

// The cap is the largest size read: a file of exactly max_file_bytes passes, a byte over is refused.
TEST(ReaderRules, FileOfExactlyTheCapIsRead) {
    const std::string dir = kavri_test::temp_dir("reader-rules-cap");
    const Picture picture = image_files::blocks(32, 16);
    const std::string png = image_files::opencv_bytes(picture, ".png");
    const std::string path = dir + "/cap.png";
    image_files::write_file(path, png);
    kavri_image::ImageLimits exact;
    exact.max_file_bytes = png.size();
    EXPECT_EQ(inspect_error(path, exact), "");
    EXPECT_EQ(read_error(path, exact), "");
    kavri_image::ImageLimits under = exact;
    under.max_file_bytes = png.size() - 1;
    const std::string refusal = "Image file " + path + " is too large (" + std::to_string(png.size()) + " bytes)";
    EXPECT_EQ(inspect_error(path, under), refusal);
    EXPECT_EQ(read_error(path, under), refusal);
}

// ---- orientation --------------------------------------------------------------------------

// An orientation value outside 1-8, in a JPEG's EXIF segment, a PNG's EXIF chunk or the TIFF
// tag, leaves the picture as stored: inspection reports 1 and the stored sides, and the pixels
// come unturned (a value taken as is would swap the sides in one and not the other). libtiff
// itself drops such a tag while it reads the directory, and its decoder still reads the file.
TEST(ReaderRules, OrientationOutsideOneToEightLeavesThePictureAsStored) {
    const std::string dir = kavri_test::temp_dir("reader-rules-orientation");
    const Picture stored = image_files::blocks(48, 32, 8);
    const std::string jpeg = image_files::jpeg_bytes(stored);
    image_files::write_file(dir + "/stored.jpg", jpeg);
    const Picture stored_jpeg = read_picture(dir + "/stored.jpg");
    for (uint32_t orientation : {0u, 9u, 12u, 255u, 65535u}) {
        SCOPED_TRACE(orientation);
        const struct {
            std::string name, bytes;
            Picture stored;
        } files[] = {
            {"o.jpg", image_files::with_exif_orientation(jpeg, int(orientation)), stored_jpeg},
            {"o.png", image_files::png_with_exif_orientation(stored, int(orientation)), stored},
            {"o.tiff", image_files::tiff_with_orientation(stored, int(orientation)), stored},
        };
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            const std::string path = dir + "/" + std::to_string(orientation) + f.name;
            image_files::write_file(path, f.bytes);
            const kavri_image::ImageInfo info = kavri_image::inspect_image(path);
            EXPECT_EQ(info.orientation, 1);
            EXPECT_EQ(info.size.width, 48);
            EXPECT_EQ(info.size.height, 32);
            const std::string refused = read_error(path);
            EXPECT_EQ(refused, "");
            if (refused.empty()) {
                EXPECT_EQ(read_picture(path), f.stored);
            }
        }
    }
}

// A PNG's EXIF chunk counts only before the image data: the same chunk moved after it leaves
// the picture as stored.
TEST(ReaderRules, PngExifAfterTheImageDataIsIgnored) {
    const std::string dir = kavri_test::temp_dir("reader-rules-png-exif");
    const Picture stored = image_files::blocks(48, 32, 8);
    const std::string before = image_files::png_with_exif_orientation(stored, 6);
    const size_t chunk_bytes = 12 + be32_at(before, 33);
    ASSERT_EQ(before.compare(37, 4, "eXIf"), 0);
    const std::string without = before.substr(0, 33) + before.substr(33 + chunk_bytes);
    const size_t end = without.size() - 12;  // IEND
    ASSERT_EQ(without.compare(end + 4, 4, "IEND"), 0);
    const std::string after = without.substr(0, end) + before.substr(33, chunk_bytes) + without.substr(end);
    const struct {
        std::string name, bytes;
        int orientation;
    } files[] = {
        {"before.png", before, 6},
        {"after.png", after, 1},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir + "/" + f.name;
        image_files::write_file(path, f.bytes);
        const Picture expected = image_files::turned(stored, f.orientation);
        const kavri_image::ImageInfo info = kavri_image::inspect_image(path);
        EXPECT_EQ(info.orientation, f.orientation);
        EXPECT_EQ(info.size.width, expected.width);
        EXPECT_EQ(info.size.height, expected.height);
        EXPECT_EQ(read_picture(path), expected);
    }
}

// ---- BigTIFF ------------------------------------------------------------------------------

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// libtiff's own BigTIFF ("w8"; "b" for big-endian): RGB, strips of 8 rows.
void write_big_tiff(const std::string& path, const Picture& p, bool big_endian, uint16_t compression) {
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), big_endian ? "w8b" : "w8l"));
    ASSERT_TRUE(tif);
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, uint32_t(p.height));
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, uint32_t(8));
    for (int y = 0; y < p.height; y++) {
        std::vector<uint8_t> row(p.at(0, y), p.at(0, y) + size_t(p.width) * 3);
        ASSERT_EQ(TIFFWriteScanline(tif.get(), row.data(), uint32_t(y), 0), 1);
    }
}

// BigTIFF files of either byte order, uncompressed and deflated, read as TIFF.
TEST(ReaderRules, ReadsBigTiff) {
    const std::string dir = kavri_test::temp_dir("reader-rules-bigtiff");
    const Picture picture = image_files::blocks(48, 32);
    const struct {
        const char* name;
        bool big_endian;
        uint16_t compression;
        const char* signature;
    } cases[] = {
        {"little.tiff", false, COMPRESSION_NONE, "II+"},
        {"big.tiff", true, COMPRESSION_NONE, "MM\0+"},
        {"little-deflate.tiff", false, COMPRESSION_ADOBE_DEFLATE, "II+"},
        {"big-deflate.tiff", true, COMPRESSION_ADOBE_DEFLATE, "MM\0+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        write_big_tiff(path, picture, c.big_endian, c.compression);
        ASSERT_EQ(image_files::read_file(path).compare(0, c.big_endian ? 4 : 3, c.signature, c.big_endian ? 4 : 3), 0);
        const std::string refused = read_error(path);
        EXPECT_EQ(inspect_error(path), refused);
        EXPECT_EQ(refused, "");
        if (refused.empty()) {
            const kavri_image::ImageInfo info = kavri_image::inspect_image(path);
            EXPECT_EQ(info.format, "TIFF");
            EXPECT_EQ(info.size.width, 48);
            EXPECT_EQ(info.size.height, 32);
            EXPECT_EQ(read_picture(path), picture);
        }
    }
}

// ---- JPEG restart markers -----------------------------------------------------------------

// Restart markers inside the entropy-coded data (every MCU, every few, every row; 0xD0-0xD7
// each taken many times over) are part of the scan: the file reads whole.
TEST(ReaderRules, ReadsJpegWithRestartMarkers) {
    const std::string dir = kavri_test::temp_dir("reader-rules-restarts");
    // Grey levels, which colour sampled 4:2:0 keeps; 16 x 16 MCUs of 16 x 16 pixels.
    const Picture picture = image_files::blocks(256, 256, 16, true);
    const struct {
        const char* name;
        int interval;  // in MCUs
        bool progressive;
    } cases[] = {
        {"every-mcu.jpg", 1, false},
        {"every-third.jpg", 3, false},
        {"every-row.jpg", 16, false},
        {"progressive.jpg", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = image_files::opencv_bytes(
            picture, ".jpg",
            {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_JPEG_RST_INTERVAL, c.interval, cv::IMWRITE_JPEG_PROGRESSIVE,
             c.progressive ? 1 : 0});
        ASSERT_NE(bytes.find("\xFF\xDD"), std::string::npos) << "no restart interval";
        ASSERT_NE(bytes.find("\xFF\xD7"), std::string::npos) << "the markers do not cycle";
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, bytes);
        const std::string refused = read_error(path);
        EXPECT_EQ(inspect_error(path), refused);
        EXPECT_EQ(refused, "");
        if (refused.empty()) {
            const Picture decoded = read_picture(path);
            EXPECT_GE(image_files::max_difference(decoded, picture), 0);
            EXPECT_LE(image_files::max_difference(decoded, picture), 2);
        }
    }
}

// ---- data bounds --------------------------------------------------------------------------

// Data just under each bound is refused and data at it passes inspection. A grey sequential
// JPEG takes 2 bits a block: 88 x 88 is 121 blocks, 30 bytes, more than the 18 bytes of a flat
// 64 x 72 picture's 72 blocks. PackBits codes at most 128 bytes in 2: 768 bytes hold 128 x 128
// RGB pixels, not 160 x 160.
TEST(ReaderRules, RefusesDataJustUnderItsBound) {
    const std::string dir = kavri_test::temp_dir("reader-rules-bounds");
    const Picture flat{64, 72, std::vector<uint8_t>(64u * 72u * 3u, 128)};
    const std::string jpeg = image_files::jpeg_bytes(flat, {75, false, false, true, true});
    image_files::write_file(dir + "/flat.jpg", jpeg);
    image_files::write_file(dir + "/bomb.jpg", jpeg_declaring(jpeg, 88, 88));
    image_files::write_file(dir + "/edge.tiff", tiff_declaring(128, 128, 32773));
    image_files::write_file(dir + "/bomb.tiff", tiff_declaring(160, 160, 32773));
    const struct {
        std::string name, message;
    } cases[] = {
        {"flat.jpg", ""},
        {"bomb.jpg", "Image " + dir + "/bomb.jpg is 88x88, more than its 18 bytes of data can hold"},
        {"edge.tiff", ""},
        {"bomb.tiff", "Image " + dir + "/bomb.tiff is 160x160, more than its 768 bytes of data can hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inspect_error(dir + "/" + c.name), c.message);
    }
    EXPECT_EQ(read_picture(dir + "/flat.jpg"), flat);
}

// ---- private copies ----------------------------------------------------------------------

// OpenCV reads PFM and OpenEXR only from a file, so the reader makes a private copy; a process
// killed while it reads one (kill -9, the OOM killer) leaves nothing in the temporary folder,
// since the copy lost its name as soon as it was made. A child reads both formats over and over
// and is killed at a few moments; a copy with a name would be there at nearly every one.
TEST(ReaderRules, KilledWhileReadingAFloatFileLeavesNothing) {
    const std::string dir = kavri_test::temp_dir("reader-rules-killed");
    const std::string tmp = dir + "/tmp";
    std::filesystem::create_directories(tmp);
    const Picture picture = image_files::blocks(512, 512);
    const std::string files[] = {dir + "/page.pfm", dir + "/page.exr"};
    image_files::write_file(files[0], image_files::opencv_float_bytes(picture, ".pfm"));
    image_files::write_file(files[1], image_files::opencv_float_bytes(picture, ".exr"));
    ASSERT_EQ(read_error(files[0]), "");
    ASSERT_EQ(read_error(files[1]), "");
    for (int delay_ms : {150, 230, 310}) {
        const pid_t reader = ::fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            ::setenv("TMPDIR", tmp.c_str(), 1);
            for (int k = 0;; k++) {
                read_error(files[k % 2]);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(reader, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(reader, &status, 0), reader);
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "after " << delay_ms << " ms";
    }
}

}  // namespace

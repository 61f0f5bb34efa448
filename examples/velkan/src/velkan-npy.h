// NumPy .npy files of 16-bit values, as the KV-cache prefix files use them: a header check
// that runs before any data is read, a reader that refuses truncated files, and a writer
// that never leaves a partial file under the target name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <xtensor/xarray.hpp>

namespace velkan {

struct NpyHeader {
    int major = 0;
    int minor = 0;
    std::string descr;  // dtype string, e.g. "<u2"
    bool fortran_order = false;
    std::vector<size_t> shape;
    size_t data_offset = 0;  // bytes before the first value
};

// Reads and parses the header at the stream's position. Throws std::runtime_error naming
// what is wrong: not a .npy file, a version other than 1.0 or 2.0, or a malformed header.
NpyHeader read_npy_header(std::istream& in);

// Throws std::runtime_error unless the header describes little-endian uint16 values in C order.
void check_npy_u16(const NpyHeader& header);

// The array of a .npy stream whose header `header` describes (as read_npy_header returned
// it from the stream's start): dtype "<u2" in C order, read through xtensor's reader.
// Throws std::runtime_error for another dtype, Fortran order or missing data bytes.
xt::xarray<uint16_t> read_npy_u16(std::istream& in, const NpyHeader& header);

// Writes `values` as .npy version 1.0 to a new file in the folder of `path`, then renames it
// to `path`, so that `path` holds either its old contents or the whole new file. Throws
// std::runtime_error when any step fails; the temporary file is removed.
void write_npy_u16(const std::string& path, const xt::xarray<uint16_t>& values);

}  // namespace velkan

// Command-line reading the benchmarks share.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kavri_bench {

// The value after the flag at argv[i], which moves i past it; a flag with nothing after it
// ends the program with status 2.
inline std::string flag_value(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

// A count after the flag at argv[i] (as flag_value); anything below 1 counts as 1.
inline int count_value(int argc, char** argv, int& i) {
    return std::max(1, std::atoi(flag_value(argc, argv, i).c_str()));
}

}  // namespace kavri_bench

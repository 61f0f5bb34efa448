/*
 * Builds a PAM as a string: a text header of width, height, depth 3, maximum 255, the optional
 * tuple type and ENDHDR, followed by the RGB bytes unchanged.
 */
#include "pnm-files.h"

namespace image_files {

std::string pam_bytes(const Picture& p, const std::string& tuple_type) {
    std::string pam = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
                      "\nDEPTH 3\nMAXVAL 255\n";
    if (!tuple_type.empty()) {
        pam += "TUPLTYPE " + tuple_type + "\n";
    }
    pam += "ENDHDR\n";
    return pam + std::string(p.rgb.begin(), p.rgb.end());
}

}  // namespace image_files

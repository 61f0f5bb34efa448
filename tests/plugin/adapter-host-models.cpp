// Writes the OCR and reranker model files that the adapter host tests read, once per build.
#include <exception>
#include <iostream>

#include "ocr-host.h"
#include "rerank-host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: adapter_host_models DIR\n";
        return 2;
    }
    try {
        ocr_host::write_shared_files(std::string(argv[1]) + "/ocr");
        rerank_host::write_shared_files(std::string(argv[1]) + "/rerank");
    } catch (const std::exception& e) {
        std::cerr << "adapter_host_models: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

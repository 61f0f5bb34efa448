# Host-side tests: the built plug-in opened with dlopen and driven through its header only,
# never linked. The ggml prefix is what a host puts in KAVRI_PLUGIN_PATH.
get_filename_component(PLUGIN_HOST_GGML_LIB "${KAVRI_GGML_BACKEND_DIR}" DIRECTORY)
get_filename_component(PLUGIN_HOST_GGML_PREFIX "${PLUGIN_HOST_GGML_LIB}" DIRECTORY)

add_library(plugin_test_host STATIC plugin-host.cpp vlm-host.cpp)
target_include_directories(plugin_test_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(plugin_test_host
    PUBLIC kavri_bridge kavri_interfaces kavri_test_paths GTest::gtest
    PRIVATE kavri_fixtures_decoder kavri_fixtures_vision nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
set(PLUGIN_HOST_MODEL_DIR ${CMAKE_CURRENT_BINARY_DIR}/host-models)
target_compile_definitions(plugin_test_host PRIVATE
    KAVRI_PLUGIN_LIBRARY="$<TARGET_FILE:kavri_plugin>"
    KAVRI_GGML_PREFIX="${PLUGIN_HOST_GGML_PREFIX}"
    KAVRI_HOST_MODEL_DIR="${PLUGIN_HOST_MODEL_DIR}")
target_compile_options(plugin_test_host PRIVATE -Wall -Wextra)
add_dependencies(plugin_test_host kavri_plugin)

# Test processes run side by side and each would write the same tiny model: it is written
# once here, and the tests only read it.
add_executable(plugin_host_models plugin-host-models.cpp)
target_link_libraries(plugin_host_models PRIVATE plugin_test_host)
target_compile_options(plugin_host_models PRIVATE -Wall -Wextra)
add_custom_command(OUTPUT ${PLUGIN_HOST_MODEL_DIR}/.written
    COMMAND plugin_host_models ${PLUGIN_HOST_MODEL_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${PLUGIN_HOST_MODEL_DIR}/.written
    DEPENDS plugin_host_models
    COMMENT "Writing the host tests' model files")
add_custom_target(plugin_host_model_files DEPENDS ${PLUGIN_HOST_MODEL_DIR}/.written)

# kavri_add_test with the shared model files in place.
function(plugin_host_test name)
    string(REPLACE "_" "-" source ${name})
    kavri_add_test(${name} SOURCES ${source}.cpp LIBS plugin_test_host ${ARGN})
    add_dependencies(${name} plugin_host_model_files)
endfunction()

# A fresh process per start: what the plug-in object does to ggml's backend registry shows
# only where nothing loaded backends before it.
add_executable(plugin_host_probe plugin-host-probe.cpp)
target_link_libraries(plugin_host_probe PRIVATE plugin_test_host ggml::ggml ggml::ggml-base ${CMAKE_DL_LIBS})
target_compile_definitions(plugin_host_probe PRIVATE KAVRI_PLUGIN_LIBRARY="$<TARGET_FILE:kavri_plugin>")
# libggml finds libggml-base through the program's run path only when the program names it too.
target_link_options(plugin_host_probe PRIVATE -Wl,--no-as-needed)
target_compile_options(plugin_host_probe PRIVATE -Wall -Wextra)

plugin_host_test(test_plugin_entry ggml::ggml ggml::ggml-base)
target_compile_definitions(test_plugin_entry PRIVATE PLUGIN_HOST_PROBE="$<TARGET_FILE:plugin_host_probe>")
add_dependencies(test_plugin_entry plugin_host_probe)

plugin_host_test(test_plugin_vlm_create)
plugin_host_test(test_plugin_chat_template)
plugin_host_test(test_plugin_generate nlohmann_json::nlohmann_json)
# The built-in JSON grammar, to compare against what the JSON switch gives.
target_include_directories(test_plugin_generate PRIVATE ${PROJECT_SOURCE_DIR}/plugin)

pkg_check_modules(PLUGIN_HOST_STB REQUIRED IMPORTED_TARGET stb)
plugin_host_test(test_plugin_images PkgConfig::PLUGIN_HOST_STB)

# The OCR and reranker adapters' host tests: their model files, written once like the
# vision-language ones. The OCR and reranker libraries are linked only to compute what the
# plug-in must give.
set(PLUGIN_ADAPTER_MODEL_DIR ${CMAKE_CURRENT_BINARY_DIR}/host-adapter-models)
add_library(plugin_adapter_host STATIC ocr-host.cpp rerank-host.cpp)
target_include_directories(plugin_adapter_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(plugin_adapter_host PUBLIC plugin_test_host kavri_fixtures_ocr kavri_fixtures_rerank)
target_compile_definitions(plugin_adapter_host PRIVATE KAVRI_HOST_ADAPTER_DIR="${PLUGIN_ADAPTER_MODEL_DIR}")
target_compile_options(plugin_adapter_host PRIVATE -Wall -Wextra)

add_executable(adapter_host_models adapter-host-models.cpp)
target_link_libraries(adapter_host_models PRIVATE plugin_adapter_host)
target_compile_options(adapter_host_models PRIVATE -Wall -Wextra)
add_custom_command(OUTPUT ${PLUGIN_ADAPTER_MODEL_DIR}/.written
    COMMAND adapter_host_models ${PLUGIN_ADAPTER_MODEL_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${PLUGIN_ADAPTER_MODEL_DIR}/.written
    DEPENDS adapter_host_models
    COMMENT "Writing the adapter host tests' model files")
add_custom_target(plugin_adapter_model_files DEPENDS ${PLUGIN_ADAPTER_MODEL_DIR}/.written)

function(plugin_adapter_test name)
    string(REPLACE "_" "-" source ${name})
    kavri_add_test(${name} SOURCES ${source}.cpp LIBS plugin_adapter_host ${ARGN})
    add_dependencies(${name} plugin_adapter_model_files)
endfunction()

plugin_adapter_test(test_plugin_ocr pellan-ocr ${CMAKE_DL_LIBS} PkgConfig::PLUGIN_HOST_STB)
# Named like a ggml CPU backend variant; the OCR test plants it in its working directory.
add_library(plugin_planted_backend MODULE planted-backend.cpp)
set_target_properties(plugin_planted_backend PROPERTIES OUTPUT_NAME ggml-cpu-planted
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/planted)
target_compile_definitions(test_plugin_ocr PRIVATE KAVRI_PLANTED_BACKEND="$<TARGET_FILE:plugin_planted_backend>")
add_dependencies(test_plugin_ocr plugin_planted_backend)
plugin_adapter_test(test_plugin_reranker oskel-rerank nlohmann_json::nlohmann_json)

# Separate adapters on separate threads at once (tools/tsan.sh runs it under ThreadSanitizer).
plugin_adapter_test(test_plugin_threads PkgConfig::PLUGIN_HOST_STB)
add_dependencies(test_plugin_threads plugin_host_model_files)

# Host paths that are not regular files, or over their size limits, for every adapter.
plugin_adapter_test(test_plugin_host_files PkgConfig::PLUGIN_HOST_STB)
add_dependencies(test_plugin_host_files plugin_host_model_files)

# The threads each adapter computes on, in child processes confined to two CPUs.
plugin_adapter_test(test_plugin_thread_count)
add_dependencies(test_plugin_thread_count plugin_host_model_files)

# The pictures of a conversation as a host keeps, replaces and deletes them.
plugin_host_test(test_plugin_conversation_images PkgConfig::PLUGIN_HOST_STB nlohmann_json::nlohmann_json)

# Image files of every format, turned pictures and camera photos, through chat and OCR.
plugin_adapter_test(test_plugin_image_files kavri_test_image_files kavri_opencv)
add_dependencies(test_plugin_image_files plugin_host_model_files)

# Adapters created where KAVRI_PLUGIN_PATH names a folder without backends, in a process of
# their own (every test process loads the backends first).
add_executable(plugin_no_backend_probe no-backend-probe.cpp)
target_link_libraries(plugin_no_backend_probe PRIVATE plugin_adapter_host)
target_compile_options(plugin_no_backend_probe PRIVATE -Wall -Wextra)
plugin_adapter_test(test_plugin_backend_folder)
target_compile_definitions(test_plugin_backend_folder PRIVATE
    PLUGIN_NO_BACKEND_PROBE="$<TARGET_FILE:plugin_no_backend_probe>")
add_dependencies(test_plugin_backend_folder plugin_no_backend_probe plugin_host_model_files)

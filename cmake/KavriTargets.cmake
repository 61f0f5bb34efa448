# Shared helpers for the project's targets.

# A deliverable or stand-in shared library: hidden by default, and bound to its own
# definitions so that the helper copy compiled into each model library serves only it.
# Each one is installed, since the plug-in needs them all.
function(kavri_shared_library name)
    add_library(${name} SHARED ${ARGN})
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    set_target_properties(${name} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
    kavri_install(${name})
endfunction()

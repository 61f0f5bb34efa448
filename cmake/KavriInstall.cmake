# The installed folder: one tree that works from any place and for any user once a host sets
# KAVRI_PLUGIN_PATH to it. The layout is fixed, since the programs look for it: kavri-host
# loads ../lib/ from its own folder and the plug-in loads ggml's backends from
# $KAVRI_PLUGIN_PATH/common/lib.
set(KAVRI_INSTALL_BINDIR bin)
set(KAVRI_INSTALL_LIBDIR lib)
set(KAVRI_INSTALL_BACKENDDIR common/lib)
set(KAVRI_INSTALL_INCLUDEDIR include)

# Installs a shared library into lib/ or a program into bin/, each finding the libraries it
# needs through $ORIGIN. The build tree keeps its own absolute RPATHs for the tests.
function(kavri_install target)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${KAVRI_INSTALL_LIBDIR}")
    else()
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
    install(TARGETS ${target}
        RUNTIME DESTINATION ${KAVRI_INSTALL_BINDIR}
        LIBRARY DESTINATION ${KAVRI_INSTALL_LIBDIR})
endfunction()

# ggml is the one library outside Debian the installed targets need, so it is copied from its
# prefix: libggml and libggml-base into lib/ with the links the loader and the linker look
# for, and the CPU backends, which the plug-in loads at run time, into common/lib. None of
# them carries a RUNPATH: libggml-base is found through the library that links it beside
# libggml (all of ours link both), and is loaded before any backend that needs it; OpenMP
# comes from the system.
function(kavri_install_ggml)
    install(CODE "file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KAVRI_INSTALL_LIBDIR}\"
        TYPE SHARED_LIBRARY FOLLOW_SYMLINK_CHAIN
        FILES \"$<TARGET_FILE:ggml::ggml>\" \"$<TARGET_FILE:ggml::ggml-base>\")")
    install(DIRECTORY ${KAVRI_GGML_BACKEND_DIR}/ DESTINATION ${KAVRI_INSTALL_BACKENDDIR}
        FILES_MATCHING PATTERN "libggml-cpu-*.so")
endfunction()

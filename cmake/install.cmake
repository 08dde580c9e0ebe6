# What `cmake --install` puts in the prefix: the host header, the library
# (a versioned shared object on Linux; the DLL and its import library on
# Windows), a CMake package (find_package(unpack7z) gives unpack7z::unpack7z)
# and a pkg-config file. scripts/package.sh builds the Windows zip from it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(UNPACK7Z_VERSION 1.0.0)
set(UNPACK7Z_SOVERSION 1)

if(NOT WIN32)
  # libunpack7z.so -> libunpack7z.so.1 (the SONAME) -> libunpack7z.so.1.0.0
  set_target_properties(unpack7z PROPERTIES VERSION ${UNPACK7Z_VERSION}
                        SOVERSION ${UNPACK7Z_SOVERSION})
endif()
target_include_directories(unpack7z INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  # --kill-at strips the @4 from the import library's symbols as well as
  # from the exports, and a host compiled against unpack7z.h refers to
  # _InitExtraction@4: rewrite the import library with dlltool -k, whose
  # symbols keep the decoration and import the undecorated names.
  find_program(UNPACK7Z_DLLTOOL NAMES ${UNPACK7Z_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  add_custom_command(TARGET unpack7z POST_BUILD
    COMMAND ${UNPACK7Z_DLLTOOL} -k -d ${CMAKE_BINARY_DIR}/unpack7z.def
            -D $<TARGET_FILE_NAME:unpack7z> -l $<TARGET_LINKER_FILE:unpack7z>
    VERBATIM)
endif()

set(UNPACK7Z_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/unpack7z)
install(TARGETS unpack7z EXPORT unpack7zTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/unpack7z.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT unpack7zTargets NAMESPACE unpack7z:: DESTINATION ${UNPACK7Z_CMAKE_DIR})

configure_package_config_file(cmake/unpack7zConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/unpack7zConfig.cmake INSTALL_DESTINATION ${UNPACK7Z_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/unpack7zConfigVersion.cmake
  VERSION ${UNPACK7Z_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/unpack7zConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/unpack7zConfigVersion.cmake
        DESTINATION ${UNPACK7Z_CMAKE_DIR})

configure_file(cmake/unpack7z.pc.in ${CMAKE_CURRENT_BINARY_DIR}/unpack7z.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/unpack7z.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A consumer project built against the installed package, with CMake and
# with pkg-config, extracts an archive (native Linux builds; sanitizer
# builds would need their runtime in the consumer).
if(UNPACK7Z_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT UNPACK7Z_SANITIZE
   AND NOT UNPACK7Z_TSAN)
  add_test(NAME install.consumer
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/check_install.sh
                   ${CMAKE_BINARY_DIR} ${UNPACK7Z_FIXTURES_DIR} ${CMAKE_BINARY_DIR}/install-test)
  set_tests_properties(install.consumer PROPERTIES FIXTURES_REQUIRED unpack7z_archives
                       TIMEOUT 300)
endif()

# The unpack7z command and the setup stub that its --make-setup embeds by
# default, side by side, when they were built.
install(TARGETS unpack7z_cli setup_stub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)

# Every dependency comes from a Debian package: natively from the -dev packages
# (scripts/deps.sh), for Windows from Debian's source packages cross-built by
# scripts/windows-deps.sh into MOVRA_WINDEPS_PREFIX.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(WIN32)
  if(NOT MOVRA_WINDEPS_PREFIX)
    message(FATAL_ERROR "MOVRA_WINDEPS_PREFIX is not set: run scripts/windows-deps.sh and pass its prefix")
  endif()
  list(PREPEND CMAKE_PREFIX_PATH ${MOVRA_WINDEPS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} "${MOVRA_WINDEPS_PREFIX}/lib/pkgconfig:${MOVRA_WINDEPS_PREFIX}/lib64/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

  # Header-only libraries come through a folder that holds only links to them: adding all of
  # /usr/include would put glibc's headers in front of mingw's.
  set(header_links ${CMAKE_BINARY_DIR}/header-links)
  file(MAKE_DIRECTORY ${header_links})
  file(CREATE_LINK /usr/include/boost ${header_links}/boost SYMBOLIC)
  file(CREATE_LINK /usr/include/nlohmann ${header_links}/nlohmann SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${header_links})
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${header_links})

  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR ${MOVRA_WINDEPS_PREFIX})
  find_package(OpenSSL 3 REQUIRED)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
  find_package(fmt 9 CONFIG REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
  # Static nghttp2: its headers need NGHTTP2_STATICLIB where they are included.
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  set_property(TARGET PkgConfig::NGHTTP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

  # Every executable carries its C and C++ runtimes, so it needs only system DLLs.
  add_link_options(-static)

  if(MOVRA_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(Boost 1.81 CONFIG REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(fmt 9 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  if(MOVRA_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

# Asio and Boost.URL are compiled once each, in movra_asio and movra_url; everything that
# includes them links those libraries.
add_library(movra_asio STATIC ${PROJECT_SOURCE_DIR}/src/boostimpl/asio_impl.cpp)
# Each thread keeps up to 16 freed coroutine frames and handler blocks of each kind for reuse
# (Asio's default is 2): a query's frames then seldom reach malloc.
target_compile_definitions(movra_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(movra_asio PUBLIC Boost::headers Threads::Threads)
if(WIN32)
  # System error texts in UTF-8 rather than the ANSI code page: they reach log lines and JSON.
  target_compile_definitions(movra_asio PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
    BOOST_SYSTEM_USE_UTF8)
  target_link_libraries(movra_asio PUBLIC ws2_32 mswsock)
endif()

# Asio's TLS layer, compiled once, for the code that speaks TLS through asio::ssl.
add_library(movra_asio_ssl STATIC ${PROJECT_SOURCE_DIR}/src/boostimpl/asio_ssl_impl.cpp)
target_link_libraries(movra_asio_ssl PUBLIC movra_asio OpenSSL::SSL)

add_library(movra_url STATIC ${PROJECT_SOURCE_DIR}/src/boostimpl/url_impl.cpp)
target_compile_definitions(movra_url PUBLIC BOOST_URL_NO_LIB)
target_link_libraries(movra_url PUBLIC Boost::headers)

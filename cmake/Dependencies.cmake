# Every dependency comes from a distribution package; scripts/deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt 9 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(MOVRA_TESTS)
  find_package(GTest REQUIRED)
endif()

# Asio is compiled once, in movra_asio; everything that includes it links that library.
add_library(movra_asio STATIC ${PROJECT_SOURCE_DIR}/src/asio/asio_impl.cpp)
target_compile_definitions(movra_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(movra_asio PUBLIC Boost::headers Threads::Threads)

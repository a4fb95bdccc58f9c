# Every dependency comes from Debian's packages. The Windows cross build (mingw-w64) uses the
# header-only libraries from the same packages and builds GoogleTest from its Debian sources.
find_package(Threads REQUIRED)
if(WIN32)
  # The program is one file that needs no DLL beyond Windows' own: zlib goes in whole.
  find_library(MOSKELA_ZLIB_ESTATICA NAMES libz.a REQUIRED)
  find_path(MOSKELA_ZLIB_CABECERAS zlib.h REQUIRED)
  add_library(ZLIB::ZLIB STATIC IMPORTED)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${MOSKELA_ZLIB_ESTATICA}
    INTERFACE_INCLUDE_DIRECTORIES ${MOSKELA_ZLIB_CABECERAS})
else()
  find_package(ZLIB REQUIRED)
endif()

add_library(dep_boost INTERFACE)
target_include_directories(dep_boost SYSTEM INTERFACE /usr/include)
# Asio and Beast are compiled once, in comun/asio.cpp and web/beast.cpp. Each thread keeps up
# to 8 freed coroutine frames and handlers of each kind for reuse instead of Asio's 2: a request
# goes through more nested coroutines than that (2–3 % less CPU per small answer).
target_compile_definitions(dep_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_ALLOW_DEPRECATED_HEADERS BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)

add_library(dep_fmt INTERFACE)
add_library(dep_json INTERFACE)
if(WIN32)
  target_compile_definitions(dep_fmt INTERFACE FMT_HEADER_ONLY)
  target_compile_definitions(dep_boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(dep_boost INTERFACE ws2_32 mswsock bcrypt)
  # Boost's headers live beside Linux-only ones in /usr/include; only the Boost folder is shared.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/incluye_boost)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/incluye_boost/boost)
    file(CREATE_LINK /usr/include/boost ${CMAKE_BINARY_DIR}/incluye_boost/boost SYMBOLIC)
    file(CREATE_LINK /usr/include/tl ${CMAKE_BINARY_DIR}/incluye_boost/tl SYMBOLIC)
    file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/incluye_boost/nlohmann SYMBOLIC)
    file(CREATE_LINK /usr/include/fmt ${CMAKE_BINARY_DIR}/incluye_boost/fmt SYMBOLIC)
  endif()
  set_target_properties(dep_boost PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "")
  target_include_directories(dep_boost SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/incluye_boost)
  target_link_libraries(dep_fmt INTERFACE dep_boost)
  target_link_libraries(dep_json INTERFACE dep_boost)
  add_link_options(-static)
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  target_link_libraries(dep_fmt INTERFACE fmt::fmt)
  target_link_libraries(dep_json INTERFACE nlohmann_json::nlohmann_json)
endif()
target_link_libraries(dep_boost INTERFACE Threads::Threads)

# OpenSSL and libcurl: Debian's on Linux; for Windows, static builds of Debian's sources made by
# scripts/dependencias_windows.sh, whose prefix MOSKELA_DEPENDENCIAS_WINDOWS names.
if(WIN32)
  set(MOSKELA_DEPENDENCIAS_WINDOWS "" CACHE PATH "prefijo con OpenSSL y libcurl para Windows (scripts/dependencias_windows.sh)")
  set(d ${MOSKELA_DEPENDENCIAS_WINDOWS})
  if(NOT EXISTS "${d}/.completo")
    message(FATAL_ERROR "Faltan OpenSSL y libcurl para Windows: bash scripts/windows.sh los compila (MOSKELA_DEPENDENCIAS_WINDOWS=${d})")
  endif()
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${d}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${d}/include INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
  add_library(OpenSSL::SSL STATIC IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${d}/lib/libssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${d}/include INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${d}/lib/libcurl.a
    INTERFACE_INCLUDE_DIRECTORIES ${d}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;advapi32")
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
endif()

if(NOT MOSKELA_PRUEBAS)
  # Nothing of the tests.
elseif(WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

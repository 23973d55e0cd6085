#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows executable from Debian's source
# packages, because Debian ships no mingw-w64 builds of them: OpenSSL, nghttp2, libcurl
# (OpenSSL + HTTP/2 only), libidn2, RE2 and {fmt}, all static, with the mingw-w64 compilers of
# the posix thread model (the win32 model's g++ 12 has no std::thread or std::mutex).
#
# Usage: scripts/windows-deps.sh
#   Prints the install prefix (include/, lib/, lib/pkgconfig/, lib/cmake/) as the last line of
#   stdout; everything else goes to stderr or to log files. Built once per cache key (this
#   script's text, the toolchain file, the compiler versions); later runs with the same key only
#   print the prefix. Typical use:
#     prefix=$(scripts/windows-deps.sh | tail -1)
#     cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake -DMOVRA_WINDEPS_PREFIX="$prefix" ...
#   The .pc files are written for this static-only prefix: plain `pkg-config --cflags --libs`
#   gives the complete static link line, system libraries and *_STATICLIB defines included.
# Environment:
#   MOVRA_WINDEPS_CACHE  cache root (default: ${XDG_CACHE_HOME:-$HOME/.cache}/movradns/windeps)
#   MOVRA_WINDEPS_JOBS   parallel jobs (default: nproc)
set -Eeuo pipefail

# Debian bookworm source versions. Each must download whole (.dsc, orig and debian tarballs):
# some versions listed in the security pocket have no files behind them.
OPENSSL_VERSION=3.0.20-1~deb12u2
NGHTTP2_VERSION=1.52.0-1+deb12u3
CURL_VERSION=7.88.1-10+deb12u15
LIBIDN2_VERSION=2.3.3-1
RE2_VERSION=20220601+dfsg-1
FMT_VERSION=9.1.0+ds1-2

TRIPLE=x86_64-w64-mingw32
CC_WIN=$TRIPLE-gcc-posix
CXX_WIN=$TRIPLE-g++-posix

# OpenSSL: no tests or loadable modules (the legacy provider is built in). The folders it
# compiles in (openssl.cnf, engines, modules) must be ones only administrators can write to
# on Windows, not paths derived from this machine's cache folder.
OPENSSL_OPTS=(no-shared no-module no-tests)
OPENSSL_WINDIR=C:/Windows/System32/OpenSSL
# nghttp2 1.52 calls an undefined helper when both clock_gettime (winpthreads) and
# GetTickCount64 exist; declaring the former absent makes it use GetTickCount64.
NGHTTP2_OPTS=(-DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DHAVE_CLOCK_GETTIME=0)
# libcurl: TLS through OpenSSL, HTTP/2 through nghttp2, nothing else; no bundled CA paths
# (the caller picks the Windows store or a bundle) and no openssl.cnf loading.
CURL_OPTS=(-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON)
# libidn2 with its bundled libunistring subset; no iconv exists for mingw-w64 here.
LIBIDN2_OPTS=(--disable-shared --enable-static --disable-nls --disable-doc --disable-gtk-doc
  --disable-valgrind-tests --without-libiconv-prefix --without-libunistring-prefix)
RE2_OPTS=(-DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF)
FMT_OPTS=(-DBUILD_SHARED_LIBS=OFF -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON)
C_FLAGS="-O2"

# Build tools; python3-six and unicode-data regenerate RE2's Unicode tables, which Debian's
# source package leaves out.
TOOLS=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev dpkg-dev cmake ninja-build make perl pkg-config xz-utils python3
  python3-six unicode-data)

# stdout carries only the prefix: fd 3 keeps it and fd 4 the terminal's stderr (build steps
# send their own output to log files); everything else goes to stderr.
exec 3>&1 4>&2 1>&2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$repo/cmake/toolchains/mingw-w64.cmake
jobs=${MOVRA_WINDEPS_JOBS:-$(nproc)}
root=${MOVRA_WINDEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/movradns/windeps}

say() { echo "windows-deps: $*" >&4; }

current_log=""
on_error() {
  local rc=$?
  trap - ERR
  say "failed (exit $rc) at line ${BASH_LINENO[0]}: $BASH_COMMAND"
  if [[ -n $current_log && -f $current_log ]]; then
    say "last lines of $current_log:"
    tail -n 40 "$current_log" >&4
  fi
  exit "$rc"
}
trap on_error ERR

install_tools() {
  local missing=() p status
  # One dpkg-query for all: it keeps the warm path fast.
  declare -A installed=()
  while read -r p status; do
    [[ $status == "install ok installed" ]] && installed[$p]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${TOOLS[@]}" 2>/dev/null || true)
  for p in "${TOOLS[@]}"; do
    [[ -n ${installed[$p]:-} ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  say "installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The key covers this script's text (versions, options and steps alike), the toolchain file
# and the versions of the tools whose output ends up in the libraries.
cache_key() {
  {
    cat "${BASH_SOURCE[0]}" "$toolchain"
    dpkg-query -W -f='${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
      binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake unicode-data
  } | sha256sum | cut -c1-16
}

# --- Debian sources through a private APT configuration -----------------------------------

# deb-src entries for the main component of this release's own pockets, on the mirrors the
# system's APT uses (one-line .list and deb822 .sources files alike).
write_source_list() {
  local codename f
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      if [[ -f $f ]]; then cat "$f"; fi
    done |
      awk -v cn="$codename" '
        { sub(/#.*/, "") }
        $1 == "deb" {
          i = 2; opts = ""
          if ($2 ~ /^\[/) {
            while (i <= NF) { opts = opts (opts == "" ? "" : " ") $i; if ($i ~ /\]$/) break; i++ }
            i++
          }
          uri = $i; suite = $(i + 1)
          if (suite !~ "^" cn "(-updates|-security|/updates)?$") next
          for (j = i + 2; j <= NF; j++) if ($j == "main") print "deb-src " (opts == "" ? "" : opts " ") uri " " suite " main"
        }'
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk -v cn="$codename" '
        function flush(   n, u, s, i, j, us, ss, opt) {
          if (types ~ /(^| )deb( |$)/ && enabled != "no" && comps ~ /(^| )main( |$)/) {
            opt = (signed ~ /^\//) ? "[signed-by=" signed "] " : ""
            n = split(uris, us, " "); split(suites, ss, " ")
            for (i = 1; i <= n; i++) for (j in ss)
              if (ss[j] ~ "^" cn "(-updates|-security)?$") print "deb-src " opt us[i] " " ss[j] " main"
          }
          types = uris = suites = comps = signed = enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { next }
        {
          key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
          if (key == "types") types = val; else if (key == "uris") uris = val
          else if (key == "suites") suites = val; else if (key == "components") comps = val
          else if (key == "signed-by") signed = val; else if (key == "enabled") enabled = tolower(val)
        }
        END { flush() }' "$f"
    done
  } | sort -u
}

apt_private() { # apt_private apt-get|apt-cache ARGS...
  local tool=$1
  shift
  local opts=(-o "Dir::Etc::SourceList=$root/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$root/apt/lists" -o "Dir::Cache=$root/apt/cache" -o Dir::Cache::pkgcache=
    -o Dir::Cache::srcpkgcache=)
  # As root, APT's _apt sandbox user cannot enter a home-directory cache; downloads are
  # checked against the signed index either way.
  [[ $(id -u) -ne 0 ]] || opts+=(-o APT::Sandbox::User=root)
  "$tool" "${opts[@]}" "$@"
}

dsc_name() { echo "${1}_${2#*:}.dsc"; }

# Downloads the source packages whose .dsc is not in $root/sources yet. A download lands in a
# temporary folder first, so an interrupted one leaves nothing behind.
fetch_sources() {
  local want=() pkg ver
  while read -r pkg ver; do
    [[ -f $root/sources/$(dsc_name "$pkg" "$ver") ]] || want+=("$pkg=$ver")
  done <<EOF
openssl $OPENSSL_VERSION
nghttp2 $NGHTTP2_VERSION
curl $CURL_VERSION
libidn2 $LIBIDN2_VERSION
re2 $RE2_VERSION
fmtlib $FMT_VERSION
EOF
  [[ ${#want[@]} -eq 0 ]] && return 0
  mkdir -p "$root/apt/lists/partial" "$root/apt/cache/archives/partial" "$root/sources"
  write_source_list >"$root/apt/sources.list"
  cat "$root/apt/sources.list"
  [[ -s $root/apt/sources.list ]] || { echo "no Debian deb entries found in /etc/apt" >&2; false; }
  apt_private apt-get update
  local tmp
  rm -rf "$root"/sources/.download.*
  tmp=$(mktemp -d "$root/sources/.download.XXXXXX")
  for pkg in "${want[@]}"; do
    if ! (cd "$tmp" && apt_private apt-get source --download-only "$pkg"); then
      echo "cannot download $pkg; versions the mirror lists:" >&2
      apt_private apt-cache showsrc "${pkg%%=*}" 2>/dev/null | grep '^Version:' >&2 || true
      false
    fi
  done
  mv -f "$tmp"/* "$root/sources/"
  rmdir "$tmp"
}

# Unpacks a source package (with the Debian patch series applied, as apt-get source does).
unpack() { # unpack PKG VERSION DIR
  dpkg-source -x "$root/sources/$(dsc_name "$1" "$2")" "$3"
}

# --- builds ------------------------------------------------------------------------------

cmake_build() { # cmake_build SRC_DIR BUILD_DIR OPTIONS...
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMOVRA_WINDEPS_PREFIX="$prefix" \
    -DCMAKE_AR="$(command -v "$TRIPLE-ar")" -DCMAKE_RANLIB="$(command -v "$TRIPLE-ranlib")" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$C_FLAGS -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="$C_FLAGS -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

build_openssl() {
  unpack openssl "$OPENSSL_VERSION" "$work/openssl"
  # Configure puts the cross prefix in front of CC, so "gcc-posix" names the posix compiler.
  env -C "$work/openssl" CC=gcc-posix CXX=g++-posix CFLAGS="$C_FLAGS" \
    ./Configure mingw64 --cross-compile-prefix="$TRIPLE-" --prefix="$prefix" --libdir=lib \
    "${OPENSSL_OPTS[@]}"
  grep -E '^(CROSS_COMPILE|CC|CFLAGS|AR|RANLIB|RC)=' "$work/openssl/Makefile"
  # Configure would take "C:/..." for a path relative to the prefix, so the Windows folders
  # are set on make's command line instead.
  local dirs=(OPENSSLDIR="$OPENSSL_WINDIR" ENGINESDIR="$OPENSSL_WINDIR/engines-3"
    MODULESDIR="$OPENSSL_WINDIR/ossl-modules")
  # Libraries, headers and .pc files only: install_sw would also build the openssl program,
  # which 3.0 cannot leave out (it has no no-apps).
  make -C "$work/openssl" -j "$jobs" "${dirs[@]}" build_libs
  make -C "$work/openssl" "${dirs[@]}" install_dev
}

build_nghttp2() {
  unpack nghttp2 "$NGHTTP2_VERSION" "$work/nghttp2"
  cmake_build "$work/nghttp2" "$work/nghttp2-build" "${NGHTTP2_OPTS[@]}"
}

build_curl() {
  unpack curl "$CURL_VERSION" "$work/curl"
  # 7.88 connects a socket a second time when the sockopt callback reports it connected, which
  # Windows refuses (curl issue 10626); the DNS-over-HTTPS client hands curl connected sockets.
  # The upstream fix (curl 8.0.0):
  patch -d "$work/curl" -p1 <<'PATCH'
--- a/lib/cf-socket.c
+++ b/lib/cf-socket.c
@@ -1084,6 +1084,11 @@ static CURLcode cf_tcp_connect(struct Curl_cfilter *cf,
     if(result)
       goto out;
 
+    if(cf->connected) {
+      *done = TRUE;
+      return CURLE_OK;
+    }
+
     /* Connect TCP socket */
     rc = do_connect(cf, data, cf->conn->bits.tcp_fastopen);
     if(-1 == rc) {
PATCH
  # nghttp2.h marks its functions dllimport unless NGHTTP2_STATICLIB is defined. curl's sources
  # define WIN32_LEAN_AND_MEAN and NOGDI before any Windows header; giving them to the configure
  # checks too makes the checks see the same headers, and parse them faster.
  cmake_build "$work/curl" "$work/curl-build" "${CURL_OPTS[@]}" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -DWIN32_LEAN_AND_MEAN -DNOGDI" \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a"
}

build_libidn2() {
  local src=$work/libidn2
  unpack libidn2 "$LIBIDN2_VERSION" "$src"
  env -C "$src" ./configure --host="$TRIPLE" --build="$("$src/build-aux/config.guess")" \
    --prefix="$prefix" --libdir="$prefix/lib" "${LIBIDN2_OPTS[@]}" \
    CC="$CC_WIN" AR="$TRIPLE-ar" RANLIB="$TRIPLE-ranlib" CFLAGS="$C_FLAGS"
  # Only the library: the idn2 program, examples, tests and translations are skipped.
  make -C "$src/gl" -j "$jobs"
  make -C "$src/unistring" -j "$jobs"
  make -C "$src/lib" -j "$jobs"
  make -C "$src/lib" install
  make -C "$src" install-pkgconfigDATA
}

build_re2() {
  local src=$work/re2
  unpack re2 "$RE2_VERSION" "$src"
  # Debian's source drops the generated tables; regenerate them as its build does, from the
  # unicode-data package (Debian's python3, which has six).
  perl "$src/re2/make_perl_groups.pl" >"$src/re2/perl_groups.cc"
  env -C "$src/re2" /usr/bin/python3 make_unicode_casefold.py >"$src/re2/unicode_casefold.cc"
  env -C "$src/re2" /usr/bin/python3 make_unicode_groups.py >"$src/re2/unicode_groups.cc"
  cmake_build "$src" "$work/re2-build" "${RE2_OPTS[@]}"
}

build_fmt() {
  unpack fmtlib "$FMT_VERSION" "$work/fmt"
  cmake_build "$work/fmt" "$work/fmt-build" "${FMT_OPTS[@]}"
}

# Rewrites the pkg-config files for a static-only prefix: private requirements and libraries
# become public, so a plain query yields the whole static link line (CMake's
# pkg_check_modules(IMPORTED_TARGET) only reads that).
finish_pkgconfig() {
  local pc=$prefix/lib/pkgconfig
  # CMake's libcurl.pc lists absolute library paths and lacks CURL_STATICLIB; write it anew.
  local generated version protocols features syslibs
  generated=$(<"$pc/libcurl.pc")
  version=$(sed -n 's/^Version: *//p' <<<"$generated")
  protocols=$(sed -n 's/^supported_protocols="\(.*\)"$/\1/p' <<<"$generated")
  features=$(sed -n 's/^supported_features="\(.*\)"$/\1/p' <<<"$generated")
  # The Windows libraries libcurl links with, as its CMake export lists them
  # ("$<LINK_ONLY:ws2_32>" and so on; OpenSSL and nghttp2 come through Requires).
  syslibs=$(grep -oE 'LINK_ONLY:[A-Za-z0-9_]+>' "$prefix/lib/cmake/CURL/CURLTargets.cmake" |
    sed -E 's/LINK_ONLY:(.*)>/-l\1/' | awk '!seen[$0]++' | tr '\n' ' ')
  cat >"$pc/libcurl.pc" <<EOF
prefix=$prefix
exec_prefix=\${prefix}
libdir=\${prefix}/lib
includedir=\${prefix}/include
supported_protocols="$protocols"
supported_features="$features"

Name: libcurl
URL: https://curl.se/
Description: Library to transfer files with ftp, http, etc. (static, OpenSSL, nghttp2)
Version: $version
Requires: libssl libcrypto libnghttp2
Libs: -L\${libdir} -lcurl ${syslibs% }
Cflags: -I\${includedir} -DCURL_STATICLIB
EOF
  cat >"$pc/re2.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${RE2_VERSION%%+*}
Libs: -L\${libdir} -lre2
Cflags: -I\${includedir}
EOF
  sed -i 's/^Cflags: .*/& -DNGHTTP2_STATICLIB/' "$pc/libnghttp2.pc"
  local f
  for f in "$pc"/*.pc; do
    awk '
      /^Requires\.private:/ { sub(/^Requires\.private:[ \t]*/, ""); req = req " " $0; next }
      /^Libs\.private:/ { sub(/^Libs\.private:[ \t]*/, ""); libs = libs " " $0; next }
      { lines[++n] = $0 }
      END {
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Requires:/) { line = line req; req = "" }
          if (line ~ /^Libs:/) line = line libs
          print line
        }
        if (req != "") print "Requires:" req
      }' "$f" >"$f.new"
    mv "$f.new" "$f"
  done
}

# Links a small program through the .pc files, so a prefix is never marked complete unless
# it really links statically.
link_check() {
  local t=$work/link-check
  mkdir -p "$t"
  cat >"$t/check.cpp" <<'EOF'
#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <re2/re2.h>
int main() {
  char *out = nullptr;
  idn2_lookup_u8(reinterpret_cast<const uint8_t *>("a.example"), reinterpret_cast<uint8_t **>(&out), 0);
  idn2_free(out);
  return (curl_version_info(CURLVERSION_NOW) && nghttp2_version(0) && EVP_sha256() &&
          RE2::FullMatch("a", "a") && !fmt::format("{}", 1).empty()) ? 0 : 1;
}
EOF
  local flags
  flags=$(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --cflags --libs libcurl libidn2 re2 fmt)
  echo "link flags: $flags"
  # shellcheck disable=SC2086  # the flags are meant to split into words
  "$CXX_WIN" -std=c++2b -static -o "$t/check.exe" "$t/check.cpp" $flags
}

# --- main --------------------------------------------------------------------------------

if [[ $# -gt 0 ]]; then
  echo "usage: scripts/windows-deps.sh   (prints the prefix of the cross-built libraries)" >&2
  exit 2
fi

run() { # run STEP...: runs the steps in order, each with its output in its own log
  local step t0
  for step in "$@"; do
    current_log=$logs/${step#build_}.log
    t0=$SECONDS
    "$step" >"$current_log" 2>&1
    say "$(printf '%-16s %4d s' "${step#build_}" $((SECONDS - t0)))"
  done
  current_log=""
}

# Waits for background chains; a failed one has already shown its log. All are waited for,
# so nothing is left running in the folders the next attempt removes.
await() {
  local pid failed=0
  for pid in "$@"; do
    wait "$pid" || failed=1
  done
  if ((failed)); then
    say "stopped: a build failed (logs: $logs)"
    exit 1
  fi
}

install_tools
key=$(cache_key)
prefix=$root/$key
stamp=$prefix/.windeps-complete
if [[ -f $stamp ]]; then
  echo "$prefix" >&3
  exit 0
fi

mkdir -p "$root"
# One build at a time; a second caller of the same key waits and then finds the stamp.
exec 9>"$root/.lock"
flock 9
if [[ ! -f $stamp ]]; then
  start=$SECONDS
  work=$root/$key.work
  logs=$root/$key.logs
  # Whatever an earlier failed or interrupted run left is not trusted; no other build runs
  # while the lock is held, so every work folder is such a leftover.
  rm -rf "$prefix" "$logs" "$root"/*.work
  for old in "$root"/????????????????; do
    [[ -f $old/.windeps-complete ]] || rm -rf "$old" "$old.logs"
  done
  mkdir -p "$prefix" "$work" "$logs"
  # A failed or interrupted build leaves no prefix behind (its logs and work folder stay).
  trap '[[ -f $stamp ]] || rm -rf "$prefix"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # Only the prefix's own .pc files are seen, never the build machine's.
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
  unset PKG_CONFIG_SYSROOT_DIR

  say "building into $prefix (logs: $logs)"
  run fetch_sources
  # Much of the time goes to serial configure checks (each that includes windows.h costs about
  # a second), so the serial parts run beside the parallel compiles: first OpenSSL's compile
  # beside nghttp2, then curl's long configure (it needs both) beside the small libraries.
  run build_openssl &
  openssl_pid=$!
  run build_nghttp2 &
  nghttp2_pid=$!
  await "$openssl_pid" "$nghttp2_pid"
  run build_curl &
  curl_pid=$!
  run build_libidn2 build_re2 build_fmt &
  others_pid=$!
  await "$curl_pid" "$others_pid"
  run finish_pkgconfig link_check

  # Programs, scripts, manuals and libtool archives are of no use to the cross build.
  rm -rf "${prefix:?}/bin" "${prefix:?}/share"
  rm -f "$prefix"/lib/*.la
  rm -rf "$work"
  {
    echo "# complete; built $(date -u +%Y-%m-%dT%H:%M:%SZ) in $((SECONDS - start)) s"
    declare -p OPENSSL_VERSION NGHTTP2_VERSION CURL_VERSION LIBIDN2_VERSION RE2_VERSION FMT_VERSION
  } >"$stamp.tmp"
  mv "$stamp.tmp" "$stamp"
  say "done in $((SECONDS - start)) s"
fi
echo "$prefix" >&3

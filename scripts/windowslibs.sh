# The recipe of the libraries linked into the Windows programs: each is
# built once from Debian's own source package, for one architecture, into
# $work/NAME-ARCH, with MinGW-w64 and for static linking; later runs reuse
# it. Sourced by scripts/windows (which sets repo, work and jobs); the
# Windows zips carry this file as the recipe of the libraries they contain.
#
#   SDL2 2.26.5      kravik.exe (audio, and video because SDL2 needs it)
#   libpng 1.6.39    kravik-render.exe's pictures (zlib: Debian's
#                    libz-mingw-w64-dev)
#   x264 0.164.3095  kravik-render.exe --video (libx264 and libx264rgb)
#   FFmpeg 5.1.9     kravik-render.exe --video: libavcodec, libavformat,
#                    libavutil and libswscale, with only the encoders (libx264,
#                    libx264rgb, aac, flac), muxers (mp4, matroska) and
#                    protocols (file, pipe) the renderer uses
#
# The versions are the build machine's (Debian 12): the same releases as
# the native build links, so the outputs match.

sdlversion=2.26.5
pngversion=1.6.39
x264version=0.164.3095
ffmpegversion=5.1.9

# The source of a Debian source package ($1, version $2), unpacked in
# $work/$1-source; prints its folder. A private sources list turns the
# system's binary entries into source entries, so the system's apt
# configuration stays untouched.
debiansource() {
    local package=$1 version=$2
    local dir="$work/$package-source"
    local tree
    tree=$(ls -d "$dir"/*-"$version"*/ 2>/dev/null | head -n 1 || true)
    if [ -z "$tree" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/parts" "$dir/lists/partial"
        local sources=/etc/apt/sources.list.d/debian.sources
        if [ -f "$sources" ]; then
            sed 's/^Types: deb$/Types: deb-src/' "$sources" >"$dir/parts/src.sources"
        else
            sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$dir/parts/src.list"
        fi
        local options=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/parts"
                       -o Dir::State::Lists="$dir/lists")
        apt-get "${options[@]}" update >&2
        # The newest version first; should its files be missing from the
        # archive (a security update whose source is not mirrored), the
        # others that the lists hold.
        local versions v
        versions=$(apt-cache "${options[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -rV)
        for v in "" $versions; do
            (cd "$dir" && apt-get "${options[@]}" source "$package${v:+=$v}" >&2) && break
        done
        rm -rf "$dir/lists"
        tree=$(ls -d "$dir"/*-"$version"*/ | head -n 1)
    fi
    echo "${tree%/}"
}

# A static SDL2 for one architecture, installed into $work/sdl2-ARCH. Only
# what the player uses: audio, and video because SDL2 does not link without.
buildsdl() {
    local arch=$1 prefix="$work/sdl2-$1"
    [ -f "$prefix/lib/libSDL2.a" ] && return 0
    local source
    source=$(debiansource libsdl2 "$sdlversion")
    echo "== SDL2 $sdlversion for $arch" >&2
    rm -rf "$work/sdl-build-$arch" "$prefix"
    cmake -S "$source" -B "$work/sdl-build-$arch" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF \
        -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF \
        -DSDL_POWER=OFF -DSDL_SENSOR=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF \
        -DSDL_FILESYSTEM=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF >/dev/null
    cmake --build "$work/sdl-build-$arch" -j"$jobs" >/dev/null
    cmake --install "$work/sdl-build-$arch" >/dev/null
    rm -rf "$work/sdl-build-$arch"
}

# Runs a build step with its output in the log $1 (the compilers' warnings
# about the libraries' own code are theirs); on failure shows its end.
logged() {
    local log=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "failed: $* (the whole output: $log)" >&2
        return 1
    fi
}

# zlib's static library for one architecture, from Debian's package.
zlibarchive() { echo "/usr/$1-w64-mingw32/lib/libz.a"; }

# A static libpng for one architecture, for kravik-render.exe's pictures,
# installed into $work/png-ARCH. The same release as the build machine's,
# with the same zlib release, so the PNG files are the same bytes.
buildpng() {
    local arch=$1 prefix="$work/png-$1"
    [ -f "$prefix/lib/libpng16.a" ] && return 0
    local source
    source=$(debiansource libpng1.6 "$pngversion")
    echo "== libpng $pngversion for $arch" >&2
    rm -rf "$work/png-build-$arch" "$prefix"
    cmake -S "$source" -B "$work/png-build-$arch" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DZLIB_LIBRARY="$(zlibarchive "$arch")" -DZLIB_INCLUDE_DIR="/usr/$arch-w64-mingw32/include" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF >/dev/null
    cmake --build "$work/png-build-$arch" -j"$jobs" >/dev/null
    cmake --install "$work/png-build-$arch" >/dev/null
    rm -rf "$work/png-build-$arch"
}

# A static x264 for one architecture, installed into $work/x264-ARCH: the
# library alone (no command-line encoder, no input readers), 8 bits per
# sample in every chroma format (libx264rgb codes 4:4:4), with its
# assembly (nasm).
buildx264() {
    local arch=$1 prefix="$work/x264-$1"
    [ -f "$prefix/lib/libx264.a" ] && return 0
    local source
    source=$(debiansource x264 "$x264version")
    echo "== x264 $x264version for $arch" >&2
    local build="$work/x264-build-$arch" log="$work/x264-$arch.log"
    rm -rf "$build" "$prefix" "$log"
    mkdir -p "$build"
    (cd "$build" &&
        logged "$log" "$source/configure" --prefix="$prefix" --host="$arch-w64-mingw32" \
            --cross-prefix="$arch-w64-mingw32-" \
            --enable-static --disable-cli --bit-depth=8 --chroma-format=all \
            --disable-opencl --disable-avs --disable-swscale --disable-lavf --disable-ffms \
            --disable-gpac --disable-lsmash &&
        logged "$log" make -j"$jobs" && logged "$log" make install-lib-static)
    rm -rf "$build"
}

# FFmpeg's libraries for one architecture, static, installed into
# $work/ffmpeg-ARCH: everything disabled but what kravik-render --video
# uses. Licensed as a whole under the GPL (it links x264).
buildffmpeg() {
    local arch=$1 prefix="$work/ffmpeg-$1"
    [ -f "$prefix/lib/libavformat.a" ] && return 0
    buildx264 "$arch"
    local source
    source=$(debiansource ffmpeg "$ffmpegversion")
    echo "== FFmpeg $ffmpegversion for $arch" >&2
    local build="$work/ffmpeg-build-$arch" log="$work/ffmpeg-$arch.log"
    rm -rf "$build" "$prefix" "$log"
    mkdir -p "$build"
    local cpu=x86_64
    [ "$arch" = i686 ] && cpu=x86_32
    (cd "$build" &&
        logged "$log" env PKG_CONFIG_LIBDIR="$work/x264-$arch/lib/pkgconfig" "$source/configure" --prefix="$prefix" \
            --enable-cross-compile --target-os=mingw32 --arch="$cpu" --cross-prefix="$arch-w64-mingw32-" \
            --pkg-config=pkg-config --pkg-config-flags=--static \
            --enable-static --disable-shared --enable-gpl --disable-debug \
            --disable-autodetect --disable-everything --disable-programs --disable-doc \
            --disable-network --disable-avdevice --disable-avfilter --disable-postproc --disable-swresample \
            --enable-avcodec --enable-avformat --enable-avutil --enable-swscale \
            --enable-libx264 --enable-encoder=libx264,libx264rgb,aac,flac \
            --enable-muxer=mp4,matroska --enable-protocol=file,pipe &&
        logged "$log" make -j"$jobs" && logged "$log" make install)
    rm -rf "$build"
}

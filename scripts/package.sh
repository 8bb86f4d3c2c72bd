#!/usr/bin/env bash
# Makes the release packages in build/packages/:
#   - the Debian packages (debian/, dpkg-buildpackage): the native tree with
#     the prefix /usr, built in build/deb, one package per install component;
#   - TRQScanSDK-VERSION-win64.zip from the Windows tree (build/package-windows);
# then runs lintian on the Debian packages. The version is the one of
# CMakeLists.txt; the packages' changelog is made from CHANGELOG.md.
#   scripts/package.sh            both
#   scripts/package.sh --deb      the Debian packages only
#   scripts/package.sh --zip      the Windows zip only
# JOBS=N sets the parallel build jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

make_deb=1
make_zip=1
case "${1:-}" in
    "") ;;
    --deb) make_zip=0 ;;
    --zip) make_deb=0 ;;
    -h|--help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "unknown option: $1 (try --help)" >&2; exit 2 ;;
esac

scripts/install-deps.sh --package
version=$(sed -n 's/^project(TRQScanSDK VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
out=build/packages
mkdir -p "$out"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TIMEFORMAT="%R s"

if [ "$make_deb" = 1 ]; then
    echo "=== Debian packages $version"
    rm -rf "$out"/*.deb "$out"/dbgsym "$out"/*.buildinfo "$out"/*.changes
    python3 packaging/debian_changelog.py CHANGELOG.md "$version" > debian/changelog
    # The .buildinfo and .changes go beside the packages, not above the tree;
    # the debug symbols' packages then go into dbgsym/.
    base=$out/trqscansdk_${version}_$(dpkg --print-architecture)
    time DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b --no-sign \
        --buildinfo-option=-u"$out" --buildinfo-file="$base.buildinfo" \
        --changes-option=-u"$out" --changes-file="$base.changes"
    mkdir -p "$out"/dbgsym
    mv "$out"/*-dbgsym_*.deb "$out"/dbgsym/
    echo "=== lintian"
    # Fails on an error; warnings and notes are listed.
    lintian --allow-root --display-info "$out"/*.deb "$out"/dbgsym/*.deb
    echo "lintian: no error"
fi

if [ "$make_zip" = 1 ]; then
    echo "=== Windows zip $version"
    tree=build/package-windows
    stage=$tree/stage
    name=TRQScanSDK-$version-win64
    time {
        cmake -S . -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
            -DCMAKE_BUILD_TYPE=Release -DTRQSCAN_BUILD_TESTS=OFF -DTRQSCAN_BUILD_BENCH=OFF >/dev/null
        cmake --build "$tree" -j "$jobs"
        rm -rf "$stage"
        cmake --install "$tree" --prefix "$PWD/$stage/install" >/dev/null
    }
    # Flat: the DLL, the tool beside it, both import libraries and the header;
    # the TWAIN data source folder where the build installs one.
    zipdir=$stage/$name
    mkdir -p "$zipdir"
    cp "$stage"/install/bin/TRQScanSDK.dll "$stage"/install/bin/trqscan.exe \
        "$stage"/install/lib/TRQScanSDK.lib "$stage"/install/lib/libTRQScanSDK.dll.a \
        "$stage"/install/include/TRQScanSDK.h README.md LICENSE "$zipdir"/
    twain=$(find "$stage/install" -type d -name twain_64 -print -quit)
    if [ -n "$twain" ]; then
        cp -r "$twain" "$zipdir"/
    else
        echo "(no TWAIN data source in this build)"
    fi
    rm -f "$out/$name.zip"
    root=$PWD
    (cd "$stage" && zip -qr -X "$root/$out/$name.zip" "$name")
fi

echo "=== $out"
ls -l "$out"

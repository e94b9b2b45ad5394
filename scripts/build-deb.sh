#!/usr/bin/env bash
# make deb: packages the server built in BUILD (default build) as
# BUILD/korvaxis-mcp_<version>_<arch>.deb: the stripped binary, the man page, the
# README, the copyright file and the changelog. The library dependencies come from
# the binary itself (dpkg-shlibdeps). Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
umask 022

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb=$build/korvaxis-mcp_${version}_${arch}.deb

# dpkg-shlibdeps reads debian/control and wants the files under debian/<package>.
work=$build/deb
rm -rf "$work"
pkg=$work/debian/korvaxis-mcp
mkdir -p "$pkg"
printf 'Source: korvaxis-mcp\n\nPackage: korvaxis-mcp\nArchitecture: any\n' >"$work/debian/control"

# cmake --install rewrites the build folder's install_manifest.txt, which make install
# keeps its own copy of; the staged paths must not end up in it.
DESTDIR=$root/$pkg cmake --install "$build" --prefix /usr --strip >/dev/null
rm -f "$build/install_manifest.txt"
# As Debian's own packages do: no compiler version comments in the binary.
strip --remove-section=.comment --remove-section=.note "$pkg/usr/bin/korvaxis-mcp"
doc=$pkg/usr/share/doc/korvaxis-mcp
install -m 644 packaging/deb/copyright "$doc/copyright"
gzip -9n -c packaging/deb/changelog >"$doc/changelog.gz"
gzip -9n "$pkg/usr/share/man/man1/korvaxis-mcp.1"
find "$pkg" -type d -exec chmod 755 {} +
mkdir -p "$pkg/DEBIAN"

depends=$(cd "$work" && dpkg-shlibdeps -O -edebian/korvaxis-mcp/usr/bin/korvaxis-mcp | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --apparent-size "$pkg/usr" | cut -f1)

sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/deb/control.in >"$pkg/DEBIAN/control"
(cd "$pkg" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
chmod 644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"

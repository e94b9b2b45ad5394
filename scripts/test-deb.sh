#!/usr/bin/env bash
# make test-deb: checks the package that make deb built the way a user gets it.
# lintian must report no errors; then the package is installed with apt, the installed
# binary answers --version, its man page is in place, the MCP SDK end-to-end test runs
# it against the example API, and the package is removed again.
#
# The install is system-wide, so the check takes care on a shared machine (as root
# on CI, or through sudo): it refuses to run while a korvaxis-mcp package or a
# /usr/bin/korvaxis-mcp it did not install is present, holds a lock so that two runs
# never overlap, installs nothing but the package and its missing dependencies (no
# apt-get update), and removes exactly its own package on every exit path.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
version=$(dpkg-deb --field "$deb" Version)
SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
apt=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300)

echo "== lintian $(basename "$deb")"
# Every tag is shown; an error fails the check.
set +e
report=$(lintian --fail-on error --display-info --tag-display-limit 0 "$deb" 2>&1 |
  { grep -v '^running with root privileges is not recommended!$' || true; })
rc=$?
set -e
[[ -z $report ]] || echo "$report"
((rc == 0)) || { echo "test-deb: lintian reports errors" >&2; exit 1; }
echo "lintian: no errors"

exec 9>"${TMPDIR:-/tmp}/korvaxis-mcp-test-deb.lock"
flock -w 900 9 || { echo "test-deb: another package check still runs" >&2; exit 1; }

if dpkg-query -W -f='${db:Status-Status}' korvaxis-mcp 2>/dev/null | grep -qv '^not-installed$'; then
  echo "test-deb: a korvaxis-mcp package is installed on this machine; the check would replace and remove it." >&2
  echo "test-deb: remove it first (apt remove korvaxis-mcp)." >&2
  exit 1
fi
if [[ -e /usr/bin/korvaxis-mcp ]]; then
  echo "test-deb: /usr/bin/korvaxis-mcp exists and belongs to no package; the check will not overwrite it." >&2
  exit 1
fi

installed_by_us=0
# Removes the package whatever happens: no signal and no closed output stops it.
cleanup() {
  trap '' HUP INT PIPE TERM
  if ((installed_by_us)) && dpkg-query -W -f='${db:Status-Status}' korvaxis-mcp 2>/dev/null | grep -qv '^not-installed$'; then
    "${apt[@]}" remove --purge korvaxis-mcp >/dev/null || true
    echo "== removed korvaxis-mcp" 2>/dev/null || true
  fi
}
trap cleanup EXIT
# An untrapped signal would end the script without the EXIT trap.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

echo "== apt-get install $(basename "$deb")"
installed_by_us=1
"${apt[@]}" install --no-install-recommends "$deb" >/dev/null
dpkg-query -W -f='${Package} ${Version} ${Status}\nDepends: ${Depends}\n' korvaxis-mcp
dpkg -L korvaxis-mcp | sort

got=$(/usr/bin/korvaxis-mcp --version)
[[ $got == "korvaxis-mcp $version" ]] || { echo "test-deb: --version said '$got'" >&2; exit 1; }
[[ -f /usr/share/man/man1/korvaxis-mcp.1.gz ]] || { echo "test-deb: the man page is missing" >&2; exit 1; }
if readelf -S /usr/bin/korvaxis-mcp | grep -q '\.debug_info\|\.symtab'; then
  echo "test-deb: the installed binary is not stripped" >&2
  exit 1
fi

echo "== end-to-end test against the installed /usr/bin/korvaxis-mcp"
KORVAXIS_BIN=/usr/bin/korvaxis-mcp node --test tests/e2e/e2e.test.mjs

cleanup
installed_by_us=0
if dpkg-query -W -f='${db:Status-Status}' korvaxis-mcp 2>/dev/null | grep -qv '^not-installed$' || [[ -e /usr/bin/korvaxis-mcp ]]; then
  echo "test-deb: korvaxis-mcp is still installed after removal" >&2
  exit 1
fi
echo "test-deb: package installed, driven end to end and removed"

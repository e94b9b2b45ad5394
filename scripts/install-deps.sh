#!/usr/bin/env bash
# Installs the Debian packages a task needs; each level adds to the one before:
#   run    building the server, make run, make demo, make install, make deb (default)
#   test   make test and make fuzz: clang, the sanitizer runtimes, GoogleTest, the
#          HTTP test server, Google Benchmark (make test compiles the benchmarks),
#          zlib (the tests compress answers as an upstream would), openssl
#          (throw-away CAs) and lintian
#   bench  make bench: Google Benchmark, the HTTP server library, nginx, gnuplot, curl,
#          simdjson (the yardstick parser of the start-up floor)
# Idempotent: apt-get update runs only when a package is missing.
set -euo pipefail
level=${1:-run}
run=(
  build-essential cmake ninja-build pkg-config
  libyaml-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libicu-dev libre2-dev
  python3 python3-fastapi python3-uvicorn nodejs npm
)
case $level in
  run) pkgs=("${run[@]}") ;;
  test)
    pkgs=("${run[@]}" clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
      zlib1g-dev openssl lintian)
    ;;
  bench) pkgs=("${run[@]}" libbenchmark-dev libcpp-httplib-dev nginx-light gnuplot-nox curl libsimdjson-dev) ;;
  *)
    echo "usage: $0 [run|test|bench]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages on some machines; a working npm is enough.
if command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

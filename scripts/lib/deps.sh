# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# Sourced by scripts/test.sh, scripts/demo.sh and scripts/bench.sh.
kiv_packages=(cmake make g++ pkg-config libwolfssl-dev libsimpleini-dev libgtest-dev libgmock-dev
              libbenchmark-dev python3 openssl socat util-linux procps iproute2)

# Arguments: further packages that one script alone needs.
kiv_install_deps() {
  local missing=()
  local p
  for p in "${kiv_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 ||
    { $sudo apt-get update -q >/dev/null && $sudo apt-get install -y -q "${missing[@]}"; }
}

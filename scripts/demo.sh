#!/usr/bin/env bash
# The end-to-end demo (login and sale through the cash-desk library, the proxy and a simulated
# terminal) arrives with the cash-desk library; until then this builds the project.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/deps.sh
kiv_install_deps
cmake -S . -B build/demo >/dev/null
cmake --build build/demo -j"$(nproc)"
echo "built; the demo operation arrives with the cash-desk library"

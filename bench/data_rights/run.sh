#!/usr/bin/env bash
# Export and removal of an account with 100,000 messages through the service, each beside
# its floor measured in the same run (see README.md). Needs the stack environment.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
: "${MW_API_URL:?run inside the stack environment (eval \"\$(./dev stack env)\")}"
exec python3 "$HERE/bench.py"

#!/usr/bin/env bash
# Fails when the shared library exports a function or object outside the C interface.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | grep -v '^tevrix_' || true)
if [ -n "$bad" ]; then
  echo "Symbols exported outside the C interface:"
  echo "$bad" | head -n 20
  exit 1
fi
count=$(nm -D --defined-only "$lib" | awk '$2 == "T" && $3 ~ /^tevrix_/' | wc -l)
echo "exported C functions: $count"

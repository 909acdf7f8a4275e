#!/usr/bin/env bash
# Runs the platform layer's own checks as the first step of the demo.
set -euo pipefail
build=$1
"$build"/platform/base/kiv-platform-base-tests --gtest_brief=1

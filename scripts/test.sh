#!/bin/bash
# The whole test suite: builds what is needed, then runs every test under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd build
ctest --output-on-failure -j"$(nproc)" "$@"

# The product's and the tools' tests (label "heap") once more under Wine's
# heap checking: new and freed blocks are filled with patterns, so that a read
# of freed or uninitialised memory shows in a result, and a heap error or
# warning that Wine prints fails its test. Left out, for time: the
# topologies of 65,536 parts and more, which the checker makes quadratic; the
# table of absurd answers (over two minutes under the checker, a second
# without); and the kit's builds, whose programs the other tests run already.
heap_left_out='HundredThousand|ADeepChainDoesNotExhaustTheStack|BeyondSixteenBits|AbsurdAnswers|^kit\.'
echo "test: the product's and the tools' tests under Wine's heap checking"
ORV_WINEDEBUG=-all,err+heap,warn+heap ctest --output-on-failure -j"$(nproc)" -L '^heap$' -E "$heap_left_out" "$@"

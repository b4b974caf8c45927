#!/bin/sh
# Replays the real corpus through a fuzz entry: REPLAY CORPUS_DIR. The corpus is test data
# beside the project, not part of it: without it the test is skipped (exit 77), except on CI
# (CI set to anything but "", "0" or "false"), where a missing corpus is a failure.
replay=$1
corpus=$2
if [ -f "$corpus/MANIFEST.tsv" ]; then
  exec "$replay" "$corpus"
fi
case "${CI:-}" in
  "" | 0 | false)
    echo "skipped: the real-file suites need the test corpus at $corpus (no MANIFEST.tsv there)"
    exit 77
    ;;
esac
echo "the real-file suites need the test corpus at $corpus (no MANIFEST.tsv there)" >&2
exit 1

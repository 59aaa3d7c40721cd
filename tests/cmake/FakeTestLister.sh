#!/bin/sh
# Stands in for a test executable's JSON listing: one suite of the top folder
# of tests and one slow suite in a subfolder.
for arg in "$@"; do
  case "$arg" in
    --gtest_output=json:*) out="${arg#--gtest_output=json:}" ;;
  esac
done
root="$(dirname "$0")/Listed"
cat > "$out" <<JSON
{"testsuites": [
  {"name": "TopSuite", "testsuite": [{"name": "Runs", "file": "$root/TopTests.cpp"}]},
  {"name": "SlowSuite", "testsuite": [{"name": "One", "file": "$root/Slow/SlowTests.cpp"},
                                      {"name": "Two", "file": "$root/Slow/SlowTests.cpp"}]}
]}
JSON

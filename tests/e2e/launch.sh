#!/bin/sh
# Started by WebKitWebDriver in place of a browser: runs the program given as the first argument
# (with the rest as its arguments) with automation allowed.
VEKO_AUTOMATION=1
export VEKO_AUTOMATION
exec "$@"

#pragma once
// The floor of the invoke benchmark: the same round trip on bare WebKit, with no code of the
// framework on either side. A page posts to a script message handler, the handler answers at once
// by running a line of script in the page, and the page posts again.

namespace veko::testhost {

// Runs `count` round trips (after a warm-up), reports {"n", "median_us", "p99_us"} as "floor"
// and returns the exit code.
int run_floor(int count);

}  // namespace veko::testhost

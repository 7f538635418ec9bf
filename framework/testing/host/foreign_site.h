#pragma once
// A small web site of another origin, served by the test host itself on 127.0.0.1 with a free
// port: the pages an attacker would put in a frame or a window of the application.

#include <string>

namespace veko::testhost {

// Starts serving on the main loop; returns the site's origin ("http://127.0.0.1:<port>"), or an
// empty text when it could not listen.
std::string start_foreign_site();

}  // namespace veko::testhost

// The trust anchors built into the program: a copy of the public web root authorities as the
// ca-certificates package ships them, taken at build time, so that no certificate store is read
// at run time and no authority a build machine's administrator added is trusted.
#pragma once

#include <string_view>

namespace keplux {

// The PEM bundle. It lives in read-only data and is only paged in when a TLS connection is set up.
std::string_view built_in_ca_bundle();

}  // namespace keplux

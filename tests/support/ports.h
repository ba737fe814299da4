// Loopback ports for tests that need an address where nothing answers.
#pragma once

namespace keplux::test {

// A 127.0.0.1 TCP port nothing listens on: one the kernel handed out, bound and let go again.
// For "connection refused" cases and for programs that can't be given port 0.
int unused_port();

}  // namespace keplux::test

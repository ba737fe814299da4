// minizip reads and writes archives through callbacks; these route them to a descriptor we
// already hold, so an archive is never reopened by name (the name could point elsewhere by now).
#pragma once

#include <minizip/ioapi.h>

namespace keplux {

// Callbacks that use `*fd` for every operation; the descriptor stays owned by the caller, and
// closing the archive does not close it. `fd` must outlive the archive handle.
zlib_filefunc64_def fd_file_functions(const int* fd);

}  // namespace keplux

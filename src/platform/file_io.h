// The few raw I/O steps every writer needs: all bytes written, and directory entries made durable.
#pragma once

#include <string_view>

namespace keplux {

// Writes every byte, continuing after interrupted and short writes and waiting while a
// non-blocking descriptor is full. False when the descriptor refuses more (errno tells why:
// ENOSPC, EPIPE, ...).
bool write_all(int fd, std::string_view bytes);

// Flushes a directory so that names created, renamed or removed in it survive a crash.
bool sync_directory(int dir_fd);

}  // namespace keplux

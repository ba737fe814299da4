#include "publish/zip_fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace keplux {

namespace {

struct FdStream {
  int fd;
  bool failed = false;
};

voidpf open_fd(voidpf opaque, const void*, int) {
  return new FdStream{*static_cast<const int*>(opaque)};
}

uLong read_fd(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  uLong done = 0;
  while (done < size) {
    ssize_t n = ::read(s->fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->failed = true;
      break;
    }
    if (n == 0) break;
    done += static_cast<uLong>(n);
  }
  return done;
}

uLong write_fd(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  uLong done = 0;
  while (done < size) {
    ssize_t n = ::write(s->fd, static_cast<const char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->failed = true;
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

ZPOS64_T tell_fd(voidpf, voidpf stream) {
  off_t at = ::lseek(static_cast<FdStream*>(stream)->fd, 0, SEEK_CUR);
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long seek_fd(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  return ::lseek(static_cast<FdStream*>(stream)->fd, static_cast<off_t>(offset), whence) < 0 ? -1
                                                                                             : 0;
}

int close_fd(voidpf, voidpf stream) {
  delete static_cast<FdStream*>(stream);
  return 0;
}

int error_fd(voidpf, voidpf stream) { return static_cast<FdStream*>(stream)->failed ? 1 : 0; }

}  // namespace

zlib_filefunc64_def fd_file_functions(const int* fd) {
  zlib_filefunc64_def def{};
  def.zopen64_file = open_fd;
  def.zread_file = read_fd;
  def.zwrite_file = write_fd;
  def.ztell64_file = tell_fd;
  def.zseek64_file = seek_fd;
  def.zclose_file = close_fd;
  def.zerror_file = error_fd;
  def.opaque = const_cast<int*>(fd);
  return def;
}

}  // namespace keplux

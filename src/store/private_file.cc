#include "store/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/random.h"

namespace keplux {

namespace {

// Every private file is opened with these: no symbolic link in the last component, no hanging
// on a FIFO or device, and no leak of the descriptor into programs we start.
constexpr int kSafeOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string refused(const std::filesystem::path& path) {
  return "Private files must be regular, owned by you, unlinked elsewhere, and mode 600: " +
         path.string();
}

std::string unsafe_open(const std::filesystem::path& path) {
  return "Couldn't safely open private file " + path.string();
}

// Opens read-write, creating the file when it is missing. A file we create ourselves gets its
// mode set explicitly, so an unusual umask cannot leave us with a file we later refuse.
int open_or_create(int dir, const char* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | kSafeOpenFlags, 0600);
    if (fd >= 0) {
      if (::fchmod(fd, 0600) != 0) {
        // Don't leave behind a file of ours with a mode we would refuse on every later run.
        ::unlinkat(dir, name, 0);
        ::close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::openat(dir, name, O_RDWR | kSafeOpenFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // The file vanished between the two opens; try again.
  }
  return -1;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<UniqueFd> open_private_file(const PrivateDir& dir, std::string_view name, bool create) {
  const std::filesystem::path path = dir.shown(name);
  if (!is_plain_name(name)) return fail(unsafe_open(path));
  const std::string file_name(name);
  UniqueFd file(create ? open_or_create(dir.fd(), file_name.c_str())
                       : ::openat(dir.fd(), file_name.c_str(), O_RDONLY | kSafeOpenFlags));
  if (!file) return fail(unsafe_open(path));

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail("Couldn't inspect private file");
  // Judge the descriptor, never the path: the checks hold for exactly the file we will use.
  // A document that another process replaced between our open and fstat has no name left
  // (link count 0); reading it still gives the complete previous version, so a reader accepts
  // it. A file we may write must still have exactly its one name.
  bool links_ok = st.st_nlink == 1 || (!create && st.st_nlink == 0);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() ||
      !links_ok) {
    return fail(refused(path));
  }
  return file;
}

namespace {

Result<ReservedFile> reserve(const PrivateDir& dir, std::string_view prefix, bool durable_name) {
  auto id = private_identifier();
  if (!id) return fail(id.error());

  ReservedFile reserved;
  reserved.dir = dir;
  reserved.name = std::string(prefix) + "-" + *id + ".json";
  reserved.path = dir.shown(reserved.name);
  const char* name = reserved.name.c_str();
  reserved.file = UniqueFd(
      ::openat(dir.fd(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!reserved.file) return fail("Couldn't reserve a private response file");
  // The creation mode was filtered through the umask; set the exact one.
  if (::fchmod(reserved.file.get(), 0600) != 0) {
    ::unlinkat(dir.fd(), name, 0);
    return fail("Couldn't secure the response file");
  }
  if (durable_name && !sync_directory(dir.fd())) {
    ::unlinkat(dir.fd(), name, 0);
    return fail("Couldn't sync private storage");
  }
  return reserved;
}

}  // namespace

Result<ReservedFile> reserve_private_file(const PrivateDir& dir, std::string_view prefix) {
  return reserve(dir, prefix, true);
}

Result<ReservedFile> reserve_temporary_file(const PrivateDir& dir, std::string_view prefix) {
  // Syncing the temporary name would cost a disk flush per replacement and buy nothing: the
  // name is renamed away, and the directory synced, moments later.
  return reserve(dir, prefix, false);
}

Result<void> write_private_file(const UniqueFd& file, std::string_view bytes) {
  int fd = file.get();
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
      !write_all(fd, bytes) || ::fsync(fd) != 0) {
    return fail("Couldn't save the creation response privately");
  }
  return {};
}

Result<void> remove_private_file(const PrivateDir& dir, std::string_view name) {
  const std::string file_name(name);
  bool removed = is_plain_name(name) &&
                 (::unlinkat(dir.fd(), file_name.c_str(), 0) == 0 || errno == ENOENT);
  if (!removed) {
    return fail("Couldn't remove the saved recovery response");
  }
  return {};
}

Result<std::string> private_identifier() {
  auto id = random_hex(16);
  if (!id) return fail("Couldn't generate a private storage identifier");
  return id;
}

}  // namespace keplux

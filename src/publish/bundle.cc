#include "publish/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files/folder.h"
#include "files/publish_walk.h"
#include "store/recovery.h"

namespace keplux {

BundleFile::~BundleFile() {
  if (!reserved_.name.empty()) (void)remove_response_file(reserved_);
}

namespace {

Result<void> pack(std::string_view path, int out_fd, const BundleOptions& options) {
  auto folder = open_selected_folder(path);
  if (!folder) return fail(folder.error());
  auto files = list_publish_files(*folder);
  if (!files) return fail(files.error());
  if (std::find(files->begin(), files->end(), "index.html") == files->end()) {
    return fail("Put index.html at the root of the folder you publish");
  }
  return pack_folder(*folder, *files, out_fd, options.workers, options.progress);
}

// Copies the user's ZIP into the private work file, so that what is validated is exactly what
// is uploaded even if the original changes meanwhile.
Result<void> snapshot(std::string_view path, int out_fd) {
  UniqueFd zip(::open(std::string(path).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!zip) return fail("Couldn't safely open the ZIP file");
  struct stat st {};
  if (::fstat(zip.get(), &st) != 0) return fail("Couldn't inspect the ZIP file");
  // It was a regular file when we looked at its name; a swap since then is not followed.
  if (!S_ISREG(st.st_mode)) {
    return fail("Choose a real folder or regular ZIP file, not a link or special file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPublicationBytes) {
    return fail("That ZIP exceeds the CLI's 512 MiB archive limit");
  }
  // One byte more than the limit is enough to see that a growing file went over it.
  std::uint64_t left = kMaxPublicationBytes + 1;
  std::vector<char> buffer(1 << 20);
  while (left > 0) {
    ssize_t n = ::read(zip.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Couldn't snapshot the ZIP file privately");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out_fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("Couldn't snapshot the ZIP file privately");
      done += w;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<BundleInfo> build_bundle(const StoragePaths& paths, std::string_view path,
                                const BundleOptions& options) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return fail("Choose an existing public folder or ZIP file");
  }
  auto reserved = reserve_response_file(paths, ResponseFileKind::PublishBundle);
  if (!reserved) return fail(reserved.error());
  BundleFile work(std::move(*reserved));
  auto writer = duplicate_response_handle(work.file());
  if (!writer) return fail(writer.error());

  Result<void> filled = S_ISDIR(st.st_mode)   ? pack(path, writer->get(), options)
                        : S_ISREG(st.st_mode) ? snapshot(path, writer->get())
                                              : fail("Choose a real folder or regular ZIP file, "
                                                     "not a link or special file");
  if (!filled) return fail(filled.error());
  return validate_bundle(std::move(work), options.progress);
}

}  // namespace keplux

#include "store/private_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/file_io.h"
#include "platform/json_text.h"
#include "store/private_file.h"

namespace keplux {

namespace {

// Reads up to `limit` bytes; nothing on a read error.
std::optional<std::string> read_up_to(const UniqueFd& file, std::size_t limit) {
  std::string bytes;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
    bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, limit));
  }
  char buffer[65536];
  while (bytes.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - bytes.size());
    ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Removes a reserved temporary file unless it was renamed into place.
class TemporaryName {
 public:
  explicit TemporaryName(const ReservedFile& file) : file_(&file) {}
  ~TemporaryName() {
    if (file_ != nullptr) ::unlinkat(file_->dir.fd(), file_->name.c_str(), 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  void keep() { file_ = nullptr; }

 private:
  const ReservedFile* file_;
};

template <class Json>
Result<std::string> serialize(const Json& document) {
  try {
    // Strict: text that is not UTF-8 is an encoding failure, not silently altered.
    return document.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("Couldn't encode private storage");
  }
}

template <class Json>
Result<std::string> layout(const Json& document) {
  auto text = serialize(document);
  if (text) text->push_back('\n');
  return text;
}

template <class Json>
Result<void> replace(const PrivateDir& dir, std::string_view name, const Json& document) {
  // Whatever is there now must be a private file of ours; a refused file is never replaced.
  const std::string target(name);
  struct stat st {};
  if (!is_plain_name(name) ||
      ::fstatat(dir.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    auto existing = open_private_file(dir, name, false);
    if (!existing) return fail(existing.error());
  }

  // The new content goes to a temporary file in the same directory, so the rename is atomic.
  auto temp = reserve_temporary_file(dir, "write");
  if (!temp) return fail(temp.error());
  TemporaryName cleanup(*temp);

  // Serialise and check the size before anything reaches the disk.
  auto text = serialize(document);
  if (!text) return fail(text.error());
  if (text->size() >= kPrivateJsonLimit) {
    return fail("The private store reached its size limit; no record was replaced");
  }
  text->push_back('\n');

  // Durable content first, then the rename, then the directory entry.
  if (auto written = write_private_file(temp->file, *text); !written) {
    return fail(written.error());
  }
  temp->file.reset();
  if (::renameat(dir.fd(), temp->name.c_str(), dir.fd(), target.c_str()) != 0) {
    return fail("Couldn't replace private storage atomically");
  }
  cleanup.keep();
  if (!sync_directory(dir.fd())) return fail("Couldn't sync the private storage directory");
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_private_text(const PrivateDir& dir,
                                                     std::string_view name) {
  const std::string file_name(name);
  struct stat st {};
  if (is_plain_name(name) && ::fstatat(dir.fd(), file_name.c_str(), &st, 0) != 0) {
    if (errno != ENOENT) return fail("Couldn't inspect private storage");
    // Nothing reachable there. Either nothing at all (a first run) or a dangling link.
    if (::fstatat(dir.fd(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::optional<std::string>();
    }
    return fail("Refusing a symbolic link in private storage");
  }

  auto file = open_private_file(dir, name, false);
  if (!file) return fail(file.error());

  auto bytes = read_up_to(*file, kPrivateJsonLimit + 1);
  if (!bytes) return fail("Couldn't read private storage");
  if (bytes->size() > kPrivateJsonLimit) return fail("Private storage is larger than expected");
  return bytes;
}

std::string not_private_json(const PrivateDir& dir, std::string_view name) {
  return "Private storage is not valid JSON; it was not overwritten: " + dir.shown(name).string();
}

Result<std::optional<nlohmann::json>> read_private_json(const PrivateDir& dir,
                                                        std::string_view name) {
  auto bytes = read_private_text(dir, name);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<nlohmann::json>();
  auto document = parse_json_text(**bytes);
  if (!document) return fail(not_private_json(dir, name));
  return document;
}

Result<std::string> private_json_text(const nlohmann::json& document) { return layout(document); }

Result<std::string> private_json_text(const nlohmann::ordered_json& document) {
  return layout(document);
}

Result<void> replace_private_json(const PrivateDir& dir, std::string_view name,
                                  const nlohmann::json& document) {
  return replace(dir, name, document);
}

Result<void> replace_private_json(const PrivateDir& dir, std::string_view name,
                                  const nlohmann::ordered_json& document) {
  return replace(dir, name, document);
}

}  // namespace keplux

// Checks: an accepted ZIP bundle, read back independently, has index.html at its root with the digest reported, only safe unique paths, no file content that looks like a credential, the fingerprint of the file given, and its private work file is gone afterwards.
//
// The input is the archive itself; it is written to a file in a scratch folder, as a user's ZIP
// would be, and handed to the bundle builder.

#include <fcntl.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "files/publish_path.h"
#include "fuzz_storage.h"
#include "fuzz_support.h"
#include "platform/sha256.h"
#include "publish/bundle.h"
#include "secrets/credential.h"
#include "store/storage_paths.h"

namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  KX_REQUIRE(fd >= 0);
  KX_REQUIRE(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Archive {
  std::uint64_t files = 0;
  std::string index_sha256;
};

// Reads every entry through minizip's own inflate, apart from the code under test.
Archive read_back(const std::filesystem::path& path) {
  unzFile zip = unzOpen64(path.c_str());
  KX_REQUIRE(zip != nullptr);
  Archive archive;
  std::set<std::string> names;
  for (int moved = unzGoToFirstFile(zip); moved == UNZ_OK; moved = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[65536];
    KX_REQUIRE(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) ==
               UNZ_OK);
    std::string entry(name, info.size_filename);
    std::string trimmed = entry.substr(0, entry.find_last_not_of('/') + 1);
    if (entry.find_first_not_of('/') == std::string::npos) trimmed.clear();
    KX_REQUIRE(keplux::check_publish_path(trimmed).has_value());
    KX_REQUIRE(names.insert(trimmed).second);
    if (entry.ends_with('/')) continue;
    KX_REQUIRE((info.flag & 1) == 0);
    KX_REQUIRE(unzOpenCurrentFile(zip) == UNZ_OK);
    std::string content;
    char block[16384];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, block, sizeof block)) > 0) content.append(block, n);
    KX_REQUIRE(n == 0);
    KX_REQUIRE(unzCloseCurrentFile(zip) == UNZ_OK);
    KX_REQUIRE(content.size() == info.uncompressed_size);
    KX_REQUIRE(!keplux::looks_like_credential(content));
    archive.files += 1;
    if (trimmed == "index.html") archive.index_sha256 = keplux::sha256_hex(content);
  }
  unzClose(zip);
  return archive;
}

bool data_dir_empty() {
  return std::filesystem::is_empty(keplux::fuzz::storage().data_dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path input = keplux::fuzz::scratch().path() / "input.zip";
  write_file(input, bytes);
  {
    auto bundle = keplux::build_bundle(keplux::fuzz::storage(), input.string());
    if (bundle) {
      KX_REQUIRE(bundle->size == size);
      KX_REQUIRE(bundle->sha256 == keplux::sha256_hex(bytes));
      Archive archive = read_back(input);
      KX_REQUIRE(archive.files == bundle->files);
      KX_REQUIRE(!archive.index_sha256.empty());
      KX_REQUIRE(archive.index_sha256 == bundle->index_sha256);
    }
  }
  // Accepted or not, the private copy of the archive does not outlive the attempt.
  KX_REQUIRE(data_dir_empty());
  return 0;
}

// Drives folder packing for bench/publish.
//
//   publish_pack_bench generate DIR MIB      write a reproducible test site of about MIB MiB
//   publish_pack_bench pack DIR [WORKERS]    build the bundle (pack, validate, fingerprint) and
//                                            print its SHA-256 and size
//
// The site looks like a built web app: about 2,000 HTML/JS/CSS text files, a few large blobs
// that are already compressed (random bytes), and one file of half the site's size.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "publish/bundle.h"
#include "store/storage_paths.h"

namespace {

int usage() {
  std::fputs("usage: publish_pack_bench generate DIR MIB | pack DIR [WORKERS]\n", stderr);
  return 2;
}

const char* const kWords[] = {
    "<div class=\"card\">", "</div>\n", "function ", "return ", "const ", "let ", "=> {", "}\n",
    "color: #333;\n", "margin: 0 auto;\n", "<a href=\"/docs/\">", "</a>", "window.", "document.",
    "querySelector(", ");\n", "export default ", "import ", " from ", "'./module.js';\n",
    "<p>", "</p>\n", "padding: 4px 8px;\n", "display: flex;\n", "if (", ") {\n", "else ", "null",
};

void write_text(const std::filesystem::path& path, size_t bytes, std::mt19937& rng) {
  std::string out;
  out.reserve(bytes);
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  while (out.size() < bytes) {
    out += kWords[rng() % kCount];
    if (rng() % 7 == 0) out += std::to_string(rng() % 100000);
  }
  out.resize(bytes);
  std::ofstream(path, std::ios::binary) << out;
}

void write_random(const std::filesystem::path& path, size_t bytes, std::mt19937& rng) {
  std::ofstream file(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i + 4 <= block.size(); i += 4) {
      uint32_t v = rng();
      std::memcpy(&block[i], &v, 4);
    }
    file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

int generate(const std::filesystem::path& dir, size_t mib) {
  std::mt19937 rng(20261215);
  const size_t total = mib << 20;
  std::filesystem::create_directories(dir);
  write_text(dir / "index.html", 20000, rng);
  // Half the site in one large file, a tenth in five compressed blobs, the rest in text files.
  write_text(dir / "data.json", total / 2, rng);
  std::filesystem::create_directories(dir / "media");
  for (int i = 0; i < 5; ++i) {
    write_random(dir / "media" / ("clip" + std::to_string(i) + ".webm"), total / 50, rng);
  }
  const size_t files = 2000;
  const size_t each = (total - total / 2 - 5 * (total / 50)) / files;
  for (size_t i = 0; i < files; ++i) {
    auto sub = dir / ("section" + std::to_string(i % 40)) / ("part" + std::to_string(i % 7));
    std::filesystem::create_directories(sub);
    const char* ext = i % 3 == 0 ? ".html" : i % 3 == 1 ? ".js" : ".css";
    // Sizes vary around the mean, as real pages and bundles do.
    size_t size = each / 4 + rng() % (each * 3 / 2 + 1);
    write_text(sub / ("file" + std::to_string(i) + ext), size, rng);
  }
  return 0;
}

int pack(const std::string& dir, unsigned workers) {
  char pattern[] = "/tmp/kx-pack-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  auto data = keplux::prepare_private_dir(pattern);
  if (!data) return 1;
  keplux::StoragePaths paths{data->path(), data->path() / "sessions", *data, {}};
  int status = 0;
  {
    // The bundle's work file is removed when `bundle` goes out of scope.
    auto bundle = keplux::build_bundle(paths, dir, {workers, {}});
    if (bundle) {
      std::printf("%s %llu\n", bundle->sha256.c_str(),
                  static_cast<unsigned long long>(bundle->size));
    } else {
      std::fprintf(stderr, "%s\n", bundle.error().c_str());
      status = 1;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string verb = argv[1];
  if (verb == "generate" && argc == 4) return generate(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (verb == "pack" && (argc == 3 || argc == 4)) {
    return pack(argv[2], argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 2);
  }
  return usage();
}

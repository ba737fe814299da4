// Drives looks_like_credential for bench/credential-scan.
//
//   credential_scan_bench generate plain|decoys FILE MIB   write a text file of MIB mebibytes
//   credential_scan_bench scan FILE                        stream FILE through the scan
//   credential_scan_bench inmemory FILE                    scan FILE held whole in memory
//
// `scan` reads 1 MiB blocks into one fixed buffer and keeps the last 61 bytes of each block in
// front of the next, so a credential split across blocks is still seen: the same way publishing
// scans files, and the same amount of reading as grep does.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/credential.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kCarry = keplux::kManagementKeyLength - 1;

int usage() {
  std::fputs("usage: credential_scan_bench generate plain|decoys FILE MIB | scan FILE | inmemory FILE\n",
             stderr);
  return 2;
}

// Prose-like lines with code and punctuation, so that the anchor bytes ('k', '.', '-', 'B')
// are common and anchor pairs turn up now and then, as in real pages and API answers.
const char* const kWords[] = {
    "the",   "back.",  "keep",    "look",   "kpx", "BEGIN",  "--",     "---", "marker", "a",
    "token", "k.",     "network", "break.", "is",  "Bucket", "-----",  "ok.", "kilo",   "and",
    "of",    "<div>",  "{\"k\":", "x-B",    "to",  "links",  "checks", "=",   "1.2.3",  "work.",
};

// Decoys stop the scan and fail at different depths: on the prefix, on the dot, in the middle,
// in the tail at its very end, and PEM lines of keys that are not private.
const char* const kDecoys[] = {
    "kpx01.",
    "kpx01.abcdefghijkl-",
    "kpx01.abcdefghijk1.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq",
    "kpx01.abcdefghijkl.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop!",
    "kpx02.abcdefghijkl.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq",
    "-----BEGIN PUBLIC KEY-----",
    "-----BEGIN CERTIFICATE-----",
    "-----BEGIN EC PRIVATE KEY-----",
};

int generate(bool decoys, const char* path, long mib) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return 1;
  std::mt19937 rng(42);
  const std::size_t target = static_cast<std::size_t>(mib) << 20;
  std::string line;
  std::size_t written = 0;
  while (written < target) {
    line.clear();
    while (line.size() < 72) {
      if (decoys && rng() % 4 == 0) {
        line += kDecoys[rng() % (sizeof kDecoys / sizeof *kDecoys)];
      } else {
        line += kWords[rng() % (sizeof kWords / sizeof *kWords)];
      }
      line += ' ';
    }
    line.back() = '\n';
    const std::size_t n = std::min(line.size(), target - written);
    if (std::fwrite(line.data(), 1, n, out) != n) return 1;
    written += n;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

int scan(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<char> buffer(kCarry + kBlock);
  std::size_t kept = 0;
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + kept, kBlock);
    if (n < 0) return 1;
    if (n == 0) break;
    const std::size_t have = kept + static_cast<std::size_t>(n);
    if (keplux::looks_like_credential(std::string_view(buffer.data(), have))) {
      found = true;
      break;
    }
    kept = std::min(have, kCarry);
    std::memmove(buffer.data(), buffer.data() + have - kept, kept);
  }
  ::close(fd);
  std::printf("%s\n", found ? "credential" : "clean");
  return 0;
}

int inmemory(const char* path) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return 1;
  std::string text;
  char chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  std::fclose(in);
  double best = 1e9;
  bool found = false;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    found = keplux::looks_like_credential(text);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: %.1f ms for %.0f MiB, %.2f GB/s (max RSS %ld MiB, file held whole)\n",
              found ? "credential" : "clean", best * 1e3, text.size() / 1048576.0,
              text.size() / best / 1e9, usage.ru_maxrss / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "generate") == 0) {
    const bool decoys = std::strcmp(argv[2], "decoys") == 0;
    if (!decoys && std::strcmp(argv[2], "plain") != 0) return usage();
    return generate(decoys, argv[3], std::atol(argv[4]));
  }
  if (argc == 3 && std::strcmp(argv[1], "scan") == 0) return scan(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "inmemory") == 0) return inmemory(argv[2]);
  return usage();
}

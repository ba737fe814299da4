// How a folder becomes a ZIP quickly and reproducibly.
//
// Each file is cut into fixed 1 MiB blocks that are compressed independently on worker
// threads, while this thread reads ahead and writes finished blocks strictly in list order.
// A file of one block is compressed whole with libdeflate (a complete Deflate stream). A larger
// file is compressed block by block with zlib the way pigz does it: every block is primed with
// the last 32 KiB of the block before it and ends with a sync flush, so the blocks concatenate
// into one stream, closed by an empty final block. The output depends only on the content and
// the fixed block size, never on which thread ran which block or when.
//
// Memory stays flat: at most a few blocks are in flight, whatever the size of the site.
#include "publish/folder_pack.h"

#include <libdeflate.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <deque>
#include <memory>

#include "files/folder.h"
#include "platform/utf8.h"
#include "secrets/credential_window.h"
#include "publish/job_pool.h"
#include "publish/zip_fd_io.h"

namespace keplux {

namespace {

constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kDictionaryBytes = 32768;
constexpr int kLevel = 6;
// Blocks compressed ahead of the writer: enough to keep the workers busy on small files.
constexpr size_t kMaxQueuedJobs = 64;
constexpr size_t kMaxQueuedBytes = 8 * kBlockBytes;

// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry: the same for every entry, so the
// archive does not change when only modification times do.
constexpr uLong kFixedDosDate = (((1980 - 1980) << 9) | (1 << 5) | 1) << 16;
constexpr uLong kRegularFileMode = 0100644;
constexpr int kMadeByUnix = (3 << 8) | 20;
constexpr int kUtf8NamesFlag = 1 << 11;

// The trailer of a block-compressed stream: an empty fixed-Huffman block marked final.
constexpr char kFinalEmptyBlock[] = {0x03, 0x00};

struct Block {
  std::string data;
  std::string dictionary;  // the end of the previous block of the same file, or empty
  bool whole = false;      // the file's only block
};

struct Compressed {
  std::string bytes;
  uLong crc = 0;
  uint64_t size = 0;
  bool ok = true;
};

struct DeflateFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Compressed compress_whole(const std::string& data) {
  thread_local std::unique_ptr<libdeflate_compressor, DeflateFree> compressor(
      libdeflate_alloc_compressor(kLevel));
  Compressed out;
  out.size = data.size();
  out.crc = libdeflate_crc32(0, data.data(), data.size());
  if (!compressor) {
    out.ok = false;
    return out;
  }
  out.bytes.resize(libdeflate_deflate_compress_bound(compressor.get(), data.size()));
  size_t n = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                         out.bytes.data(), out.bytes.size());
  out.ok = n != 0;
  out.bytes.resize(n);
  return out;
}

Compressed compress_part(const Block& block) {
  Compressed out;
  out.size = block.data.size();
  out.crc = libdeflate_crc32(0, block.data.data(), block.data.size());
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out.ok = false;
    return out;
  }
  if (!block.dictionary.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                         static_cast<uInt>(block.dictionary.size()));
  }
  out.bytes.resize(deflateBound(&z, block.data.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data.data()));
  z.avail_in = static_cast<uInt>(block.data.size());
  size_t produced = 0;
  do {
    if (produced == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + produced);
    z.avail_out = static_cast<uInt>(out.bytes.size() - produced);
    int rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) out.ok = false;
    produced = out.bytes.size() - z.avail_out;
  } while (out.ok && z.avail_out == 0);
  deflateEnd(&z);
  out.bytes.resize(produced);
  return out;
}

Compressed compress(const Block& block) {
  return block.whole ? compress_whole(block.data) : compress_part(block);
}

// Reads until `max` bytes or the end of the file.
bool read_up_to(int fd, std::string& into, size_t max) {
  into.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, into.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  into.resize(got);
  // A small file's block waits in the queue: don't let it keep a whole block's allocation.
  if (into.capacity() > 2 * got + 4096) into.shrink_to_fit();
  return true;
}

struct ZipCloser {
  void operator()(void* zip) const { zipClose(static_cast<zipFile>(zip), nullptr); }
};

// One step of the ordered output: a new entry, a compressed block, or the end of the entry.
struct Step {
  enum Kind { kOpen, kBlock, kClose } kind;
  std::string name;              // kOpen
  std::future<Compressed> data;  // kBlock
  bool multi_block = false;      // kClose: the stream needs its final empty block
  size_t input_bytes = 0;
};

class Packer {
 public:
  Packer(int out_fd, unsigned workers) : fd_(out_fd), pool_(workers) {}

  Result<void> run(const FolderHandle& folder, const std::vector<std::string>& files,
                   const ByteProgress& progress) {
    auto functions = fd_file_functions(&fd_);
    zip_.reset(zipOpen2_64("bundle", APPEND_STATUS_CREATE, nullptr, &functions));
    if (!zip_) return fail("Couldn't build the publication archive");

    for (const std::string& path : files) {
      auto file = open_file_in_folder(folder, path);
      if (!file) return fail(file.error());
      if (!is_valid_utf8(path)) return fail("Filenames must be UTF-8");
      steps_.push_back({Step::kOpen, path, {}, false, 0});
      if (auto read = read_file(file->get(), progress); !read) return read;
    }
    if (auto flushed = drain(0); !flushed) return flushed;

    void* zip = zip_.release();
    if (zipClose(static_cast<zipFile>(zip), nullptr) != ZIP_OK) {
      return fail("Couldn't finish the publication archive");
    }
    return {};
  }

 private:
  Result<void> read_file(int fd, const ByteProgress& progress) {
    CredentialWindow window;
    std::string current;
    std::string next;
    std::string dictionary;
    bool first = true;
    if (auto got = read_block(fd, current, window, progress); !got) return got;
    while (true) {
      bool last = current.size() < kBlockBytes;
      if (!last) {
        if (auto got = read_block(fd, next, window, progress); !got) return got;
        last = next.empty();
      }
      auto block = std::make_shared<Block>();
      block->whole = first && last;
      block->dictionary = std::move(dictionary);
      if (!last) dictionary.assign(current, current.size() - kDictionaryBytes);
      block->data = std::move(current);
      size_t bytes = block->data.size();
      steps_.push_back(
          {Step::kBlock, {}, pool_.submit([block] { return compress(*block); }), false, bytes});
      queued_jobs_ += 1;
      queued_bytes_ += bytes;
      if (auto flushed = drain(kMaxQueuedJobs); !flushed) return flushed;
      if (last) {
        steps_.push_back({Step::kClose, {}, {}, !first, 0});
        return {};
      }
      current = std::move(next);
      next.clear();
      first = false;
    }
  }

  Result<void> read_block(int fd, std::string& into, CredentialWindow& window,
                          const ByteProgress& progress) {
    if (!read_up_to(fd, into, kBlockBytes)) return fail("Couldn't read a publication file");
    total_ += into.size();
    if (total_ > kMaxPublicationBytes) return fail("The publication exceeds its safe size limit");
    if (window.found_in(into)) {
      return fail("A publication file appears to contain a private credential; nothing was uploaded");
    }
    if (progress && !into.empty()) progress(total_);
    return {};
  }

  // Writes finished steps in order until at most `max_jobs` blocks (and a bounded number of
  // bytes) are still queued.
  Result<void> drain(size_t max_jobs) {
    while (!steps_.empty() &&
           (max_jobs == 0 || queued_jobs_ > max_jobs || queued_bytes_ > kMaxQueuedBytes ||
            steps_.front().kind != Step::kBlock)) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (auto written = write(step); !written) return written;
    }
    return {};
  }

  Result<void> write(Step& step) {
    zipFile zip = static_cast<zipFile>(zip_.get());
    switch (step.kind) {
      case Step::kOpen: {
        zip_fileinfo info{};
        info.dosDate = kFixedDosDate;
        info.external_fa = kRegularFileMode << 16;
        if (zipOpenNewFileInZip4_64(zip, step.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, kLevel, 1, -MAX_WBITS, 8,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, kUtf8NamesFlag,
                                    0) != ZIP_OK) {
          return fail("Couldn't add a file to the publication archive");
        }
        entry_crc_ = 0;
        entry_size_ = 0;
        return {};
      }
      case Step::kBlock: {
        Compressed done = step.data.get();
        queued_jobs_ -= 1;
        queued_bytes_ -= step.input_bytes;
        if (!done.ok || !write_bytes(done.bytes)) {
          return fail("Couldn't build the publication archive");
        }
        entry_crc_ = crc32_combine(entry_crc_, done.crc, static_cast<z_off_t>(done.size));
        entry_size_ += done.size;
        return {};
      }
      case Step::kClose:
        if (step.multi_block && !write_bytes({kFinalEmptyBlock, sizeof kFinalEmptyBlock})) {
          return fail("Couldn't build the publication archive");
        }
        if (zipCloseFileInZipRaw64(zip, entry_size_, entry_crc_) != ZIP_OK) {
          return fail("Couldn't build the publication archive");
        }
        return {};
    }
    return {};
  }

  bool write_bytes(std::string_view bytes) {
    zipFile zip = static_cast<zipFile>(zip_.get());
    while (!bytes.empty()) {
      unsigned n = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30));
      if (zipWriteInFileInZip(zip, bytes.data(), n) != ZIP_OK) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  int fd_;
  // Declared before the pool so that the pool (whose destructor waits for running jobs) goes
  // first and no job outlives the steps that hold its future.
  std::deque<Step> steps_;
  JobPool<Compressed> pool_;
  std::unique_ptr<void, ZipCloser> zip_;
  size_t queued_jobs_ = 0;
  size_t queued_bytes_ = 0;
  uint64_t total_ = 0;
  uLong entry_crc_ = 0;
  uint64_t entry_size_ = 0;
};

}  // namespace

Result<void> pack_folder(const FolderHandle& folder, const std::vector<std::string>& files,
                         int out_fd, unsigned workers, const ByteProgress& progress) {
  Packer packer(out_fd, workers);
  return packer.run(folder, files, progress);
}

}  // namespace keplux

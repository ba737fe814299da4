/*
 * Streams a synthetic document of exactly shape.bytes bytes, either log-like text lines or a JSON
 * object with an items array followed by a padding string. A credential-shaped value can be
 * planted in one line or record near the middle. Every line and record has a fixed length, so the
 * constructor works out the record count, padding and planted index in advance. next_piece then
 * produces the document piece by piece, and read copies up to max bytes at a time, never going
 * past the total.
 */
#include "generated_document.h"

#include <algorithm>
#include <cstdio>

namespace keplux::devgw {
namespace {

constexpr std::string_view kHead = R"({"items":[)";
constexpr std::string_view kPaddingStart = R"(],"padding":")";
constexpr std::string_view kEnd = R"("})";
// Shaped like a management key; it never was one.
constexpr std::string_view kSampleKey =
    "kpx01.samplesample.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::size_t kPaddingPiece = 65536;

// Every record and line has a fixed length, so sizes can be computed up front.
std::string record(std::uint64_t i, PlantedCredential planted) {
  char id[16];
  // Taking i modulo 100000000 keeps the ID at "i" plus eight digits, which fits the 16-byte buffer
  // and keeps every record the same length.
  std::snprintf(id, sizeof id, "i%08llu", static_cast<unsigned long long>(i % 100000000));
  std::string text = R"({"id":")";
  text += id;
  switch (planted) {
    case PlantedCredential::kNone:
      text += R"(","name":"generated item","tags":["alpha","beta","gamma"],"size":12345,)"
              R"("ratio":0.5,"active":true,"owner":null,"nested":{"level":{"depth":2}}})";
      break;
    case PlantedCredential::kSecretMember:
      text += R"(","deep":{"level1":{"level2":{"level3":{"password":"sample-only"}}}}})";
      break;
    case PlantedCredential::kKeyValue:
      text += R"(","deep":{"level1":{"level2":{"level3":{"note":")";
      text += kSampleKey;
      text += R"("}}}}})";
      break;
  }
  return text;
}

// A plain line is 79 bytes: 40 of prefix, 9 of ID and 30 of status text.
std::string line(std::uint64_t i, PlantedCredential planted) {
  char id[16];
  std::snprintf(id, sizeof id, "i%08llu", static_cast<unsigned long long>(i % 100000000));
  std::string text = "2027-01-15T08:00:00Z info served /items/";
  text += id;
  switch (planted) {
    case PlantedCredential::kNone:
      text += " status=200 bytes=12345 ms=12\n";
      break;
    case PlantedCredential::kSecretMember:
      text += " password=sample-only\n";
      break;
    case PlantedCredential::kKeyValue:
      text += " key=";
      text += kSampleKey;
      text += '\n';
      break;
  }
  return text;
}

std::uint64_t frame_bytes() { return kHead.size() + kPaddingStart.size() + kEnd.size(); }

}  // namespace

std::uint64_t minimum_document_bytes(const DocumentShape& shape) {
  const bool planted = shape.credential != PlantedCredential::kNone;
  // Plain text has no minimum because any cut is allowed; a planted text line must appear whole.
  if (shape.kind == DocumentKind::kText) return planted ? line(0, shape.credential).size() : 0;
  return frame_bytes() + (planted ? record(0, shape.credential).size() : 0);
}

GeneratedDocument::GeneratedDocument(const DocumentShape& shape) : shape_(shape) {
  const bool planted = shape.credential != PlantedCredential::kNone;
  if (shape.kind == DocumentKind::kText) {
    // Whole lines while they fit; the last one is cut at the size asked for. The planted line
    // sits in the middle of the whole lines.
    const std::uint64_t plain = line(0, PlantedCredential::kNone).size();
    // The extra record is the partial last line. For example, 200 bytes gives 200/79 + 1 = 3
    // lines: two whole ones (158 bytes), then 42 bytes of the third, cut by read. The planted line
    // goes at index 2/2 = 1.
    records_ = shape.bytes / plain + 1;
    planted_at_ = planted ? (shape.bytes / plain) / 2 : records_;
    if (planted && shape.bytes < plain) planted_at_ = 0;
    return;
  }
  // A plain record is 157 bytes, plus one for the comma that separates it from the record before.
  const std::uint64_t plain = record(0, PlantedCredential::kNone).size() + 1;  // with its comma
  const std::uint64_t extra = planted ? record(0, shape.credential).size() : 0;
  // shape.bytes must be at least minimum_document_bytes(shape), or this unsigned subtraction wraps
  // around.
  std::uint64_t room = shape.bytes - frame_bytes() - extra;
  // The planted record needs no comma when it is the only one.
  records_ = (planted ? 1 : 0) + (room + (planted ? 0 : 1)) / plain;
  std::uint64_t used = frame_bytes() + extra;
  // Every record other than the planted one is counted with its comma; when nothing is planted,
  // the first record's missing comma is subtracted.
  if (records_ > (planted ? 1 : 0)) used += (records_ - (planted ? 1 : 0)) * plain - (planted ? 0 : 1);
  padding_ = shape.bytes - used;
  planted_at_ = planted ? records_ / 2 : records_;
}

void GeneratedDocument::next_piece() {
  piece_.clear();
  piece_offset_ = 0;
  if (shape_.kind == DocumentKind::kText) {
    const std::uint64_t i = next_record_++;
    piece_ = line(i, i == planted_at_ ? shape_.credential : PlantedCredential::kNone);
    return;
  }
  // Stages: head, records, padding start, padding, end.
  while (piece_.empty() && stage_ < 5) {
    switch (stage_) {
      case 0:
        piece_ = kHead;
        ++stage_;
        break;
      case 1:
        if (next_record_ == records_) {
          ++stage_;
          break;
        }
        // The comma goes before each record after the first, so the array never ends with a
        // trailing comma.
        if (next_record_ > 0) piece_ = ",";
        piece_ += record(next_record_,
                         next_record_ == planted_at_ ? shape_.credential : PlantedCredential::kNone);
        ++next_record_;
        break;
      case 2:
        piece_ = kPaddingStart;
        ++stage_;
        break;
      case 3:
        if (padding_ == 0) {
          ++stage_;
          break;
        }
        // Padding goes out in runs of 'x' of at most 64 KiB, so no single piece holds all of it.
        piece_.assign(static_cast<std::size_t>(std::min<std::uint64_t>(padding_, kPaddingPiece)), 'x');
        padding_ -= piece_.size();
        break;
      case 4:
        piece_ = kEnd;
        ++stage_;
        break;
    }
  }
}

void GeneratedDocument::read(std::string& out, std::size_t max) {
  while (max > 0 && !done()) {
    if (piece_offset_ == piece_.size()) next_piece();
    // The third bound caps output at shape.bytes; in text mode this is what cuts the last line
    // short.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
        {piece_.size() - piece_offset_, max, shape_.bytes - produced_}));
    out.append(piece_, piece_offset_, n);
    piece_offset_ += n;
    produced_ += n;
    max -= n;
  }
}

}  // namespace keplux::devgw

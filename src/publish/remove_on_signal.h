// Taking a work file along when a signal ends the process. The bundle can be as large as the
// whole site, and packing or uploading it can take minutes: a Ctrl-C then must not leave it in
// the data directory for good. Signals that are ignored stay ignored, and signals that already
// have a handler keep it; only a default (fatal) disposition is wrapped, and the handler does
// nothing but unlink the registered files before the signal takes its default course.
#pragma once

#include <string_view>

namespace keplux {

class RemoveOnSignal {
 public:
  RemoveOnSignal() = default;
  // REQUIRES: `dir_fd` stays open until this object goes away or is moved from.
  RemoveOnSignal(int dir_fd, std::string_view name);
  RemoveOnSignal(RemoveOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  RemoveOnSignal& operator=(RemoveOnSignal&&) = delete;
  ~RemoveOnSignal();

 private:
  int slot_ = -1;  // -1: nothing registered (no free slot, or moved from)
};

}  // namespace keplux

// Memory that outlives the process that writes it: a sealed memory file
// (memfd) mapped shared, whose descriptor another process can hold and map
// again. What a process wrote is in the file the instant the store retires,
// so a kill at any instruction loses nothing already stored.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace dudave::os {

class SharedMem {
 public:
  // A new zero-filled memory file of `bytes`, mapped; sealed against
  // shrinking and growing, so no holder's mapping can lose its pages.
  static Result<SharedMem> create(const std::string& name, size_t bytes);
  // Maps an existing memory file whole; fails unless it is sealed against
  // shrinking (otherwise its maker could cut our mapping from under us).
  static Result<SharedMem> adopt(UniqueFd fd);
  // Private anonymous memory of the same shape, for when no memory file can
  // be made: it works alike but dies with the process.
  static Result<SharedMem> anonymous(size_t bytes);

  SharedMem() = default;
  ~SharedMem();
  SharedMem(SharedMem&& o) noexcept;
  SharedMem& operator=(SharedMem&& o) noexcept;
  SharedMem(const SharedMem&) = delete;
  SharedMem& operator=(const SharedMem&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // The memory file, or -1 for anonymous memory.
  int fd() const { return fd_.get(); }

 private:
  // The whole file mapped shared, owned by the result.
  static Result<SharedMem> mapped(UniqueFd fd, size_t bytes);
  UniqueFd fd_;
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace dudave::os

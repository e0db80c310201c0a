/*
 * Makes and maps memory that is read through one pointer and size, backed by a memfd or by private
 * anonymous pages. create and adopt each bring a descriptor to a state where its size cannot drop,
 * then hand it to mapped, which builds the object. The object owns mapping and descriptor
 * together, and a null data_ marks one that has nothing to unmap.
 */
#include "os/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dudave::os {

namespace {

Result<char*> mapShared(int fd, size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(sysError(errno, "mmap"));
  return static_cast<char*>(p);
}

}  // namespace

Result<SharedMem> SharedMem::mapped(UniqueFd fd, size_t bytes) {
  auto p = mapShared(fd.get(), bytes);
  if (!p) return fail(p.error());
  SharedMem m;
  // Ownership moves only once the mapping exists, so a failed mmap leaves the descriptor with the
  // parameter.
  m.fd_ = std::move(fd);
  m.data_ = *p;
  m.size_ = bytes;
  return m;
}

Result<SharedMem> SharedMem::create(const std::string& name, size_t bytes) {
  UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(sysError(errno, "memfd_create"));
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return fail(sysError(errno, "ftruncate"));
  // Sealing must follow ftruncate, since the grow seal would refuse the resize. F_SEAL_SEAL then
  // fixes the set of seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return fail(sysError(errno, "seal"));
  return mapped(std::move(fd), bytes);
}

Result<SharedMem> SharedMem::adopt(UniqueFd fd) {
  int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0) return fail(sysError(errno, "seals"));
  if (!(seals & F_SEAL_SHRINK)) return fail("memory file: not sealed against shrinking");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError(errno, "fstat"));
  // Zero must be caught here because mmap rejects a length of 0.
  if (st.st_size <= 0) return fail("memory file: empty");
  auto bytes = static_cast<size_t>(st.st_size);
  return mapped(std::move(fd), bytes);
}

Result<SharedMem> SharedMem::anonymous(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(sysError(errno, "mmap"));
  SharedMem m;
  m.data_ = static_cast<char*>(p);
  m.size_ = bytes;
  return m;
}

SharedMem::~SharedMem() {
  if (data_) ::munmap(data_, size_);
}

// The source is left with null and 0, so its destructor unmaps nothing.
SharedMem::SharedMem(SharedMem&& o) noexcept
    : fd_(std::move(o.fd_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

SharedMem& SharedMem::operator=(SharedMem&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    fd_ = std::move(o.fd_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

}  // namespace dudave::os

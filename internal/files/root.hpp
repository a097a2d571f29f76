// The confined share root: one opened directory through which every name of
// the file API is resolved. Each name is resolved by the kernel with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so neither "..", nor an
// absolute or outward symbolic link, nor a directory swapped for a link
// during a request can reach outside. Operations on a final name (exclusive
// create, mkdir, link, unlink, metadata without following) run as *at()
// calls on its parent directory, itself opened that way, so the final name
// is never followed out either. A name that would escape fails like a
// missing one. Where openat2 answers ENOSYS (kernels before 5.6, or a
// system-call filter such as systemd's RestrictSUIDSGID=, which refuses it
// so that callers fall back to openat), names are walked one segment at a
// time with openat(O_NOFOLLOW), links read and resolved by hand under the
// same rules.
//
// Names given here are share paths that already passed `valid` ("." or
// "/"-joined segments, never "." or ".." segments).
//
// Thread-safety: every method may be called from any number of threads at
// once; the root descriptor is only read until close().
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"

namespace quorvane::files {

class Root {
 public:
  // Opens `dir` (relative to the working directory when not absolute) as
  // the share root. On failure returns "open DIR: reason".
  static Result<Root> open(const std::string& dir);

  Root(Root&&) = default;
  Root& operator=(Root&&) = default;

  // Opens `name` (a final symbolic link followed, inside the root) for
  // reading when it is a regular file or a directory. Anything else (FIFO,
  // device, socket) is located but never opened, so no driver runs and no
  // FIFO writer wakes: the result is then an O_PATH handle that fstat()
  // describes and that cannot be read. Fails with errno text.
  Result<Fd> openRead(std::string_view name) const;

  // Creates `name` directly in the root, write-only and exclusive (never
  // replaces or follows anything), with `mode`.
  Result<Fd> createExclusive(std::string_view name, mode_t mode) const;

  // Metadata of `name` itself (a final symbolic link is not followed).
  Result<struct stat> lstat(std::string_view name) const;

  // Makes one directory; the parent must exist, the name must not.
  Result<void> mkdir(std::string_view name, mode_t mode) const;

  // Gives the file `from` the second name `to`; fails when `to` exists or
  // its parent is missing. A final symbolic link `from` is not followed.
  Result<void> link(std::string_view from, std::string_view to) const;

  // Removes a file, a symbolic link itself, or an empty directory.
  Result<void> remove(std::string_view name) const;

  // Flushes the folder that holds `name` to stable storage, so that a name
  // made or removed there survives a crash. Fails with errno text.
  Result<void> syncFolderOf(std::string_view name) const;

  // Closes the root; later operations fail.
  Result<void> close() { return fd_.close(); }

  // Sees each name change and folder flush as it succeeds: ("link", new
  // name), ("remove", name), ("sync", folder flushed, "." for the root).
  // Lets tests check the order of the steps that make an upload durable.
  // Set it before requests start; it is then only read.
  using StepObserver = std::function<void(std::string_view step, std::string_view name)>;
  void observeSteps(StepObserver observer) { observer_ = std::move(observer); }

 private:
  explicit Root(Fd fd) : fd_(std::move(fd)) {}
  // Opens the directory that holds `name`'s last segment; returns it with
  // that segment.
  Result<std::pair<Fd, std::string>> parentOf(std::string_view name) const;

  void step(std::string_view what, std::string_view name) const {
    if (observer_) observer_(what, name);
  }

  Fd fd_;
  StepObserver observer_;
};

}  // namespace quorvane::files

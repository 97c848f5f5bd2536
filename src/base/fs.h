#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ad {

/// Creates `path` and every missing ancestor, new directories with mode 0777
/// before the umask, and returns the directories it made, outermost first.
/// An existing directory, or the empty path (the working directory), is
/// success; an existing non-directory fails with the OS error ("File exists
/// (os error 17)"). Errors are the OS error unchanged. Blocking; any thread.
Result<std::vector<std::string>> create_dir_all(const std::string& path);

/// Makes sure descriptors 0, 1 and 2 are open. One that the parent left
/// closed is taken by /dev/null opened read-only, so that files the run
/// opens never land on it (events would be written into them) and writes to
/// it still fail. Call once at start-up, before any file is opened.
void reserve_standard_fds();

/// Raises the soft limit on open descriptors to the hard limit. A run keeps
/// up to two connections per worker plus the files it writes open, and
/// running out shows only as connection failures that do not name the
/// cause. Best effort; call once at start-up.
void raise_open_file_limit();

/// Writes all of `bytes` to `fd`, going on after partial writes and EINTR.
/// Fails with the OS error of the write(2) that failed; what came before it
/// stays written. Blocking; any thread.
Status write_all(int fd, std::string_view bytes);

/// Writes `pieces` one after the other to `fd` from file offset `offset`
/// (the descriptor's own offset is neither used nor moved), going on after
/// partial writes and EINTR. Fails with the OS error of the pwritev(2) that
/// failed; what came before it stays written. Blocking; any thread.
Status write_all_at(int fd, std::span<const std::string_view> pieces,
                    uint64_t offset);

}  // namespace ad

/*
 * Decides by errno alone; ENOENT, ENOSPC and other codes unlisted here return false.
 */
#include "output/staging.h"

#include <cerrno>

namespace ad {

bool is_name_error(const Error& error) {
  switch (error.os_error()) {
    case EISDIR:
    case ENOTDIR:
    case EEXIST:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

}  // namespace ad

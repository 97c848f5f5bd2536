/*
 * Wraps a mapping in a shared owner whose deleter keeps `mapped`, since munmap needs the mapping's
 * length, not the view's.
 */
#include "base/buffer.h"

#include <sys/mman.h>

namespace ad {

Buffer Buffer::adopt_mapped(char* data, size_t size, size_t mapped) {
  Buffer out;
  out.owner_ = std::shared_ptr<const void>(data, [mapped](const void* p) {
    ::munmap(const_cast<void*>(p), mapped);
  });
  out.view_ = std::string_view(data, size);
  return out;
}

}  // namespace ad

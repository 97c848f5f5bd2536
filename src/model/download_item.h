#pragma once

#include <string>

#include "base/buffer.h"

namespace ad {

/// One output document: `name` is a relative path with "/" separators whose
/// first piece is the filing date; `bytes` is the whole content.
struct DownloadItem {
  std::string name;
  Buffer bytes;
};

}  // namespace ad

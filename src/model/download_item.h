#pragma once

#include <memory>
#include <string>

#include "base/buffer.h"
#include "model/streamed_file.h"

namespace ad {

/// One output document: `name` is a relative path with "/" separators whose
/// first piece is the filing date; `bytes` is the whole content, or, for a
/// document too big to hold, `file` holds it and `bytes` is empty.
struct DownloadItem {
  std::string name;
  Buffer bytes;
  std::shared_ptr<StreamedFile> file = nullptr;
};

}  // namespace ad

#include "filing/submission_road.h"

#include <optional>
#include <string>
#include <utility>

#include "base/debug_quote.h"
#include "filing/decompress.h"
#include "filing/names.h"
#include "filing/run_blocking.h"
#include "filing/tar_reader.h"

namespace ad {

namespace {

using Items = std::vector<DownloadItem>;

// Stored by the archive as plain JSON, never compressed.
constexpr std::string_view kMetadataName = "metadata.json";

}  // namespace

Result<Items> extract_submission(Job job, Buffer archive, bool decompress) {
  TarReader reader(std::move(archive));
  Items items;
  for (;;) {
    Result<std::optional<TarMember>> next = reader.next();
    if (!next) return std::move(next).error();
    if (!*next) return items;
    TarMember& member = **next;
    if (!member.is_regular()) continue;
    // A name that cannot be stored is no document: skipped, not failed.
    Result<std::string> name = file_name(member.path);
    if (!name || !is_valid_utf8(*name)) continue;

    Buffer bytes = std::move(member.content);
    std::string output = *name;
    if (*name != kMetadataName) {
      if (decompress) {
        Result<Buffer> plain = ad::decompress(std::move(bytes));
        if (!plain) return std::move(plain).error();
        bytes = std::move(*plain);
      }
      output = document_output_name(*name, decompress);
    }
    items.push_back({join_item_name({job.filingDate, job.accession, output}),
                     std::move(bytes)});
  }
}

boost::asio::awaitable<Result<Items>> submission_road(Job job,
                                                      const JobContext& ctx) {
  std::string url = ctx.endpoints.tar_base_url + "/" + job.filingDate + "/" +
                    job.accession + ".tar";
  Result<Buffer> archive = co_await get_full(*ctx.client, std::move(url));
  if (!archive) co_return std::move(archive).error();

  // Built as a named object: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  auto work = [job = std::move(job), bytes = std::move(*archive),
               decompress = ctx.decompress]() mutable {
    return extract_submission(std::move(job), std::move(bytes), decompress);
  };
  co_return co_await run_blocking(*ctx.limiter, *ctx.pool, std::move(work));
}

}  // namespace ad

/*
 * Fetches the first member of a job's tar archive without downloading the rest. The size read from
 * the first range sets the bounds of the second, so the two requests run one after the other, and
 * the content becomes an item only once it has passed the JSON check.
 */
#include "filing/metadata_road.h"

#include <cstdint>
#include <string>
#include <utility>

#include "fetch/archive_fetch.h"
#include "format/json_document.h"
#include "format/metadata_size.h"
#include "format/names.h"

namespace ad {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<DownloadItem>>> metadata_road(
    Job job, const JobContext& ctx) {
  std::string url = ctx.endpoints.tar_url(job.filingDate, job.accession);

  // A copy is moved into each request, since `url` is needed again for the second range and the
  // error message.
  std::string header_url = url;
  Result<Buffer> header =
      co_await get_range(*ctx.client, std::move(header_url), 0,
                         kMetadataHeaderSize, ctx.retrier.get());
  if (!header) co_return std::move(header).error();
  Result<uint64_t> size = metadata_size(header->view());
  if (!size) co_return std::move(size).error();
  header = Buffer();  // the head is not needed past its size

  Buffer content;
  // An empty member needs no request, but its empty content still meets the JSON check below.
  if (*size != 0) {
    std::string member_url = url;
    Result<Buffer> member = co_await get_range(
        *ctx.client, std::move(member_url), kMetadataHeaderSize,
        kMetadataHeaderSize + *size, ctx.retrier.get());
    if (!member) co_return std::move(member).error();
    content = std::move(*member);
  }

  if (Status json = check_json_document(content.view()); !json) {
    co_return std::move(json).error().with_context("invalid metadata.json: " +
                                                   url);
  }
  std::vector<DownloadItem> items;
  items.push_back(
      {join_item_name({job.filingDate, job.accession, kMetadataMemberName}),
       std::move(content)});
  co_return items;
}

}  // namespace ad

// Prints what one pending job costs in memory: the Job record as the
// manifest reader stores it, plus the heap blocks of its texts (glibc
// chunks: the usable size plus the 8-byte size field), for the filing date
// and accession given on the command line.
#include <malloc.h>

#include <cstdio>
#include <string>

#include "model/job.h"

namespace {

// Heap bytes behind a string: none while it fits the in-object buffer.
size_t heap_bytes(const std::string& s) {
  const char* inside = reinterpret_cast<const char*>(&s);
  bool in_object = s.data() >= inside && s.data() < inside + sizeof s;
  return in_object ? 0 : malloc_usable_size(const_cast<char*>(s.data())) + 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: job_size FILING_DATE ACCESSION\n");
    return 2;
  }
  ad::Job job;
  job.filingDate = argv[1];
  job.accession = argv[2];
  // Assigned into an empty string, as the manifest reader does: a text
  // longer than the 15-byte in-object buffer gets at least twice that.
  size_t heap = heap_bytes(job.filingDate) + heap_bytes(job.accession);
  size_t fields = job.filingDate.size() + job.accession.size();
  std::printf(
      "sizeof_job=%zu heap=%zu fields=%zu overhead=%zu "
      "accession_capacity=%zu\n",
      sizeof(ad::Job), heap, fields, sizeof(ad::Job) + heap - fields,
      job.accession.capacity());
}

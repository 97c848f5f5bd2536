#pragma once

#include <span>
#include <string_view>

namespace ad {

/// One embedded root: its certificate in DER and the hash of its subject
/// name as `X509_NAME_hash_ex` computes it, recorded when the binary was
/// built so that finding a root by subject decodes nothing but matches.
struct EmbeddedRoot {
  unsigned long subject_hash;
  std::string_view der;
};

/// The public root certification authorities the client trusts: the Mozilla
/// set as Debian's ca-certificates shipped it on the build machine, embedded
/// into the binary so that the host's store is never consulted. Never
/// empty (the build fails instead). Static storage; any thread.
std::span<const EmbeddedRoot> embedded_roots();

}  // namespace ad

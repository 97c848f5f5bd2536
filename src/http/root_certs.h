#pragma once

#include <string_view>

namespace ad {

/// The public root certification authorities the client trusts: the PEM
/// text of the Mozilla set as Debian's ca-certificates shipped it on the
/// build machine, embedded into the binary when it was built so that the
/// host's store is never consulted. Static storage; any thread.
std::string_view builtin_root_certs_pem();

}  // namespace ad

#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace ad {

/// Names the environment variable with a PEM file of further trusted roots.
inline constexpr const char* kExtraCaFileVar = "VELMARIK_EXTRA_CA_FILE";

struct X509StoreFree {
  void operator()(X509_STORE* store) const;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

/// The roots the client trusts: the embedded set (http/root_certs.h) plus
/// every certificate of the PEM file that `kExtraCaFileVar` names in `env`,
/// when set and not empty; never the host's store. A trusted intermediate
/// may end a chain. An embedded root is decoded and cached in the store only
/// when verification first looks for its subject, on whichever thread
/// verifies (several may at once). Fails when the store cannot be set up,
/// or when the extra file cannot be read, does not parse or holds no
/// certificate: those messages start with the variable's name and name the
/// file. Blocking (it reads the file); any thread. The caller owns the
/// store; OpenSSL's reference count lets connections share it.
Result<X509StorePtr> build_root_store(const EnvLookup& env);

}  // namespace ad

#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace ad {

/// A PEM file of roots trusted besides the embedded set: its path (none
/// when empty), and the name of the setting that gave it, which starts the
/// messages about the file.
struct ExtraRoots {
  std::string file = {};
  std::string setting = {};
};

struct X509StoreFree {
  void operator()(X509_STORE* store) const;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

/// The roots the client trusts: the embedded set (http/root_certs.h) plus
/// every certificate of `extra.file`, when not empty; never the host's
/// store. A trusted intermediate
/// may end a chain. An embedded root is decoded and cached in the store only
/// when verification first looks for its subject, on whichever thread
/// verifies (several may at once). Fails when the store cannot be set up,
/// or when the extra file cannot be read, does not parse or holds no
/// certificate: those messages start with `extra.setting` and name the
/// file. Blocking (it reads the file); any thread. The caller owns the
/// store; OpenSSL's reference count lets connections share it.
Result<X509StorePtr> build_root_store(const ExtraRoots& extra);

}  // namespace ad

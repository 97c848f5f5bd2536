#include "http/trust_store.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "http/root_certs.h"

namespace ad {

namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Adds every embedded root whose subject is `name` to `store`; returns
// whether any matched. Roots that share a subject (cross-signed ones) all go
// in, so that the store can pick among them.
bool add_embedded_roots_named(X509_STORE* store, const X509_NAME* name) {
  int hashed = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (hashed != 1) return false;
  bool found = false;
  for (const EmbeddedRoot& root : embedded_roots()) {
    if (root.subject_hash != hash) continue;
    auto* der = reinterpret_cast<const unsigned char*>(root.der.data());
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(root.der.size()));
    // The hash only narrows the search: different names may share one.
    if (cert != nullptr &&
        X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 &&
        X509_STORE_add_cert(store, cert) == 1) {
      found = true;
    }
    X509_free(cert);
  }
  return found;
}

// The lookup OpenSSL asks when the store holds no certificate named `name`.
// Decoding only the roots a chain needs spares every start-up the decoding
// of the whole set. Runs on whichever thread verifies a chain, possibly
// several at once: the table is immutable and the store locks itself.
int find_embedded_root(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type,
                       const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!add_embedded_roots_named(store, name)) return 0;
  X509* cert = nullptr;
  if (X509_STORE_lock(store) == 1) {
    cert = X509_OBJECT_get0_X509(X509_OBJECT_retrieve_by_subject(
        X509_STORE_get0_objects(store), X509_LU_X509, name));
    X509_STORE_unlock(store);
  }
  // `ret` borrows the store's reference, as OpenSSL's own lookups leave it:
  // the caller takes a reference of its own. The store never drops a
  // certificate, so the borrowed one stays alive.
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  X509_free(cert);
  return 1;
}

X509_LOOKUP_METHOD* embedded_roots_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("embedded roots");
    if (m != nullptr &&
        X509_LOOKUP_meth_set_get_by_subject(m, &find_embedded_root) != 1) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// Adds every certificate of the PEM `text` to `store`; returns how many.
Result<int> add_pem_certs(X509_STORE* store, std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return Error(openssl_error_text());
  STACK_OF(X509_INFO)* infos =
      PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return Error(openssl_error_text());
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) {
      ++added;
      // The store answers a subject it holds without asking the lookup, so
      // embedded roots of the same subject must be there already.
      add_embedded_roots_named(store, X509_get_subject_name(info->x509));
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return added;
}

Result<std::string> read_whole_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

}  // namespace

void X509StoreFree::operator()(X509_STORE* store) const {
  X509_STORE_free(store);
}

Result<X509StorePtr> build_root_store(const ExtraRoots& extra) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return Error("cannot create a certificate store");
  // Matches curl's own default: a trusted intermediate may end a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_LOOKUP_METHOD* lookup = embedded_roots_lookup();
  if (lookup == nullptr ||
      X509_STORE_add_lookup(store.get(), lookup) == nullptr) {
    return Error("the built-in root certificates cannot be loaded");
  }
  if (extra.file.empty()) return store;
  Result<std::string> text = read_whole_file(extra.file);
  if (!text.ok()) {
    return std::move(text).error().with_context(extra.setting +
                                                ": cannot read " + extra.file);
  }
  Result<int> added = add_pem_certs(store.get(), *text);
  if (!added.ok()) {
    return std::move(added).error().with_context(
        extra.setting + ": invalid PEM file " + extra.file);
  }
  if (*added == 0) {
    return Error(extra.setting + ": no certificate in " + extra.file);
  }
  return store;
}

}  // namespace ad

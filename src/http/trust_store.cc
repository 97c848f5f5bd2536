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

Result<X509StorePtr> build_root_store(const EnvLookup& env) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return Error("cannot create a certificate store");
  // Matches curl's own default: a trusted intermediate may end a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  Result<int> builtin = add_pem_certs(store.get(), builtin_root_certs_pem());
  if (!builtin.ok() || *builtin == 0) {
    return Error("the built-in root certificates cannot be loaded");
  }
  std::optional<std::string> extra = env(kExtraCaFileVar);
  if (!extra || extra->empty()) return store;
  Result<std::string> text = read_whole_file(*extra);
  if (!text.ok()) {
    return std::move(text).error().with_context(std::string(kExtraCaFileVar) +
                                                ": cannot read " + *extra);
  }
  Result<int> added = add_pem_certs(store.get(), *text);
  if (!added.ok()) {
    return std::move(added).error().with_context(
        std::string(kExtraCaFileVar) + ": invalid PEM file " + *extra);
  }
  if (*added == 0) {
    return Error(std::string(kExtraCaFileVar) + ": no certificate in " +
                 *extra);
  }
  return store;
}

}  // namespace ad

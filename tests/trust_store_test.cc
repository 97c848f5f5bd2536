#include "http/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/root_certs.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

struct CtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<X509_STORE_CTX, CtxFree>;

CertPtr decode(const EmbeddedRoot& root) {
  auto* der = reinterpret_cast<const unsigned char*>(root.der.data());
  return CertPtr(d2i_X509(nullptr, &der, static_cast<long>(root.der.size())));
}

CertPtr read_pem_cert(const std::string& path) {
  std::string text = testing::read_file(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// A store with the embedded roots and those of `extra_file`, when given.
X509StorePtr make_store(std::string extra_file = "") {
  Result<X509StorePtr> store =
      build_root_store({std::move(extra_file), "EXTRA"});
  EXPECT_TRUE(store.ok()) << store.error().joined();
  return store.ok() ? std::move(*store) : nullptr;
}

// A context verifying `cert` against `store`, ignoring validity dates so
// that the embedded roots' expiry does not age the tests.
CtxPtr make_ctx(X509_STORE* store, X509* cert) {
  CtxPtr ctx(X509_STORE_CTX_new());
  EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store, cert, nullptr), 1);
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  return ctx;
}

// How many certificates the store yields for `name`, looking it up first.
int count_named(X509_STORE* store, X509* cert, const X509_NAME* name) {
  CtxPtr ctx = make_ctx(store, cert);
  STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx.get(), name);
  int count = sk_X509_num(found);
  sk_X509_pop_free(found, X509_free);
  return count;
}

// Every embedded root is found by its subject when a chain ends in it, with
// every other root of the same subject (the set holds cross-signed twins).
TEST(TrustStoreTest, FindsEachEmbeddedRootWithItsTwins) {
  std::vector<CertPtr> roots;
  for (const EmbeddedRoot& root : embedded_roots()) {
    roots.push_back(decode(root));
    ASSERT_NE(roots.back(), nullptr);
  }
  X509StorePtr store = make_store();
  ASSERT_NE(store, nullptr);
  for (size_t i = 0; i < roots.size(); ++i) {
    X509* root = roots[i].get();
    const X509_NAME* subject = X509_get_subject_name(root);
    int twins = 0;
    for (const CertPtr& other : roots) {
      twins += X509_NAME_cmp(X509_get_subject_name(other.get()), subject) == 0;
    }
    EXPECT_EQ(count_named(store.get(), root, subject), twins) << i;

    CtxPtr ctx = make_ctx(store.get(), root);
    X509* issuer = nullptr;
    ASSERT_EQ(X509_STORE_CTX_get1_issuer(&issuer, ctx.get(), root), 1) << i;
    // The root itself, or a twin holding the same key.
    EXPECT_EQ(X509_check_issued(issuer, root), X509_V_OK) << i;
    X509_free(issuer);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << i << ": "
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }
}

// The test CA is no embedded root: its server's certificate verifies only
// when the extra CA file names it.
TEST(TrustStoreTest, TrustsAForeignIssuerOnlyFromTheExtraFile) {
  CertPtr server = read_pem_cert(testing::test_certs().server_cert);
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name;
    std::string extra_file;
    bool trusted;
  };
  const Case cases[] = {
      {"embedded roots only", "", false},
      {"another CA in the extra file", testing::test_certs().other_ca_file,
       false},
      {"its CA in the extra file", testing::test_certs().ca_file, true},
  };
  for (const Case& c : cases) {
    X509StorePtr store = make_store(c.extra_file);
    ASSERT_NE(store, nullptr) << c.name;
    CtxPtr ctx = make_ctx(store.get(), server.get());
    X509* issuer = nullptr;
    EXPECT_EQ(X509_STORE_CTX_get1_issuer(&issuer, ctx.get(), server.get()),
              c.trusted ? 1 : 0)
        << c.name;
    X509_free(issuer);
    EXPECT_EQ(X509_verify_cert(ctx.get()), c.trusted ? 1 : 0) << c.name;
    if (!c.trusted) {
      EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()),
                X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
          << c.name;
    }
  }
}

// A certificate of the extra file that bears an embedded root's subject
// must not hide that root: the store answers a subject it already holds
// without asking for more.
TEST(TrustStoreTest, KeepsAnEmbeddedRootNamedLikeAnExtraCertificate) {
  CertPtr root = decode(embedded_roots().front());
  ASSERT_NE(root, nullptr);
  const X509_NAME* subject = X509_get_subject_name(root.get());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  CertPtr impostor(X509_new());
  ASN1_INTEGER_set(X509_get_serialNumber(impostor.get()), 1);
  X509_set_subject_name(impostor.get(), subject);
  X509_set_issuer_name(impostor.get(), subject);
  X509_gmtime_adj(X509_getm_notBefore(impostor.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(impostor.get()), 3600);
  X509_set_pubkey(impostor.get(), key);
  ASSERT_GT(X509_sign(impostor.get(), key, EVP_sha256()), 0);
  EVP_PKEY_free(key);

  testing::TempDir dir;
  BIO* bio = BIO_new_file((dir / "extra.pem").c_str(), "w");
  ASSERT_EQ(PEM_write_bio_X509(bio, impostor.get()), 1);
  BIO_free(bio);

  X509StorePtr store = make_store(dir / "extra.pem");
  ASSERT_NE(store, nullptr);
  int embedded = 0;
  for (const EmbeddedRoot& other : embedded_roots()) {
    CertPtr cert = decode(other);
    embedded += X509_NAME_cmp(X509_get_subject_name(cert.get()), subject) == 0;
  }
  EXPECT_EQ(count_named(store.get(), root.get(), subject), embedded + 1);
  CtxPtr ctx = make_ctx(store.get(), root.get());
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace
}  // namespace ad

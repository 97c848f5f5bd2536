// Build tool: writes the C++ source that embeds a PEM bundle of root
// certificates (http/root_certs.h). Each root goes in as its DER bytes with
// the hash of its subject, so that the client decodes a root only when a
// handshake looks for that subject.
//
// Usage: embed_roots INPUT.pem OUTPUT.cc. Exits 1, with a message on
// standard error, when the bundle cannot be read, a certificate does not
// parse, a block is damaged or the bundle holds none.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "embed_roots: %s\n", message.c_str());
  return 1;
}

// A C++ string literal of `bytes`; octal escapes, since a hex escape would
// swallow a following hex digit.
std::string literal(const unsigned char* bytes, long size) {
  std::string out = "\"";
  for (long i = 0; i < size; ++i) {
    if (i > 0 && i % 32 == 0) out += "\"\n      \"";
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\%03o", bytes[i]);
    out += escape;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: embed_roots INPUT.pem OUTPUT.cc");
  const std::string input = argv[1];
  const std::string output = argv[2];
  BIO* bio = BIO_new_file(input.c_str(), "r");
  if (bio == nullptr) return fail("cannot read " + input);
  std::string table;
  int count = 0;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  while (PEM_read_bio(bio, &name, &header, &der, &size) == 1) {
    const bool certificate = std::strcmp(name, PEM_STRING_X509) == 0 ||
                             std::strcmp(name, PEM_STRING_X509_OLD) == 0;
    unsigned long hash = 0;
    bool parsed = false;
    if (certificate) {
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, size);
      int ok = 0;
      if (cert != nullptr) {
        hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr,
                                 &ok);
      }
      parsed = ok == 1 && p == der + size;
      X509_free(cert);
      if (parsed) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lx", hash);
        table += "    {" + std::string(hex) + ", {" + literal(der, size) +
                 ", " + std::to_string(size) + "}},\n";
        ++count;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (certificate && !parsed) {
      BIO_free(bio);
      return fail("certificate " + std::to_string(count + 1) + " of " + input +
                  " does not parse");
    }
  }
  // The loop ends at the end of the text, or early at a damaged block.
  const unsigned long last = ERR_peek_last_error();
  BIO_free(bio);
  if (ERR_GET_LIB(last) != ERR_LIB_PEM ||
      ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return fail("a damaged PEM block after certificate " +
                std::to_string(count) + " of " + input);
  }
  if (count == 0) return fail(input + " holds no PEM certificate");

  const std::string temp = output + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << "// Generated from " << input << " by cmake/embed_roots.cc.\n"
      << "#include \"http/root_certs.h\"\n\n"
      << "namespace ad {\n\nnamespace {\n\n"
      << "constexpr EmbeddedRoot kRoots[] = {\n"
      << table << "};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const EmbeddedRoot> embedded_roots() { return kRoots; }\n\n"
      << "}  // namespace ad\n";
  out.close();
  if (!out || std::rename(temp.c_str(), output.c_str()) != 0) {
    return fail("cannot write " + output);
  }
  return 0;
}

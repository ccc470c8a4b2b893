/*
 * Verifies a server's certificate chain against authorities read from one PEM file.
 * ChainEndsAtAuthority parses the DER chain and that file. VerifiesUpToAuthorities then verifies
 * for server use and the requested host against a store holding only those authorities, and it
 * also checks that the verified chain's top is one of them. ChainEndsAtServiceAuthority puts a
 * service host name test in front.
 */
#include "net/authority.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "net/routing.h"
#include "platform/regular_file.h"

namespace qm::net {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

X509* FromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

bool VerifiesUpToAuthorities(X509* leaf, STACK_OF(X509) * untrusted, STACK_OF(X509) * authorities,
                             const std::string& host) {
  if (!leaf || !authorities || sk_X509_num(authorities) == 0 || host.empty()) return false;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return false;
  // The store takes its own reference to each certificate, so the authorities stack keeps
  // ownership of its members.
  for (int i = 0; i < sk_X509_num(authorities); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(authorities, i));
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) return false;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An IP literal is tried first. For a host name that call fails, its error is cleared, and the
  // name is checked as a DNS name instead.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return false;
  }
  bool ok = X509_verify_cert(ctx.get()) == 1;
  if (ok) {
    // The store holds nothing else, but say it outright: the chain's top is
    // one of the authorities.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // A missing chain, or a top that matches no authority, leaves ok false.
    X509* top = chain ? sk_X509_value(chain, sk_X509_num(chain) - 1) : nullptr;
    ok = false;
    for (int i = 0; top && i < sk_X509_num(authorities); ++i) {
      if (X509_cmp(top, sk_X509_value(authorities, i)) == 0) ok = true;
    }
  }
  ERR_clear_error();
  return ok;
}

bool ChainEndsAtAuthority(const std::vector<std::string>& der_chain, const std::string& host,
                          const std::string& ca_file) {
  if (der_chain.empty() || ca_file.empty() || host.empty()) return false;
  std::unique_ptr<STACK_OF(X509), StackFree> authorities(sk_X509_new_null());
  if (!authorities) return false;
  FILE* f = platform::FopenRegularFile(ca_file.c_str(), "rb");
  if (!f) return false;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) sk_X509_push(authorities.get(), c);
  std::fclose(f);
  // PEM reading stops at the first failure, which at end of file leaves an error queued; that
  // error is dropped here.
  ERR_clear_error();
  if (sk_X509_num(authorities.get()) == 0) return false;

  // The first DER entry is the leaf and the rest become untrusted intermediates; one unparsable
  // certificate fails the whole chain.
  std::unique_ptr<X509, CertFree> leaf(FromDer(der_chain[0]));
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!leaf || !untrusted) return false;
  for (size_t i = 1; i < der_chain.size(); ++i) {
    X509* c = FromDer(der_chain[i]);
    if (!c) return false;
    sk_X509_push(untrusted.get(), c);
  }
  return VerifiesUpToAuthorities(leaf.get(), untrusted.get(), authorities.get(), host);
}

bool ChainEndsAtServiceAuthority(const std::vector<std::string>& der_chain, const std::string& host) {
  // The host test comes first, so the authority file is never read for other hosts.
  return IsServiceHostName(host) && ChainEndsAtAuthority(der_chain, host, ServiceCaFile());
}

}  // namespace qm::net

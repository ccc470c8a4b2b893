// The engine's check of a server certificate the browser engine refused:
// accepted only when the server's chain verifies, for the host asked for,
// up to exactly the service authority (the ServiceCAFile setting) and no
// other. Without that setting nothing is accepted.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace qm::net {

// `der_chain`: the certificates as the server sent them, its own first
// (DER bytes each). `host`: the host name (or IP address) the page asked for.
bool ChainEndsAtAuthority(const std::vector<std::string>& der_chain, const std::string& host,
                          const std::string& ca_file);
// The same with the routing's authority file, and only for the service host
// names: the service authority vouches for nothing else (an address, another
// name), whatever its certificates say.
bool ChainEndsAtServiceAuthority(const std::vector<std::string>& der_chain, const std::string& host);

// The core of both: `leaf` with the `untrusted` certificates the server sent
// verifies for `host` up to one of `authorities` and nothing else.
bool VerifiesUpToAuthorities(X509* leaf, STACK_OF(X509) * untrusted, STACK_OF(X509) * authorities,
                             const std::string& host);

}  // namespace qm::net

// The engine's check of a server certificate the browser engine refused:
// accepted only when the server's chain verifies, for the host asked for,
// up to exactly the service authority (the ServiceCAFile setting) and no
// other. Without that setting nothing is accepted.
#pragma once

#include <string>
#include <vector>

namespace qm::net {

// `der_chain`: the certificates as the server sent them, its own first
// (DER bytes each). `host`: the host name (or IP address) the page asked for.
bool ChainEndsAtAuthority(const std::vector<std::string>& der_chain, const std::string& host,
                          const std::string& ca_file);
// The same with the routing's authority file.
bool ChainEndsAtServiceAuthority(const std::vector<std::string>& der_chain, const std::string& host);

}  // namespace qm::net

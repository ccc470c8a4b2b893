// Sealing the pages' account data for this user and checking signed files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::natives {

// Seals `input` with this user's key (AES-256-GCM, a fresh nonce): the sealed
// box in base64. None when the key cannot be had or sealing fails.
std::optional<std::string> ProtectText(std::string_view input);
// Opens a box that ProtectText made; none when it is not one or was changed.
std::optional<std::string> UnprotectText(std::string_view input);

// Whether `sig_file` holds an Ed25519 signature (64 bytes, raw or in hex) of
// `file` by the key `public_key_hex` (64 hex digits); GBK paths.
bool VerifyFileSignature(const std::string& file, const std::string& sig_file, const std::string& public_key_hex);

}  // namespace qm::natives

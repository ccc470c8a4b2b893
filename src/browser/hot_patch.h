// Hot patches: at start a thread of its own fetches the running revision's
// Lua patch (run once by every worker) and JS patch (loaded by the pages)
// from the publisher's resource service, then posts " Initialize() " to
// every worker. A patch is used only when it came over HTTPS and its
// detached Ed25519 signature (the file's address + ".sig", 64 raw bytes)
// verifies against the key of the setting "HotPatchPublicKey" (the raw
// 32-byte key in base64); the signature is kept beside the patch and checked
// again whenever the kept patch is used.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace qm::browser {

// "https://cdn.<domain>/xt/vrb/", or in-house "https://build.<domain>/patch/clienti/hotpatch/".
std::string HotPatchBaseAddress(bool in_inner);
// "?" and ten lower-case letters from `random`.
void AppendRandomQuery(std::string& address, std::minstd_rand& random);
// Empty when `path` (with `path` + ".sig") is a usable patch under the raw
// key: the marker is there and the signature verifies; else the reason. The
// patch is read once; on success the checked bytes go to `checked_text`.
std::string CheckSignedPatch(const std::string& path, bool lua, const std::string& revision, const std::string& raw_key,
                             std::string* checked_text = nullptr);

// The thread's steps, on the calling thread (the launcher runs it on a
// thread of its own through StartHotPatchThread).
void RunHotPatch();
// Starts the hot-patch thread (detached); the browser creation calls it once.
void StartHotPatchThread();

// Test support: the state of qm_get_js_hotpatch back to its start.
// The address of the page hot patch once the hot patch run is done and found
// one; none before or without one.
std::optional<std::string> JsHotPatchUrl();

void ResetHotPatchForTesting();

}  // namespace qm::browser

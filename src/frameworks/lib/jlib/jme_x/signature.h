// The Ed25519 signature of an update. What is signed is the SHA-512 of the version, a NUL and the package, so a package
// is good for one version only. Keys are PEM texts as OpenSSL writes them; the BEGIN and END lines may be left out.
#pragma once

#include <optional>
#include <string_view>

#include "jcore/container/bytes.h"

namespace jme {

inline constexpr size_t update_signature_size = 64;

/// The signature, which is appended to the package. Nothing when `private_key` is no Ed25519 key.
std::optional<byte_vector> update_sign(std::string_view private_key, std::string_view version, byte_span package);

/// The package within a signed one. Nothing unless its signature is good.
std::optional<byte_span> update_verify(std::string_view public_key, std::string_view version, byte_span signed_package);

}  // namespace jme

#include "jme_x/signature.h"

#include <gcrypt.h>

#include <memory>
#include <string>

#include "jcore/text/basex.h"
#include "jcore/text/string_ex.h"

namespace jme {
namespace {

using namespace std::string_view_literals;

constexpr size_t key_size = 32;
constexpr size_t half_signature = update_signature_size / 2;
constexpr size_t sha512_size = 64;

/// The DER in front of the key's own bytes (RFC 8410), which is the same for every key.
constexpr std::string_view private_key_start = "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20"sv;
constexpr std::string_view public_key_start = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00"sv;

struct sexp_releaser {
    void operator()(gcry_sexp_t expression) const { gcry_sexp_release(expression); }
};
using sexp = std::unique_ptr<gcry_sexp, sexp_releaser>;

bool library_ready() {
    static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return ready;
}

/// `pattern` has a "%b" for each of the texts. Null on failure.
sexp build(const char* pattern, byte_span first, byte_span second = {}) {
    gcry_sexp_t built = nullptr;
    gcry_sexp_build(&built, nullptr, pattern, static_cast<int>(first.size()), first.data(),
                    static_cast<int>(second.size()), second.data());
    return sexp(built);
}

sexp read_key(std::string_view pem, std::string_view der_start, const char* pattern) {
    std::string body;
    for (const std::string_view line : split(pem, "\r\n")) {
        if (!line.starts_with("-----")) body += line;
    }
    const byte_vector der = basex_decode(body).value_or(byte_vector());
    if (der.size() != der_start.size() + key_size || !text_of(der).starts_with(der_start)) return nullptr;
    return library_ready() ? build(pattern, byte_span(der).last(key_size)) : nullptr;
}

// The library takes messages of less than 64 KiB only, hence the digest.
sexp message_of(std::string_view version, byte_span package) {
    gcry_md_hd_t hash = nullptr;
    if (gcry_md_open(&hash, GCRY_MD_SHA512, 0) != 0) return nullptr;
    for (const byte_span piece : {bytes_of(version), bytes_of("\0"sv), package}) {
        gcry_md_write(hash, piece.data(), piece.size());
    }
    sexp message = build("(data (flags eddsa) (hash-algo sha512) (value %b))", {gcry_md_read(hash, 0), sha512_size});
    gcry_md_close(hash);
    return message;
}

}  // namespace

std::optional<byte_vector> update_sign(std::string_view private_key, std::string_view version, byte_span package) {
    const sexp key =
        read_key(private_key, private_key_start, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))");
    const sexp message = key ? message_of(version, package) : nullptr;
    gcry_sexp_t result = nullptr;
    if (!message || gcry_pk_sign(&result, message.get(), key.get()) != 0) return std::nullopt;

    const sexp halves(result);
    byte_vector signature;
    for (const char* name : {"r", "s"}) {
        const sexp half(gcry_sexp_find_token(halves.get(), name, 0));
        size_t size = 0;
        const char* const data = gcry_sexp_nth_data(half.get(), 1, &size);
        if (size != half_signature) return std::nullopt;
        byte_writer(signature).text({data, size});
    }
    return signature;
}

std::optional<byte_span> update_verify(std::string_view public_key, std::string_view version,
                                       byte_span signed_package) {
    const sexp key = read_key(public_key, public_key_start, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))");
    if (!key || signed_package.size() < update_signature_size) return std::nullopt;

    const byte_span package = signed_package.first(signed_package.size() - update_signature_size);
    const byte_span halves = signed_package.last(update_signature_size);
    const sexp signature =
        build("(sig-val (eddsa (r %b) (s %b)))", halves.first(half_signature), halves.last(half_signature));
    const sexp message = message_of(version, package);
    if (!signature || !message || gcry_pk_verify(signature.get(), message.get(), key.get()) != 0) return std::nullopt;
    return package;
}

}  // namespace jme

// Keys through OpenSSL's EVP interface: PEM in and out, the key types, sign and verify.
#include "sign/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "io/digest.hpp"
#include "io/file.hpp"
#include "model/writer.hpp"
#include "sign/issues.hpp"

namespace tamrel::sign {
namespace fs = std::filesystem;

namespace {

// PEM key files are small; anything larger is not a key.
constexpr std::uint64_t MAX_KEY_FILE_BYTES = 65536;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The library's reason for the last failure, and its error queue emptied.
std::string openssl_reason() {
  const unsigned long err = ERR_peek_last_error();
  std::string text =
      err != 0 ? ERR_reason_error_string(err) ? ERR_reason_error_string(err) : "unknown error"
               : "not a PEM key";
  ERR_clear_error();
  return text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Hands the password to the PEM reader; without one an encrypted key fails instead of asking on
// the terminal.
int password_callback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* password = static_cast<const std::string*>(u);
  if (password == nullptr || password->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A curve the tool reads: OpenSSL's group name and the name keygen takes.
struct Curve {
  KeyType type;
  const char* group;
  const char* keygen;  // EVP_PKEY_Q_keygen's curve name
};
constexpr std::array<Curve, 3> CURVES = {{
    {KeyType::EcdsaP256, "prime256v1", "P-256"},
    {KeyType::EcdsaP384, "secp384r1", "P-384"},
    {KeyType::EcdsaP521, "secp521r1", "P-521"},
}};

const Curve* curve_of(KeyType type) {
  for (const Curve& c : CURVES) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// The EC public key of pkey in the one encoding its id is taken from: the named curve and the
// uncompressed point, whichever encoding (compressed point, explicit parameters) was read. None
// when the key is not on that curve.
PkeyPtr canonical_ec(EVP_PKEY* pkey, const Curve& curve) {
  std::array<unsigned char, 160> point{};
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &len) != 1) {
    return nullptr;
  }
  std::string group(curve.group);
  char format[] = "uncompressed";
  char encoding[] = "named_curve";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), len),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, format, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  PkeyPtr canonical(out);
  // The same curve, not merely a point that also lies on the named one.
  if (EVP_PKEY_parameters_eq(pkey, canonical.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return canonical;
}

// The curve whose parameters pkey has, by name when it names one, else by its parameters
// (explicit parameters equal to a named curve's are that curve).
std::optional<std::pair<const Curve*, PkeyPtr>> ec_curve(EVP_PKEY* pkey, std::string& found) {
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, "group", group, sizeof group, &len) == 1) {
    found = group;
  }
  ERR_clear_error();
  for (const Curve& c : CURVES) {
    if (!found.empty() && found != c.group) continue;
    if (PkeyPtr canonical = canonical_ec(pkey, c); canonical) {
      return std::make_pair(&c, std::move(canonical));
    }
  }
  return std::nullopt;
}

const EVP_MD* digest_of(KeyType type) {
  switch (type) {
    case KeyType::EcdsaP256: return EVP_sha256();
    case KeyType::EcdsaP384: return EVP_sha384();
    case KeyType::EcdsaP521: return EVP_sha512();
    case KeyType::Ed25519: break;
  }
  return nullptr;
}

// The points of small order (1, 2, 4, 8) as Ed25519 encodes them, the sign bit cleared, with
// the non-canonical encodings of y = 0 and y = 1 (as libsodium's list has them).
constexpr std::array<std::array<unsigned char, 32>, 7> SMALL_ORDER = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

bool small_order_ed25519(EVP_PKEY* pkey) {
  std::array<unsigned char, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
    ERR_clear_error();
    return true;  // not a point at all
  }
  pub[31] &= 0x7f;
  for (const auto& bad : SMALL_ORDER) {
    if (pub == bad) return true;
  }
  return false;
}

// The type, id and hint of a key that has been read or made. The id and hint are of the public
// key in its canonical encoding; a public key read is kept in that encoding.
Result<Key> describe(PkeyPtr pkey, std::string path, bool is_private) {
  Key key;
  const std::string shown = quoted(path);
  PkeyPtr canonical;
  if (EVP_PKEY_is_a(pkey.get(), "ED25519") == 1) {
    key.type = KeyType::Ed25519;
    if (small_order_ed25519(pkey.get())) return issues::key_small_order(shown);
  } else if (EVP_PKEY_is_a(pkey.get(), "EC") == 1) {
    std::string group;
    auto curve = ec_curve(pkey.get(), group);
    if (!curve) {
      return issues::key_type_unsupported(
          shown, group.empty() ? std::string("an EC key whose parameters are no named curve's")
                               : fmt::format("an EC key on curve {}", group));
    }
    key.type = curve->first->type;
    canonical = std::move(curve->second);
  } else {
    return issues::key_type_unsupported(shown, EVP_PKEY_get0_type_name(pkey.get()));
  }
  EVP_PKEY* pub = canonical ? canonical.get() : pkey.get();
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(pub, &der);
  if (der_len <= 0) return issues::key_unreadable(shown, openssl_reason());
  key.id = io::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), der_len));
  OPENSSL_free(der);
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_PUBKEY(pem.get(), pub) != 1) {
    return issues::key_unreadable(shown, openssl_reason());
  }
  key.hint = io::sha256_hex(bio_text(pem.get()));
  key.pkey = is_private || !canonical ? std::move(pkey) : std::move(canonical);
  key.path = std::move(path);
  return key;
}

// What a key file that is not the key asked for holds instead, for a message that says so.
ManifestError misread_key(const std::string& text, const std::string& shown, bool want_private,
                          std::string reason) {
  if (text.find("-----BEGIN") != std::string::npos) {
    if (!want_private && text.find("PRIVATE KEY-----") != std::string::npos) {
      return issues::key_is_private(shown);
    }
    if (want_private && text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
      return issues::key_is_public(shown);
    }
    if (text.find("CERTIFICATE-----") != std::string::npos) {
      return issues::key_is_certificate(shown);
    }
    return issues::key_unreadable(shown, reason);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const long n = static_cast<long>(text.size());
  const unsigned char* q = p;
  if (PkeyPtr pub(d2i_PUBKEY(nullptr, &q, n)); pub) {
    ERR_clear_error();
    return issues::key_is_der(shown, "public key");
  }
  q = p;
  if (PkeyPtr priv(d2i_AutoPrivateKey(nullptr, &q, n)); priv) {
    ERR_clear_error();
    return issues::key_is_der(shown, "private key");
  }
  q = p;
  if (X509* cert = d2i_X509(nullptr, &q, n); cert != nullptr) {
    X509_free(cert);
    ERR_clear_error();
    return issues::key_is_certificate(shown);
  }
  ERR_clear_error();
  return issues::key_unreadable(shown, reason);
}

// PEM_read's password buffer (PEM_BUFSIZE): a longer password can be written but never read.
constexpr std::size_t MAX_PASSWORD_BYTES = 1024;
// PBKDF2-HMAC-SHA256 iterations for a new encrypted key (OWASP's figure for 2023); keys written
// with fewer (OpenSSL's default, 2048) are still read, the count being in the file.
constexpr int KEY_PBKDF2_ITERATIONS = 600000;

Status check_new_password(const std::string& password) {
  if (password.empty()) return issues::password_empty();
  if (password.size() > MAX_PASSWORD_BYTES) {
    return issues::password_too_long(password.size(), MAX_PASSWORD_BYTES);
  }
  return {};
}

// The private key as encrypted PKCS#8 PEM: AES-256-CBC under PBKDF2-HMAC-SHA256.
Status write_encrypted_pkcs8(BIO* out, EVP_PKEY* pkey, const std::string& password) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  if (p8 == nullptr) return ManifestError::invalid("key generation failed: " + openssl_reason());
  X509_ALGOR* pbe = PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), KEY_PBKDF2_ITERATIONS, nullptr, 0,
                                         nullptr, NID_hmacWithSHA256, nullptr);
  X509_SIG* sealed = pbe == nullptr
                         ? nullptr
                         : PKCS8_set0_pbe_ex(password.data(), static_cast<int>(password.size()), p8,
                                             pbe, nullptr, nullptr);
  if (sealed == nullptr && pbe != nullptr) X509_ALGOR_free(pbe);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (sealed == nullptr)
    return ManifestError::invalid("key generation failed: " + openssl_reason());
  const int written = PEM_write_bio_PKCS8(out, sealed);
  X509_SIG_free(sealed);
  if (written != 1) return ManifestError::invalid("key generation failed: " + openssl_reason());
  return {};
}

struct KeyFile {
  std::string text;
  BioPtr bio;
};

Result<KeyFile> read_key_file(const fs::path& path) {
  auto text = io::bounded_read(path, MAX_KEY_FILE_BYTES, "key_file_too_large", "key file",
                               io::Origin::Caller);
  if (!text) return issues::key_unreadable(quoted(path_display(path)), text.error().message);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) < 0) {
    return issues::key_unreadable(quoted(path_display(path)), openssl_reason());
  }
  return KeyFile{std::move(text).value(), std::move(bio)};
}

// Writes text to a new file (never over an existing one), flushed before it is closed.
Status write_new_file(const fs::path& path, const std::string& text, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) {
    if (errno == EEXIST) return issues::key_exists(quoted(path_display(path)));
    return ManifestError::from_errno(errno);
  }
  TAMREL_CHECK(model::write_all(fd.get(), text));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return ManifestError::from_errno(errno);
  if (const int err = fd.reset(); err != 0) return ManifestError::from_errno(err);
  return {};
}

}  // namespace

void PkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

std::string_view key_type_name(KeyType type) {
  switch (type) {
    case KeyType::EcdsaP256: return "ecdsa-p256";
    case KeyType::EcdsaP384: return "ecdsa-p384";
    case KeyType::EcdsaP521: return "ecdsa-p521";
    case KeyType::Ed25519: break;
  }
  return "ed25519";
}

std::optional<KeyType> key_type_from_name(std::string_view name) {
  for (const KeyType t :
       {KeyType::EcdsaP256, KeyType::EcdsaP384, KeyType::EcdsaP521, KeyType::Ed25519}) {
    if (key_type_name(t) == name) return t;
  }
  return std::nullopt;
}

Result<Key> read_private_key(const fs::path& path, const std::string* password) {
  const std::string shown = quoted(path_display(path));
  if (password && password->size() > MAX_PASSWORD_BYTES) {
    return issues::password_too_long(password->size(), MAX_PASSWORD_BYTES);
  }
  TAMREL_TRY(KeyFile file, read_key_file(path));
  void* u = const_cast<std::string*>(password);
  PkeyPtr pkey(PEM_read_bio_PrivateKey(file.bio.get(), nullptr, password_callback, u));
  if (!pkey) {
    const std::string reason = openssl_reason();
    const bool encrypted =
        file.text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
        file.text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    if (encrypted && password) return issues::key_wrong_password(shown);
    if (encrypted) {
      return issues::key_unreadable(
          shown, reason + " (an encrypted key needs its password: --key-password-env NAME)");
    }
    return misread_key(file.text, shown, true, reason);
  }
  return describe(std::move(pkey), path_display(path), true);
}

Result<Key> public_key_of(PkeyPtr pkey, std::string shown) {
  return describe(std::move(pkey), std::move(shown), false);
}

Result<Key> read_public_key(const fs::path& path) {
  TAMREL_TRY(KeyFile file, read_key_file(path));
  PkeyPtr pkey(PEM_read_bio_PUBKEY(file.bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) {
    const std::string reason = openssl_reason();
    return misread_key(file.text, quoted(path_display(path)), false, reason);
  }
  return describe(std::move(pkey), path_display(path), false);
}

Result<Key> generate_key(const fs::path& path, KeyType type, const std::string* password) {
  fs::path pub = path;
  pub += ".pub";
  for (const fs::path& p : {path, pub}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return issues::key_exists(quoted(path_display(p)));
  }
  if (password) TAMREL_CHECK(check_new_password(*password));
  const Curve* curve = curve_of(type);
  PkeyPtr pkey(curve == nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->keygen));
  if (!pkey) return ManifestError::invalid("key generation failed: " + openssl_reason());
  BioPtr priv(BIO_new(BIO_s_mem()));
  BioPtr pub_pem(BIO_new(BIO_s_mem()));
  if (!priv || !pub_pem || PEM_write_bio_PUBKEY(pub_pem.get(), pkey.get()) != 1) {
    return ManifestError::invalid("key generation failed: " + openssl_reason());
  }
  if (password) {
    TAMREL_CHECK(write_encrypted_pkcs8(priv.get(), pkey.get(), *password));
  } else if (PEM_write_bio_PKCS8PrivateKey(priv.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return ManifestError::invalid("key generation failed: " + openssl_reason());
  }
  TAMREL_CHECK(write_new_file(path, bio_text(priv.get()), 0600));
  TAMREL_CHECK(write_new_file(pub, bio_text(pub_pem.get()), 0644));
  return describe(std::move(pkey), path_display(path), true);
}

Result<std::string> sign_bytes(const Key& key, std::string_view message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = digest_of(key.type);
  std::size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1) {
    return ManifestError::invalid("signing failed: " + openssl_reason());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     message.size()) != 1) {
    return ManifestError::invalid("signing failed: " + openssl_reason());
  }
  sig.resize(len);
  return sig;
}

bool verify_bytes(const Key& key, std::string_view message, std::string_view signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = digest_of(key.type);
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace tamrel::sign

#include "publish/sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>

#include "verify/digest.h"
#include "verify/signature.h"

namespace bm::publish {

namespace {

constexpr int kKeyBits = 4096;
constexpr char kSignUsage[] =
    "usage: brackmoss-publish sign --key <private.pem> --version <version> "
    "--filename <name> [--json] <archive>\n";

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using OwnedBio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using OwnedKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using OwnedDigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

void append_json_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

struct SignArgs {
  std::optional<std::string> key, version, filename, archive;
  bool json = false;
};

// Gives the parsed arguments, or the usage complaint.
Result<SignArgs> parse_sign_args(const std::vector<std::string>& args) {
  SignArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* target = nullptr;
    if (arg == "--json") {
      parsed.json = true;
      continue;
    }
    if (arg == "--key") target = &parsed.key;
    if (arg == "--version") target = &parsed.version;
    if (arg == "--filename") target = &parsed.filename;
    if (target != nullptr) {
      if (i + 1 == args.size()) return Error{arg + " needs a value"};
      *target = args[++i];
      continue;
    }
    if (arg.starts_with("--")) return Error{"unknown option " + arg};
    if (parsed.archive) return Error{"more than one archive given"};
    parsed.archive = arg;
  }
  if (!parsed.key || !parsed.version || !parsed.filename || !parsed.archive) {
    return Error{"--key, --version, --filename and the archive are required"};
  }
  return parsed;
}

}  // namespace

Result<std::string> sign_text(std::string_view private_key_pem, std::string_view text) {
  OwnedBio bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) return Error{"out of memory"};
  OwnedKey key(PEM_read_bio_PrivateKey(bio.get(), /*x=*/nullptr, /*cb=*/nullptr, /*u=*/nullptr));
  if (!key) return Error{"not a PEM private key (or it is encrypted)"};
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != kKeyBits) {
    return Error{"the private key is not a 4096-bit RSA key"};
  }
  OwnedDigestContext context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
  std::vector<std::uint8_t> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  std::size_t length = signature.size();
  if (!context ||
      EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), /*engine=*/nullptr,
                         key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      length != signature.size()) {
    return Error{"signing failed in libcrypto"};
  }
  return lower_hex(signature);
}

Result<Manifest> sign_archive(Platform& os, std::string_view private_key_pem,
                              const std::string& version, const std::string& filename,
                              const Path& archive) {
  if (version.empty() || filename.empty()) return Error{"version and filename must not be empty"};
  if (version.find('\n') != std::string::npos || filename.find('\n') != std::string::npos) {
    return Error{"version and filename must not contain a line feed"};
  }
  Result<std::string> sha256 = archive_sha256_hex(os, archive);
  if (!sha256.ok()) return with_context("read " + archive.text() + ": ", sha256.error_value());
  Result<std::string> signature =
      sign_text(private_key_pem, signed_manifest_text(version, filename, sha256.value()));
  if (!signature.ok()) return with_context("sign: ", signature.error_value());
  return Manifest{version, filename, sha256.value(), signature.value()};
}

std::string manifest_lines(const Manifest& manifest) {
  return "version=" + manifest.version + "\nfilename=" + manifest.filename +
         "\nsha256=" + manifest.sha256 + "\nsignature_hex=" + manifest.signature_hex + "\n";
}

std::string manifest_json(const Manifest& manifest) {
  std::string out = "{\"version\": ";
  append_json_string(out, manifest.version);
  out += ", \"filename\": ";
  append_json_string(out, manifest.filename);
  out += ", \"sha256\": ";
  append_json_string(out, manifest.sha256);
  out += ", \"signature_hex\": ";
  append_json_string(out, manifest.signature_hex);
  out += "}\n";
  return out;
}

int sign_command(Platform& os, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
  Result<SignArgs> parsed = parse_sign_args(args);
  if (!parsed.ok()) {
    err << "brackmoss-publish sign: " << parsed.error() << "\n" << kSignUsage;
    return 2;
  }
  const SignArgs& a = parsed.value();
  Result<std::string> key = read_whole_file(os, Path(*a.key));
  if (!key.ok()) {
    err << "brackmoss-publish sign: read key " << *a.key << ": " << key.error() << "\n";
    return 1;
  }
  Result<Manifest> manifest =
      sign_archive(os, key.value(), *a.version, *a.filename, Path(*a.archive));
  if (!manifest.ok()) {
    err << "brackmoss-publish sign: " << manifest.error() << "\n";
    return 1;
  }
  out << (a.json ? manifest_json(manifest.value()) : manifest_lines(manifest.value()));
  return 0;
}

}  // namespace bm::publish

#include "publish/keys.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>

#include "crypto/crypto.h"
#include "verify/digest.h"

namespace bm::publish {

namespace {

constexpr char kBeginPublic[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kEndPublic[] = "-----END PUBLIC KEY-----";
constexpr char kPassphraseHint[] =
    "give its passphrase with --passphrase-env VAR or --passphrase-file FILE";

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using OwnedBio = std::unique_ptr<BIO, BioDeleter>;

OwnedBio memory_bio(std::string_view text) {
  return OwnedBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool has_label(std::string_view pem, std::string_view label) {
  return pem.find("-----BEGIN " + std::string(label) + "-----") != std::string_view::npos;
}

bool is_private_pem(std::string_view pem) {
  return has_label(pem, "PRIVATE KEY") || has_label(pem, "ENCRYPTED PRIVATE KEY") ||
         has_label(pem, "RSA PRIVATE KEY");
}

}  // namespace

Result<std::string> read_standard_input() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{os_error_text(errno)};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// The passphrase from its variable or the first line of its file; none when
// neither is given.
Result<std::optional<std::string>> given_passphrase(Platform& os, const PassphraseSource& source) {
  if (source.env) {
    std::optional<std::string> value = os.env(*source.env);
    if (!value) return Error{"the passphrase variable " + *source.env + " is not set"};
    return value;
  }
  if (source.file) {
    Result<std::string> text =
        *source.file == "-" ? read_standard_input() : read_whole_file(os, Path(*source.file));
    if (!text.ok())
      return with_context("read passphrase " + *source.file + ": ", text.error_value());
    std::string line = text.value().substr(0, text.value().find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(line);
  }
  return std::optional<std::string>();
}

struct PassphraseContext {
  std::optional<std::string> passphrase;
  bool may_prompt = false;
  bool asked = false;
};

// libcrypto's passphrase callback. Without one of ours it would prompt on the
// terminal itself, which hangs or fails an unattended pipeline.
int passphrase_callback(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* context = static_cast<PassphraseContext*>(user);
  context->asked = true;
  if (!context->passphrase && context->may_prompt) {
    std::string typed(1024, '\0');
    if (EVP_read_pw_string(typed.data(), static_cast<int>(typed.size()),
                           "Passphrase of the private key: ", /*verify=*/0) != 0) {
      return -1;
    }
    context->passphrase = std::string(typed.c_str());
  }
  if (!context->passphrase) return -1;
  const std::size_t length = std::min(context->passphrase->size(), static_cast<std::size_t>(size));
  std::copy_n(context->passphrase->data(), length, buffer);
  return static_cast<int>(length);
}

Status write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error{"create " + path + ": " + os_error_text(errno)};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = errno;
      ::close(fd);
      return Error{"write " + path + ": " + os_error_text(code)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    return Error{"write " + path + ": " + os_error_text(errno)};
  }
  return success();
}

bool is_binary(const std::string& bytes) {
  return bytes.starts_with(
             "\x7f"
             "ELF") ||
         bytes.starts_with("MZ");
}

}  // namespace

std::string KeySource::describe() const {
  if (env) return "the variable " + *env;
  if (file && *file == "-") return "standard input";
  return file ? *file : std::string();
}

Result<std::string> read_key_text(Platform& os, const KeySource& source) {
  if (source.env) {
    std::optional<std::string> value = os.env(*source.env);
    if (!value || value->empty()) {
      return Error{"the key variable " + *source.env + " is not set or empty"};
    }
    return *value;
  }
  if (!source.file) return Error{"no key given"};
  if (*source.file == "-") {
    Result<std::string> text = read_standard_input();
    if (!text.ok()) return with_context("read the key from standard input: ", text.error_value());
    return text;
  }
  Result<std::string> text = read_whole_file(os, Path(*source.file));
  if (!text.ok()) return with_context("read key " + *source.file + ": ", text.error_value());
  return text;
}

Result<OwnedKey> parse_private_key(Platform& os, std::string_view pem,
                                   const PassphraseSource& passphrase) {
  if (has_label(pem, "PUBLIC KEY")) {
    return Error{"this is a public key; signing needs the private key it belongs to"};
  }
  if (!is_private_pem(pem)) {
    return Error{"not a PEM private key (expected -----BEGIN PRIVATE KEY-----)"};
  }
  Result<std::optional<std::string>> given = given_passphrase(os, passphrase);
  if (!given.ok()) return given.error_value();
  PassphraseContext context{given.value(), passphrase.may_prompt && ::isatty(STDIN_FILENO) == 1 &&
                                               ::isatty(STDERR_FILENO) == 1};
  OwnedBio bio = memory_bio(pem);
  OwnedKey key(PEM_read_bio_PrivateKey(bio.get(), /*x=*/nullptr, passphrase_callback, &context));
  ERR_clear_error();
  if (!key) {
    if (context.asked && !context.passphrase) {
      return Error{
          std::string("the private key is encrypted and there is no terminal to ask on; ") +
          kPassphraseHint};
    }
    if (context.asked) return Error{"the private key does not decrypt with the given passphrase"};
    return Error{"the private key does not parse"};
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != kKeyBits) {
    return Error{"the private key is not a 4096-bit RSA key, the only kind the updater takes"};
  }
  return key;
}

Result<std::string> public_pem(EVP_PKEY* key) {
  OwnedBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    return Error{"libcrypto could not write the public key"};
  }
  return bio_text(bio.get());
}

Result<std::string> public_key_pem_of(std::string_view pem, const std::string& what) {
  if (is_private_pem(pem)) {
    return Error{what + " is a private key; give its public half: openssl pkey -in " + what +
                 " -pubout -out public.pem"};
  }
  OwnedBio bio = memory_bio(pem);
  OwnedKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return Error{what + " is not a PEM public key (expected " + kBeginPublic + ")"};
  return public_pem(key.get());
}

Result<std::string> embedded_public_key(const std::string& binary, const std::string& what) {
  std::set<std::string> keys;
  std::string found;
  for (std::size_t at = binary.find(kBeginPublic); at != std::string::npos;
       at = binary.find(kBeginPublic, at + 1)) {
    const std::size_t end = binary.find(kEndPublic, at);
    // A 4096-bit key's PEM is 799 characters; anything far longer is not one.
    if (end == std::string::npos || end - at > 4096) continue;
    const std::string text = binary.substr(at, end + std::strlen(kEndPublic) - at);
    Result<std::string> print = public_pem_fingerprint(text);
    if (!print.ok()) continue;
    if (keys.insert(print.value()).second) found = text;
  }
  if (keys.empty()) {
    return Error{what + " holds no embedded public key; is it a build of brackmoss-updater?"};
  }
  if (keys.size() > 1) return Error{what + " holds more than one public key"};
  return found;
}

Result<std::string> fingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return Error{"libcrypto could not encode the public key"};
  Result<Sha256Digest> digest = sha256_of(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  if (!digest.ok()) return digest.error_value();
  return lower_hex(digest.value());
}

Result<std::string> public_pem_fingerprint(std::string_view public_pem_text) {
  OwnedBio bio = memory_bio(public_pem_text);
  OwnedKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return Error{"not a PEM public key"};
  return fingerprint(key.get());
}

Result<std::string> public_key_from_file(Platform& os, const std::string& path, bool allow_binary) {
  Result<std::string> bytes = read_whole_file(os, Path(path));
  if (!bytes.ok()) return with_context("read " + path + ": ", bytes.error_value());
  if (allow_binary && is_binary(bytes.value())) return embedded_public_key(bytes.value(), path);
  return public_key_pem_of(bytes.value(), path);
}

int keygen_command(Platform& os, const KeygenOptions& options, std::ostream& out,
                   std::ostream& err) {
  auto fail = [&err](const std::string& why) {
    err << "brackmoss-publish keygen: " << why << "\n";
    return 1;
  };
  for (const std::string& path : {options.private_out, options.public_out}) {
    if (os.query(Path(path)) != FileKind::kNone || ::access(path.c_str(), F_OK) == 0) {
      return fail(path + " already exists; refusing to overwrite a key");
    }
  }
  Result<std::optional<std::string>> given = given_passphrase(os, options.passphrase);
  if (!given.ok()) return fail(given.error());
  std::optional<std::string> passphrase = given.value();
  if (options.encrypt && !passphrase) {
    if (::isatty(STDIN_FILENO) != 1) {
      return fail(std::string("--encrypt needs a passphrase and there is no terminal to ask on; ") +
                  kPassphraseHint);
    }
    std::string typed(1024, '\0');
    if (EVP_read_pw_string(typed.data(), static_cast<int>(typed.size()),
                           "Passphrase for the new private key: ", /*verify=*/1) != 0) {
      return fail("no passphrase was entered");
    }
    passphrase = std::string(typed.c_str());
  }
  if (passphrase && passphrase->empty()) return fail("the passphrase is empty");

  OwnedKey key(EVP_PKEY_Q_keygen(/*libctx=*/nullptr, /*propq=*/nullptr, "RSA",
                                 static_cast<std::size_t>(kKeyBits)));
  if (!key) return fail("libcrypto could not generate the key");
  OwnedBio private_bio(BIO_new(BIO_s_mem()));
  const bool written =
      private_bio &&
      (passphrase ? PEM_write_bio_PKCS8PrivateKey(
                        private_bio.get(), key.get(), EVP_aes_256_cbc(), passphrase->data(),
                        static_cast<int>(passphrase->size()), nullptr, nullptr) == 1
                  : PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr) == 1);
  Result<std::string> public_text = public_pem(key.get());
  Result<std::string> print = fingerprint(key.get());
  if (!written || !public_text.ok() || !print.ok())
    return fail("libcrypto could not write the key");

  Status saved = write_new_file(options.private_out, bio_text(private_bio.get()), 0600);
  if (!saved.ok()) return fail(saved.error());
  saved = write_new_file(options.public_out, public_text.value(), 0644);
  if (!saved.ok()) {
    ::unlink(options.private_out.c_str());
    return fail(saved.error());
  }
  out << "private key: " << options.private_out << " (mode 0600"
      << (passphrase ? ", encrypted" : ", not encrypted") << "; keep it offline)\n"
      << "public key:  " << options.public_out << " (build the updater with it)\n"
      << "fingerprint: " << print.value() << "\n";
  return 0;
}

int key_info_command(Platform& os, const KeyInfoOptions& options, std::ostream& out,
                     std::ostream& err) {
  std::set<std::string> prints;
  for (const std::string& path : options.files) {
    Result<std::string> bytes = read_whole_file(os, Path(path));
    if (!bytes.ok()) {
      err << "brackmoss-publish key-info: read " << path << ": " << bytes.error() << "\n";
      return 1;
    }
    Result<std::string> print = Error{""};
    if (is_binary(bytes.value())) {
      Result<std::string> pem = embedded_public_key(bytes.value(), path);
      print = pem.ok() ? public_pem_fingerprint(pem.value()) : pem;
    } else if (is_private_pem(bytes.value())) {
      Result<OwnedKey> key = parse_private_key(os, bytes.value(), options.passphrase);
      print = key.ok() ? fingerprint(key.value().get()) : Result<std::string>(key.error_value());
      if (!key.ok()) print = with_context(path + ": ", key.error_value());
    } else {
      print = public_pem_fingerprint(bytes.value());
      if (!print.ok()) {
        print = Error{path +
                      " is neither a PEM key nor a built updater (expected -----BEGIN PUBLIC "
                      "KEY----- or -----BEGIN PRIVATE KEY-----)"};
      }
    }
    if (!print.ok()) {
      err << "brackmoss-publish key-info: " << print.error() << "\n";
      return 1;
    }
    out << print.value() << "  " << path << "\n";
    prints.insert(print.value());
  }
  if (prints.size() > 1) {
    err << "brackmoss-publish key-info: the keys differ\n";
    return 1;
  }
  return 0;
}

}  // namespace bm::publish

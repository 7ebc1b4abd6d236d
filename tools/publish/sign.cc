/*
 * Puts a version, a filename and an archive's SHA-256 into one text, signs that text with RSA, and
 * writes the result as a manifest of key=value lines or a flat JSON object. sign_archive does this
 * in one call from a PEM key. sign_command takes the same steps from options, and can also print
 * the text or its digest for signing elsewhere and later take the finished signature from a file.
 * Such a signature must be made over the same version, filename and archive, because the text is
 * built anew on each run. parse_manifest reads back both written forms.
 */
#include "publish/sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>

#include "base/text.h"
#include "base/unicode.h"
#include "crypto/crypto.h"
#include "verify/digest.h"
#include "verify/signature.h"

namespace bm::publish {

namespace {

// Frees the context on each return path of sign_text, together with the EVP_PKEY_CTX that
// EVP_DigestSignInit makes inside it.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using OwnedDigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// An RSA signature is as long as the key's modulus: 4096 / 8 = 512 bytes, or 1024 hex digits.
constexpr std::size_t kSignatureBytes = kKeyBits / 8;

// A signature made elsewhere: the raw bytes (what `openssl dgst -sign` and
// most key services give) or their hex text, white space allowed around it.
Result<std::string> signature_from_file(Platform& os, const std::string& path) {
  Result<std::string> bytes = read_whole_file(os, Path(path));
  if (!bytes.ok()) return with_context("read signature " + path + ": ", bytes.error_value());
  // Hex is tried first, with white space dropped wherever it stands, so text wrapped over several
  // lines is read too. The two forms cannot be confused: a raw signature of 512 bytes can never
  // yield 1024 digits, even if each byte happens to be a hex digit.
  std::string hex;
  bool all_hex = true;
  for (char c : bytes.value()) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (hex_digit_value(c) < 0) {
      all_hex = false;
      break;
    }
    hex.push_back(c);
  }
  // Lower case, so that a signature read as hex comes out in the same form as one that lower_hex
  // makes from raw bytes.
  if (all_hex && hex.size() == 2 * kSignatureBytes) return to_lower_unicode(hex);
  if (bytes.value().size() == kSignatureBytes) {
    const std::string& raw = bytes.value();
    return lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }
  return Error{"signature " + path + " holds " + std::to_string(bytes.value().size()) +
               " bytes: expected the 512 bytes of a 4096-bit RSA signature, raw or as 1024 hex "
               "digits"};
}

// A line feed inside a value would end its line in manifest_lines early, and the rest would be
// read as another field.
Status check_fields(const std::string& version, const std::string& filename) {
  if (version.empty() || filename.empty()) return Error{"version and filename must not be empty"};
  if (version.find('\n') != std::string::npos || filename.find('\n') != std::string::npos) {
    return Error{"version and filename must not contain a line feed"};
  }
  return success();
}

// Reads one JSON string starting at the quote at `at`; leaves `at` past it.
Result<std::string> json_string(std::string_view text, std::size_t& at) {
  std::string out;
  ++at;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (at >= text.size()) break;
    const char e = text[at++];
    // The two strings run in parallel: the letter's index in the first picks its byte from the
    // second. For example, n is at index 5, and so is the line feed.
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view meaning = "\"\\/\b\f\n\r\t";
    if (simple.find(e) != std::string_view::npos) {
      out.push_back(meaning[simple.find(e)]);
      continue;
    }
    if (e != 'u' || at + 4 > text.size()) return Error{"bad escape in a JSON string"};
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text[at++];
      if (hex_digit_value(h) < 0) return Error{"bad \\u escape in a JSON string"};
      code = code * 16 + static_cast<std::uint32_t>(hex_digit_value(h));
    }
    if (code >= 0xD800 && code < 0xDC00 && text.substr(at, 2) == "\\u") {
      std::size_t low_at = at + 2;
      std::uint32_t low = 0;
      for (int i = 0; i < 4 && low_at < text.size(); ++i, ++low_at) {
        const int digit = hex_digit_value(text[low_at]);
        if (digit < 0) {
          low = 0;  // not a second half: the first stands alone
          break;
        }
        low = low * 16 + static_cast<std::uint32_t>(digit);
      }
      // `at` moves past the second escape only when it completes the pair; otherwise the main loop
      // reads that escape again on its own. Text that ends before the fourth digit gives at most
      // 0xFFF, which is below this range and so is no pair.
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        at = low_at;
      }
    }
    append_utf8(out, static_cast<char32_t>(code));
  }
  return Error{"unterminated JSON string"};
}

// The flat object `manifest_json` writes: string members only.
Result<std::vector<std::pair<std::string, std::string>>> json_members(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> members;
  std::size_t at = 0;
  auto skip = [&] {
    while (at < text.size() &&
           std::string_view(" \t\r\n").find(text[at]) != std::string_view::npos) {
      ++at;
    }
  };
  skip();
  if (at >= text.size() || text[at] != '{') return Error{"not a JSON object"};
  ++at;
  skip();
  if (at < text.size() && text[at] == '}') return members;
  for (;;) {
    skip();
    if (at >= text.size() || text[at] != '"') return Error{"expected a member name"};
    Result<std::string> name = json_string(text, at);
    if (!name.ok()) return name.error_value();
    skip();
    if (at >= text.size() || text[at] != ':') return Error{"expected ':'"};
    ++at;
    skip();
    if (at >= text.size() || text[at] != '"') {
      return Error{"the value of " + name.value() + " is not a string"};
    }
    Result<std::string> value = json_string(text, at);
    if (!value.ok()) return value.error_value();
    members.emplace_back(name.value(), value.value());
    skip();
    // After a comma the loop demands another name, so a comma before the closing brace is an
    // error.
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at < text.size() && text[at] == '}') break;
    return Error{"expected ',' or '}'"};
  }
  ++at;
  skip();
  if (at != text.size()) return Error{"text after the JSON object"};
  return members;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up could be negative, pass
    // the test below 0x20 and be escaped as control characters.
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

// PKCS #1 v1.5 padding has no random part, so the same key and text give the same signature each
// time. Setting that padding fails for a key that is not RSA, which ends in the error below.
Result<std::string> sign_text(EVP_PKEY* key, std::string_view text) {
  OwnedDigestContext context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
  std::vector<std::uint8_t> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  // In: the room in the buffer; out: the bytes written. An RSA signature fills the buffer exactly,
  // so another length counts as a failure.
  std::size_t length = signature.size();
  if (!context ||
      EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), /*engine=*/nullptr, key) != 1 ||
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
  // Checked before the archive is hashed, so bad fields cost no long read.
  Status fields = check_fields(version, filename);
  if (!fields.ok()) return fields.error_value();
  Result<std::string> sha256 = archive_sha256_hex(os, archive);
  if (!sha256.ok()) return with_context("read " + archive.text() + ": ", sha256.error_value());
  Result<OwnedKey> key = parse_private_key(os, private_key_pem, PassphraseSource{});
  if (!key.ok()) return with_context("sign: ", key.error_value());
  // The key signs the text made from the three fields, not the archive's own bytes; the archive is
  // bound through its hash.
  Result<std::string> signature =
      sign_text(key.value().get(), signed_manifest_text(version, filename, sha256.value()));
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

Result<Manifest> parse_manifest(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> members;
  // The first character that is not white space decides the form: an opening brace means JSON,
  // anything else means lines.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') {
    Result<std::vector<std::pair<std::string, std::string>>> parsed = json_members(text);
    if (!parsed.ok()) return with_context("JSON manifest: ", parsed.error_value());
    members = parsed.value();
  } else {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      // Past the line feed, or one past the end of the text when the last line has none; both end
      // the loop correctly.
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      // The first '=' splits the line, so a value may hold more of them: filename=a=b.zip gives
      // a=b.zip. Spaces around name and value are kept.
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) {
        return Error{"manifest line without '=': " + std::string(line)};
      }
      members.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  Manifest manifest;
  // Ties each field name to its member, for storing values and for finding missing fields. The
  // names must match those that manifest_lines and manifest_json write.
  const struct {
    const char* name;
    std::string Manifest::*field;
  } kFields[] = {{"version", &Manifest::version},
                 {"filename", &Manifest::filename},
                 {"sha256", &Manifest::sha256},
                 {"signature_hex", &Manifest::signature_hex}};
  std::set<std::string> seen;
  for (const auto& member : members) {
    const std::string& name = member.first;
    const std::string& value = member.second;
    const auto* field = std::find_if(std::begin(kFields), std::end(kFields),
                                     [&name](const auto& f) { return name == f.name; });
    if (field == std::end(kFields)) return Error{"unknown manifest field " + name};
    if (!seen.insert(name).second) return Error{"manifest field " + name + " given twice"};
    manifest.*(field->field) = value;
  }
  // Presence goes by name alone: a field given with an empty value counts as present, and the form
  // of the values is not checked here.
  for (const auto& f : kFields) {
    if (seen.count(f.name) == 0) return Error{std::string("manifest field ") + f.name + " missing"};
  }
  return manifest;
}

// Gives 0 on success and 1 on failure. Output is written only after the last step that can fail,
// so a failed run leaves `out` untouched and explains itself on `err`.
int sign_command(Platform& os, const SignOptions& options, std::ostream& out, std::ostream& err) {
  auto fail = [&err](const std::string& why) {
    err << "brackmoss-publish sign: " << why << "\n";
    return 1;
  };
  Status fields = check_fields(options.version, options.filename);
  if (!fields.ok()) return fail(fields.error());
  // The checking key first: a wrong --updater should not cost a long hash.
  std::optional<std::string> check_pem;
  std::string check_name;
  if (options.public_key || options.updater) {
    const std::string& path = options.public_key ? *options.public_key : *options.updater;
    // public_key wins when both are given. A binary is accepted only for the updater, which
    // carries its key inside.
    Result<std::string> pem = public_key_from_file(os, path, /*allow_binary=*/!options.public_key);
    if (!pem.ok()) return fail(pem.error());
    check_pem = pem.value();
    check_name = path;
  }
  // Stays an error when no key is named, which is fine for printing the text or digest and for a
  // signature file. A key that is named is parsed even then, so a bad one fails before the archive
  // is hashed.
  Result<OwnedKey> key = Error{""};
  if (options.key.file || options.key.env) {
    Result<std::string> text = read_key_text(os, options.key);
    if (!text.ok()) return fail(text.error());
    key = parse_private_key(os, text.value(), options.passphrase);
    if (!key.ok()) return fail("key from " + options.key.describe() + ": " + key.error());
  }

  const Path archive(options.archive);
  Result<std::string> sha256 = archive_sha256_hex(os, archive);
  if (!sha256.ok()) return fail("read " + archive.text() + ": " + sha256.error());
  const std::string text = signed_manifest_text(options.version, options.filename, sha256.value());

  // Returns before signing. With json both the text and its digest are given, whichever of the two
  // was asked for.
  if (options.print_digest || options.print_text) {
    Result<Sha256Digest> digest = sha256_of(text);
    if (!digest.ok()) return fail(digest.error());
    if (options.json) {
      std::string json = "{\"manifest_text\": ";
      append_json_string(json, text);
      json += ", \"manifest_sha256\": \"" + lower_hex(digest.value()) + "\"}\n";
      out << json;
    } else if (options.print_text) {
      // No line feed is added: an outside signer must sign exactly these bytes, and one more would
      // give a signature over another text.
      out << text;
    } else {
      out << lower_hex(digest.value()) << "\n";
    }
    return 0;
  }

  Result<std::string> signature = Error{""};
  if (options.signature_file) {
    signature = signature_from_file(os, *options.signature_file);
  } else {
    // Relies on the options naming a key whenever there is no signature file.
    signature = sign_text(key.value().get(), text);
  }
  if (!signature.ok()) return fail(signature.error());
  const Manifest manifest{options.version, options.filename, sha256.value(), signature.value()};
  // Catches a key or signature file that does not belong to the given public key or updater,
  // before the manifest is written.
  if (check_pem) {
    Status verified = verify_manifest_signature_with_key(/*log=*/nullptr, *check_pem,
                                                         manifest.version, manifest.filename,
                                                         manifest.sha256, manifest.signature_hex);
    if (!verified.ok()) {
      return fail("the signature does not verify against the key of " + check_name + ": " +
                  verified.error());
    }
  }
  out << (options.json ? manifest_json(manifest) : manifest_lines(manifest));
  return 0;
}

}  // namespace bm::publish

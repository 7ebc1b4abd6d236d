/*
 * Turns a PEM "PUBLIC KEY" block into the modulus and exponent of an RSA key, and refuses other
 * key types and loose encodings. The data passes through three layers: pem_body finds the base64
 * text, decode_base64 gives the DER bytes, and nested DerReaders take these apart from the outer
 * sequence down to the two integers. Each reader works on a view into the decoded buffer, so that
 * buffer has to outlive them all; only the finished RsaPublicKey holds copies. Every level also
 * checks that nothing is left over after its last element.
 */
#include "verify/public_key.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bm {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Shared by the failures inside the RSA key itself, which drop the reader's detail, and by wrong
// algorithm parameters.
constexpr char kMalformed[] = "SPKI cryptographic key data malformed";
constexpr std::size_t kMaxModulusBits = 4096;
// 1.2.840.113549.1.1.1, encoded.
constexpr std::uint8_t kRsaEncryptionOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagNull = 0x05;
constexpr std::uint8_t kTagOid = 0x06;
// SEQUENCE is tag number 16 with the constructed bit 0x20 set, as it appears in the encoding.
constexpr std::uint8_t kTagSequence = 0x30;

Error asn1_error(const std::string& detail) { return Error{"ASN.1 error: " + detail}; }

bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: white space between characters is skipped, "=" only as the
// final padding, and the unused bits of the last group must be zero.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (!is_pem_space(c)) chars.push_back(c);
  }
  // Counted after white space is gone, so line breaks in the body do not affect the length.
  if (chars.size() % 4 != 0) return asn1_error("base64 body length is not a multiple of 4");
  std::size_t padding = 0;
  // Stops at two, the most a group can have. In "A===" the third "=" is left for the loop below,
  // which refuses it as an invalid character.
  while (padding < 2 && padding < chars.size() && chars[chars.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i + padding < chars.size(); ++i) {
    const int value = base64_value(chars[i]);
    if (value < 0) return asn1_error("invalid base64 character in PEM body");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Keeps only the bits not yet written, fewer than eight, so bits cannot overflow on a long
      // body. For "QQ==" the values 16 and 16 give the byte 0x41 and four zero bits over; "QR=="
      // leaves 1 over and is refused below.
      bits &= (1u << bit_count) - 1;
    }
  }
  if (bits != 0) return asn1_error("non-zero padding bits in base64 body");
  return out;
}

// The base64 body between the BEGIN and END lines of a "PUBLIC KEY" block.
Result<std::string_view> pem_body(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  if (!pem.starts_with(kBegin)) return asn1_error("PEM BEGIN line missing");
  const std::size_t label_end = pem.find(kDashes, kBegin.size());
  const std::size_t line_end = pem.find('\n');
  // The closing dashes must stand on the first line; otherwise the label could run on into the
  // body.
  if (label_end == std::string_view::npos || line_end == std::string_view::npos ||
      label_end > line_end) {
    return asn1_error("PEM BEGIN line malformed");
  }
  const std::string_view label = pem.substr(kBegin.size(), label_end - kBegin.size());
  if (label != "PUBLIC KEY") {
    return asn1_error("PEM label \"" + std::string(label) + "\", expected \"PUBLIC KEY\"");
  }
  std::string_view rest = pem.substr(label_end + kDashes.size());
  if (!(rest.starts_with("\n") || rest.starts_with("\r\n"))) {
    return asn1_error("PEM BEGIN line malformed");
  }
  while (!rest.empty() && is_pem_space(rest.back())) rest.remove_suffix(1);
  // Only white space may follow the END line. The body keeps its line breaks, which decode_base64
  // skips, and a second block inside it fails there on its dashes.
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  if (!rest.ends_with(kEnd)) return asn1_error("PEM END line missing");
  rest.remove_suffix(kEnd.size());
  // The END line must start a line of its own, not follow base64 characters directly.
  if (!rest.empty() && rest.back() != '\n') return asn1_error("PEM END line malformed");
  return rest;
}

// A DER reader over one buffer: definite, minimal lengths only.
class DerReader {
 public:
  explicit DerReader(Bytes data) : data_(data) {}
  bool at_end() const { return pos_ == data_.size(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (at_end()) return std::nullopt;
    return data_[pos_];
  }

  // The contents of the next element, which must carry `tag`.
  Result<Bytes> read(std::uint8_t tag, const char* what) {
    if (at_end()) return asn1_error(std::string(what) + " missing");
    if (data_[pos_] != tag) return asn1_error(std::string(what) + " has the wrong tag");
    ++pos_;
    Result<std::size_t> length = read_length(what);
    if (!length.ok()) return length.error_value();
    // pos_ never passes the size of data_, so the subtraction cannot wrap. Comparing with the
    // remaining bytes also avoids adding an unchecked length to pos_.
    if (length.value() > data_.size() - pos_) return asn1_error(std::string(what) + " truncated");
    Bytes contents = data_.subspan(pos_, length.value());
    pos_ += length.value();
    return contents;
  }

 private:
  Result<std::size_t> read_length(const char* what) {
    if (at_end()) return asn1_error(std::string(what) + " truncated");
    const std::uint8_t first = data_[pos_++];
    // Short form: a first byte below 0x80 is the length itself. Otherwise its low seven bits count
    // the length bytes that follow: 82 01 22 means two bytes and a length of 290.
    if (first < 0x80) return std::size_t{first};
    const std::size_t count = first & 0x7fu;
    // A count of 0 is the indefinite form, which DER forbids. The limit of 4 keeps the length
    // within 32 bits.
    if (count == 0 || count > 4) return asn1_error(std::string(what) + " has a bad length");
    if (count > data_.size() - pos_) return asn1_error(std::string(what) + " truncated");
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[pos_++];
    // DER: the long form only when needed, with no leading zero byte.
    if (length < 0x80 || length >> (8 * (count - 1)) == 0) {
      return asn1_error(std::string(what) + " length is not minimal");
    }
    return length;
  }

  Bytes data_;
  std::size_t pos_ = 0;
};

// Dotted decimal, for the unsupported-algorithm text.
Result<std::string> oid_text(Bytes oid) {
  if (oid.empty()) return asn1_error("empty algorithm OID");
  std::string text;
  std::uint64_t value = 0;
  bool first = true;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    // value is 0 only at the start of a component, where 0x80 would be a leading zero digit.
    if (value == 0 && oid[i] == 0x80) return asn1_error("algorithm OID not minimally encoded");
    // Tested before the shift, which would otherwise push the top bits out of value unnoticed.
    if (value > (UINT64_MAX >> 7)) return asn1_error("algorithm OID component too large");
    value = (value << 7) | (oid[i] & 0x7fu);
    if (oid[i] & 0x80u) {
      if (i + 1 == oid.size()) return asn1_error("algorithm OID truncated");
      continue;
    }
    if (first) {
      // The first component packs two numbers as 40 * arc + second. 0x2a is 42, which gives "1"
      // and leaves 2 for ".2"; then 86 48 gives 6 * 128 + 72 = 840. Arcs 0 and 1 have second
      // numbers below 40, so anything from 80 up belongs to arc 2.
      const std::uint64_t arc = value < 80 ? value / 40 : 2;
      text = std::to_string(arc);
      value -= 40 * arc;
      first = false;
    }
    // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about
    // "." + std::to_string(...).
    text.push_back('.');
    text.append(std::to_string(value));
    value = 0;
  }
  return text;
}

// A positive DER INTEGER, minimally encoded, without its sign byte.
std::optional<Bytes> unsigned_integer(Bytes der) {
  // A set top bit means a negative number in DER, so a value such as c1 has to be written 00 c1.
  // The next line refuses 00 41, where the zero byte is not needed. Zero itself comes out empty.
  if (der.empty() || (der[0] & 0x80u) != 0) return std::nullopt;
  if (der.size() > 1 && der[0] == 0 && (der[1] & 0x80u) == 0) return std::nullopt;
  while (!der.empty() && der[0] == 0) der = der.subspan(1);
  return der;
}

// The first byte must not be zero, or the loop would never end; unsigned_integer ensures this. For
// 01 00 01 it starts at 24 and takes off 7, which gives 17.
std::size_t bit_length(Bytes value) {
  if (value.empty()) return 0;
  std::size_t bits = 8 * value.size();
  for (std::uint8_t top = value[0]; (top & 0x80u) == 0; top = static_cast<std::uint8_t>(top << 1)) {
    --bits;
  }
  return bits;
}

bool less_than(Bytes a, Bytes b) {
  // The shorter value is the smaller one only because neither has leading zero bytes.
  if (a.size() != b.size()) return a.size() < b.size();
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool is_odd(Bytes value) { return !value.empty() && (value.back() & 1u) != 0; }

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }, with
// the acceptance conditions on both values.
Result<RsaPublicKey> parse_rsa_public_key(Bytes der) {
  DerReader outer(der);
  Result<Bytes> sequence = outer.read(kTagSequence, "RSAPublicKey");
  if (!sequence.ok() || !outer.at_end()) return Error{kMalformed};
  DerReader fields(sequence.value());
  Result<Bytes> modulus_der = fields.read(kTagInteger, "modulus");
  if (!modulus_der.ok()) return Error{kMalformed};
  Result<Bytes> exponent_der = fields.read(kTagInteger, "exponent");
  if (!exponent_der.ok() || !fields.at_end()) return Error{kMalformed};
  std::optional<Bytes> n = unsigned_integer(modulus_der.value());
  std::optional<Bytes> e = unsigned_integer(exponent_der.value());
  if (!n || !e) return Error{kMalformed};
  constexpr std::uint8_t kTwo[] = {2};
  // The modulus must be odd and at most 4096 bits long. The exponent must be odd, at least 2 and
  // so in effect at least 3, at most 33 bits long, and below the modulus. A zero in either place
  // is empty here and fails is_odd.
  const bool accepted = is_odd(*n) && bit_length(*n) <= kMaxModulusBits && is_odd(*e) &&
                        !less_than(*e, kTwo) && bit_length(*e) <= 33 && less_than(*e, *n);
  if (!accepted) return Error{kMalformed};
  // Copies the bytes, because n and e point into the caller's decoded buffer.
  return RsaPublicKey{{n->begin(), n->end()}, {e->begin(), e->end()}};
}

}  // namespace

Result<RsaPublicKey> parse_public_key_pem(std::string_view pem) {
  Result<std::string_view> body = pem_body(pem);
  if (!body.ok()) return body.error_value();
  Result<std::vector<std::uint8_t>> der = decode_base64(body.value());
  if (!der.ok()) return der.error_value();

  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
  //                                     subjectPublicKey BIT STRING }
  DerReader top(der.value());
  Result<Bytes> spki = top.read(kTagSequence, "SubjectPublicKeyInfo");
  if (!spki.ok()) return spki.error_value();
  if (!top.at_end()) return asn1_error("trailing data after SubjectPublicKeyInfo");
  DerReader spki_fields(spki.value());
  Result<Bytes> algorithm = spki_fields.read(kTagSequence, "AlgorithmIdentifier");
  if (!algorithm.ok()) return algorithm.error_value();
  Result<Bytes> key_bits = spki_fields.read(kTagBitString, "subjectPublicKey");
  if (!key_bits.ok()) return key_bits.error_value();
  if (!spki_fields.at_end()) return asn1_error("trailing data in SubjectPublicKeyInfo");

  // AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
  DerReader algorithm_fields(algorithm.value());
  Result<Bytes> oid = algorithm_fields.read(kTagOid, "algorithm OID");
  if (!oid.ok()) return oid.error_value();
  // Runs for the RSA identifier too, so a badly encoded OID is reported as an ASN.1 error before
  // the comparison.
  Result<std::string> oid_name = oid_text(oid.value());
  if (!oid_name.ok()) return oid_name.error_value();
  if (!std::equal(oid.value().begin(), oid.value().end(), std::begin(kRsaEncryptionOid),
                  std::end(kRsaEncryptionOid))) {
    return Error{"unknown/unsupported algorithm OID: " + oid_name.value()};
  }
  std::optional<std::uint8_t> parameters_tag = algorithm_fields.peek_tag();
  if (!parameters_tag) return Error{"AlgorithmIdentifier parameters missing"};
  // Reads the element under whatever tag it carries. Broken encoding thus gives an ASN.1 error,
  // while a well-formed element that is not an empty NULL gets the malformed-key text below.
  Result<Bytes> parameters = algorithm_fields.read(*parameters_tag, "algorithm parameters");
  if (!parameters.ok()) return parameters.error_value();
  if (!algorithm_fields.at_end()) return asn1_error("trailing data in AlgorithmIdentifier");
  if (*parameters_tag != kTagNull || !parameters.value().empty()) return Error{kMalformed};

  // The key is whole bytes: a bit string with unused bits is no RSAPublicKey.
  if (key_bits.value().empty() || key_bits.value()[0] != 0) return Error{kMalformed};
  // The first byte of a bit string is its count of unused bits, not part of the key.
  return parse_rsa_public_key(key_bits.value().subspan(1));
}

}  // namespace bm

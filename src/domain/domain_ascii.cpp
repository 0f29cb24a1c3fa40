/*
 * Converts domain names to ASCII through one ICU converter, made on first use and shared by later
 * calls. The strict form reports failure as nothing; the lenient one falls back to the name it was
 * given.
 */
#include "domain/domain_ascii.hpp"

#include <unicode/uidna.h>

namespace brevanto {

namespace {

// One converter for the process: ICU's UTS #46 object is immutable once made
// and may be shared between threads.
const UIDNA* converter() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = converter();
  if (!idna || domain.empty() || domain.size() > 4096) return std::nullopt;
  // Ten input bytes get a 104-byte buffer. A longer result makes ICU set a failure status, so it
  // is refused below, not truncated.
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports faults in the name itself through info.errors while status can still be success,
  // so both are tested.
  if (U_FAILURE(status) || info.errors != 0 || len <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string domain_ascii_or_same(std::string_view domain) {
  return domain_to_ascii(domain).value_or(std::string(domain));
}

}  // namespace brevanto

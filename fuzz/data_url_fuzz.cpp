// The QR image data URL a login page hands over: a payload is either refused or decodes to bytes
// that encode back to an equivalent payload.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/scan_prompt.hpp"

namespace {

std::string encode_base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sp = vaxo::utils::scan_prompt::detail;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  try {
    bytes = sp::decode_base64(sp::data_url_payload(url));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (bytes.size() > size) std::abort();
  if (sp::decode_base64(encode_base64(bytes)) != bytes) std::abort();
  return 0;
}

// snapd's answers on arbitrary bytes: the envelope, then every result decoder on its result.
// None may crash, and a decoded record must hold only what the text gave it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace decode = vesk::api::decode;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto env = decode::envelope(body);
  if (!env) return 0;
  (void)decode::errorMessage(*env);
  if (!env->Result.has_value()) return 0;
  const nlohmann::json& result = env->Result.value();
  (void)decode::storeURL(result);
  (void)decode::systemInfo(result);
  (void)decode::seeded(result);
  (void)decode::changes(result);
  (void)decode::change(result);
  (void)decode::warnings(result);
  return 0;
}

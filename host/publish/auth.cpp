#include "publish/auth.hpp"

namespace vaxo::publish::auth {

nlohmann::ordered_json LoginCheckError::to_result() const {
  nlohmann::ordered_json result;
  result["success"] = false;
  result["message"] = what();
  return result;
}

}  // namespace vaxo::publish::auth

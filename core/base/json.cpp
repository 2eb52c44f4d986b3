#include "core/base/json.hpp"

namespace ombrel {

void append_json(std::string& out, const Json& value) {
  // error_handler_t::replace makes the writer substitute U+FFFD for invalid
  // UTF-8 instead of throwing type_error 316.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

std::string write_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace ombrel

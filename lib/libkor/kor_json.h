// kor_json.h: ownership of Jansson references.
#pragma once

#include <jansson.h>

#include <memory>

namespace kor {

struct json_unref {
  void operator()(json_t *j) const noexcept { json_decref(j); }
};
// Holds one reference: wrap new references, never borrowed ones.
using json_ref = std::unique_ptr<json_t, json_unref>;

}  // namespace kor

/*
 * Pairs each field name with a pointer to its member in `r`, which must outlive the list.
 */
#include "iris/records.h"

namespace tavrin::iris {

std::vector<json::Field> fieldsOf(IrisResult& r) {
  return {
      {"type", &r.Type}, {"id", &r.Id},         {"result", &r.Result},
      {"tid", &r.Tid},   {"amount", &r.Amount}, {"tip", &r.Tip},
      {"batch", &r.Batch},
  };
}

}  // namespace tavrin::iris

// Incremental update and invalidation: delta_update, invalidate_cache.
#include "pelvane.h"

namespace brivane::pelvane {

void def_delta_update(nb::class_<Pelvane>&) {}
void def_invalidate_cache(nb::class_<Pelvane>&) {}

}  // namespace brivane::pelvane
